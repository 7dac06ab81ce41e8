#pragma once

// The road without its transfer engine, as the reference that tells the net host's share of the
// road from the transfer engine's: a brain on node B sends raw bytes with "net-stream-send", B's
// net host writes them into a QUIC stream to node A, A's net host logs the chunks and writes them
// as "net-stream-data" frames to a brain subscribed on A's broker. No records, no files, no
// progress: what is left is the brains' frames, both brokers, both net hosts and QUIC.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace yav::bench {

struct NethostRun {
  double seconds = 0;
  double cpu = 0;            // the process's CPU seconds, both nodes together
  std::uint64_t chunks = 0;  // the "net-stream-data" events the receiving brain took
};

// Moves `bytes` of a fixed pattern, 64 KiB per send, over one stream between two fresh nodes of
// this process whose effect journals live in `folder`, and checks that every byte arrived in
// order. Timed from the first send to the end of the stream at the receiver. Fails the process
// (bench `fail`) on any error. YAV_HOME must already name a state root of the caller's.
[[nodiscard]] NethostRun nethost_move(std::size_t bytes, const std::filesystem::path& folder);

}  // namespace yav::bench
