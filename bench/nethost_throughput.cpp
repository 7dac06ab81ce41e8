// Moves 256 MiB over one net stream the way a file transfer does: a brain on node B sends
// "net-stream-send" frames to its broker, B's net host writes them into a QUIC stream to node A,
// A's net host logs the chunks and writes them as "net-stream-data" frames to a brain subscribed
// on A's broker. Both nodes run in this process on loopback. Prints one line: bytes, seconds,
// MB/s and the process's CPU seconds.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/signals.hpp"
#include "bench/bench_node.hpp"

using namespace yav;
using namespace yav::bench;

namespace {

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kSend = 64u << 10;  // file bytes per "net-stream-send"

}  // namespace

int main() {
  base::ignore_sigpipe();
  const auto folder =
      std::filesystem::temp_directory_path() / ("yav-bench-" + std::to_string(::getpid()));
  // Before any thread starts: the nodes read this state root, never the user's.
  ::setenv("YAV_HOME", (folder / "home").c_str(), 1);
  BenchNode a = start_node("a", folder / "a");
  BenchNode b = start_node("b", folder / "b");
  daemon::BrainClient sender = connect_brain(b);
  daemon::BrainClient receiver = connect_brain(a);

  const auto conn_id = must(sender.request_net_dial(a.addr, std::nullopt), "dial").conn_id;
  const auto stream_id =
      must(sender.request_net_stream_open(conn_id, std::nullopt), "open").stream_id;

  std::vector<std::uint8_t> data(kTotal);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);

  const auto started = std::chrono::steady_clock::now();
  const double cpu_before = cpu_seconds();
  // The first bytes make the stream known at A; the receiver subscribes before the rest follows.
  (void)must(
      sender.request_net_stream_send(stream_id, std::span(data).first(kSend), std::nullopt, false),
      "send");
  std::uint64_t far_id = 0;
  while (far_id == 0) {
    const auto streams = must(receiver.request_net_streams(), "streams");
    if (!streams.empty()) far_id = streams[0].stream_id;
  }
  must(receiver.request_net_stream_subscribe(far_id, 0), "subscribe");

  std::thread writer([&] {
    for (std::size_t off = kSend; off < kTotal; off += kSend) {
      const std::size_t n = std::min(kSend, kTotal - off);
      (void)must(sender.request_net_stream_send(stream_id, std::span(data).subspan(off, n),
                                                std::nullopt, off + n == kTotal),
                 "send");
    }
  });

  std::size_t got = 0;
  std::uint64_t chunks = 0;
  bool intact = true;
  daemon::BrainEvent event;
  for (;;) {
    must(receiver.next_event_into(event), "event");
    if (std::holds_alternative<daemon::brain_event::NetStreamEof>(event)) break;
    const auto* chunk = std::get_if<daemon::brain_event::NetStreamData>(&event);
    if (chunk == nullptr) fail("unexpected event");
    const auto& bytes = chunk->data;
    if (got + bytes.size() > kTotal ||
        !std::equal(bytes.begin(), bytes.end(), data.begin() + got)) {
      intact = false;
    }
    got += bytes.size();
    ++chunks;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = cpu_seconds() - cpu_before;
  writer.join();
  if (got != kTotal || !intact) fail("received " + std::to_string(got) + " bytes, not intact");
  std::printf(
      "nethost_throughput bytes=%zu chunks=%llu seconds=%.3f mb_per_s=%.1f cpu_seconds=%.2f\n", got,
      static_cast<unsigned long long>(chunks), seconds, got / seconds / 1e6, cpu);
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::_Exit(0);  // brokers and net hosts live until the process ends
}
