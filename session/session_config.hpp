#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// The two tunables of a session's input path, read from the environment each time they are
// needed (never cached), so that every new session and every injection sees the current value.
namespace yav::session {

inline constexpr std::uint64_t kDefaultInputQueueDepth = 4096;
inline constexpr std::chrono::milliseconds kDefaultInjectCommitDeadline{5000};
inline constexpr std::chrono::milliseconds kLongestInjectCommitDeadline =
    std::chrono::hours(24 * 366 * 10);

// An unsigned 64-bit decimal number: one or more ASCII digits with an optional leading '+', no
// blanks, no sign '-', no value above 2^64 - 1. None for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// `YAV_INPUT_QUEUE_DEPTH`: places in a new session's input queue; 0 or a value that does not
// parse gives 4096. No upper limit: the queue only ever holds what was offered to it.
[[nodiscard]] std::uint64_t input_queue_depth();

// `YAV_INJECT_COMMIT_DEADLINE_MS`: how long one injection may hold the input floor; 0 is a valid
// deadline (every injection faults at once), a value that does not parse gives 5000; values above
// ten years count as ten years.
[[nodiscard]] std::chrono::milliseconds inject_commit_deadline();

}  // namespace yav::session
