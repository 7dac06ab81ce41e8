#pragma once

// What the benchmarks share: complete nodes (net host, broker and its accept thread) started in
// this process on loopback, brains connected to them, the process's CPU time and peak memory, and
// stopping the whole run at the first failure.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "nethost/stream_memory.hpp"
#include "xfer/brain.hpp"

namespace yav::bench {

// Prints "bench failed: <what>" and ends the process with status 1.
[[noreturn]] void fail(const std::string& what);

// The result's value, or fail with "<what>: <error text>".
template <class T>
T must(base::IoResult<T> result, std::string_view what) {
  if (!result) fail(std::string(what) + ": " + result.error().text);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct BenchNode {
  std::string socket;  // the broker's local socket name
  base::Json addr;     // the net host's endpoint address, as "net-dial" takes it
  // Where the net host keeps its streams' chunks, to see what memory they take.
  std::shared_ptr<nethost::StreamMemory> memory;
};

// Whether the nodes this process starts from now on keep what their streams delivered in a spill
// (the net host's default) or only in memory, as a node whose spill cannot be made does.
void set_node_spill(bool on);

// Starts a node named `name` (unique within this process) with its effect journal in `folder`:
// relays off, a fresh identity, loopback only, no local-network lookup, the spill as
// set_node_spill says, and a finished stream's linger of `linger` (the net host's own when none).
// It runs until the process ends.
[[nodiscard]] BenchNode start_node(const std::string& name, const std::filesystem::path& folder,
                                   std::optional<std::chrono::milliseconds> linger = {});

// A brain connected to `node`'s broker.
[[nodiscard]] xfer::BrainClient connect_brain(const BenchNode& node);

// User and system CPU seconds of every thread of the process so far.
[[nodiscard]] double cpu_seconds();
// Voluntary and involuntary context switches of every thread of the process so far.
[[nodiscard]] std::uint64_t context_switches();
// The largest resident set the process has had, in bytes.
[[nodiscard]] std::uint64_t peak_rss_bytes();
// The process's resident set now, in bytes.
[[nodiscard]] std::uint64_t rss_bytes();

}  // namespace yav::bench
