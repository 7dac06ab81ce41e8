#pragma once

// The process-wide diagnostics switch and counter that the broker, its sessions and the net host
// share. Trace lines are for people chasing a stall; nothing reads them back.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace yav::base {

// True when `YAV_WEDGE_TRACE` was in the environment (with any value, the empty one included)
// the first time this was asked; the answer never changes for the rest of the process.
[[nodiscard]] bool wedge_trace_enabled();

// Writes "WEDGE_TRACE: <text>" as one line on stderr, whatever the switch says: its callers
// narrate always.
void wedge_trace(std::string_view text);

// Writes `line` and a line feed to stderr in one write, so that lines of different threads never
// mix.
void diag_line(std::string_view line);

// Output chunks appended to session output logs, counted only while the switch is on. Read and
// written with relaxed ordering: it is a diagnostic, not a synchronisation point.
inline constinit std::atomic<std::uint64_t> drain_appends{0};

}  // namespace yav::base
