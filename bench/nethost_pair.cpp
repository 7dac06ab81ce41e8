/*
 * Times a patterned byte stream from a brain on node b to a brain on node a. The calling thread
 * dials, opens the stream, sends the first block, finds the stream on the far side and subscribes
 * to it. A writer thread then sends the remaining blocks through the sender client while the
 * calling thread takes events from the receiver client until the end of the stream. Both threads
 * read the source bytes, which stay unchanged once the pattern is written.
 */
#include "bench/nethost_pair.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "bench/bench_node.hpp"

namespace yav::bench {

namespace {

constexpr std::size_t kSend = 64u << 10;  // bytes per "net-stream-send", a file chunk's worth

}  // namespace

NethostRun nethost_move(std::size_t bytes, const std::filesystem::path& folder) {
  const BenchNode a = start_node("a", folder / "a");
  const BenchNode b = start_node("b", folder / "b");
  xfer::BrainClient sender = connect_brain(b);
  xfer::BrainClient receiver = connect_brain(a);

  const auto conn_id = must(sender.request_net_dial(a.addr, std::nullopt), "dial").conn_id;
  const auto stream_id =
      must(sender.request_net_stream_open(conn_id, std::nullopt), "open").stream_id;

  std::vector<std::uint8_t> data(bytes);
  // The period 251 does not divide the block size: 65536 % 251 is 25, so the second block starts
  // at value 25 where the first started at 0, and swapped neighbours fail the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);

  const auto started = std::chrono::steady_clock::now();
  const double cpu_before = cpu_seconds();
  // The first bytes make the stream known at A; the receiver subscribes before the rest follows.
  const std::size_t first = std::min(kSend, bytes);
  (void)must(sender.request_net_stream_send(stream_id, std::span(data).first(first), std::nullopt,
                                            first == bytes),
             "send");
  std::uint64_t far_id = 0;
  // Zero means not listed yet. The first entry is taken without checking its peer, which relies on
  // node a being fresh and having just this stream.
  while (far_id == 0) {
    const auto streams = must(receiver.request_net_streams(), "streams");
    if (!streams.empty()) far_id = streams[0].stream_id;
  }
  must(receiver.request_net_stream_subscribe(far_id, 0), "subscribe");

  std::thread writer([&] {
    // With 150000 bytes, 65536 went out above, and this loop sends 65536 and then 18928 with the
    // end flag. With 65536 or fewer, the first send carried the flag and the loop does not run.
    for (std::size_t off = first; off < bytes; off += kSend) {
      const std::size_t n = std::min(kSend, bytes - off);
      (void)must(sender.request_net_stream_send(stream_id, std::span(data).subspan(off, n),
                                                std::nullopt, off + n == bytes),
                 "send");
    }
  });

  std::size_t got = 0;
  NethostRun run;
  bool intact = true;
  xfer::BrainEvent event;
  for (;;) {
    must(receiver.next_event_into(event), "event");
    if (std::holds_alternative<xfer::brain_event::NetStreamEof>(event)) break;
    const auto* chunk = std::get_if<xfer::brain_event::NetStreamData>(&event);
    if (chunk == nullptr) fail("unexpected event");
    const auto& got_bytes = chunk->data;
    // The length test comes first because it keeps std::equal from reading past the end of data.
    if (got + got_bytes.size() > bytes ||
        !std::equal(got_bytes.begin(), got_bytes.end(), data.begin() + got)) {
      intact = false;
    }
    got += got_bytes.size();
    ++run.chunks;
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.cpu = cpu_seconds() - cpu_before;
  writer.join();
  if (got != bytes || !intact) fail("received " + std::to_string(got) + " bytes, not intact");
  return run;
}

}  // namespace yav::bench
