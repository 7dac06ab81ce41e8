// Moves 256 MiB over one net stream the way a file transfer does: a brain on node B sends
// "net-stream-send" frames to its broker, B's net host writes them into a QUIC stream to node A,
// A's net host logs the chunks and writes them as "net-stream-data" frames to a brain subscribed
// on A's broker. Both nodes run in this process on loopback. Prints one line: bytes, seconds,
// MB/s and the process's CPU seconds.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/signals.hpp"
#include "daemon/broker.hpp"
#include "daemon/codec.hpp"
#include "daemon/quic_net_host.hpp"
#include "daemon/transport.hpp"

using namespace yav;
using base::Json;

namespace {

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kSend = 64u << 10;  // file bytes per "net-stream-send"

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::exit(1);
}

struct Node {
  std::string socket;
  Json addr;
};

Node start_node(const std::string& name) {
  auto host = daemon::start_net_host(daemon::NetHostConfig{
      .relay = {.kind = net::RelayChoice::Kind::Disabled},
      .identity = proto::generate_identity(),
      .bind = {.mode = net::BindMode::Loopback},
      .no_mdns = true,
  });
  if (!host) fail("net host: " + host.error().text);
  Node node{"yav-bench-" + std::to_string(::getpid()) + "-" + name, (*host)->own_addr()};
  const auto journal = std::filesystem::temp_directory_path() /
                       ("yav-bench-" + std::to_string(::getpid()) + "-" + name) / "effects.log";
  auto broker = daemon::Broker::bind(node.socket, journal, std::move(*host));
  if (!broker) fail("broker: " + broker.error().text);
  std::thread([b = *broker] { (void)daemon::Broker::accept_loop(b); }).detach();
  return node;
}

class Brain {
 public:
  explicit Brain(const std::string& socket) {
    auto stream = daemon::connect_ipc(socket);
    if (!stream) fail("connect: " + stream.error().text);
    auto halves = std::move(*stream).split();
    if (!halves) fail("split: " + halves.error().text);
    reader_ = std::make_unique<daemon::IpcReadHalf>(std::move(halves->first));
    writer_ = std::make_unique<daemon::IpcWriteHalf>(std::move(halves->second));
    if (!daemon::send_hello(*writer_, daemon::Role::brain)) fail("hello");
  }
  void send(std::string_view kind, Json payload = Json()) {
    if (!daemon::write_frame(*writer_, daemon::new_envelope(kind, std::move(payload)))) {
      fail("send " + std::string(kind));
    }
  }
  daemon::Envelope next() {
    auto frame = daemon::read_frame(*reader_);
    if (!frame) fail("read: " + frame.error().text);
    return std::move(*frame);
  }
  Json expect(std::string_view kind) {
    auto frame = next();
    if (frame.kind != kind) fail("wanted " + std::string(kind) + ", got " + frame.kind);
    return std::move(frame.payload);
  }

 private:
  std::unique_ptr<daemon::IpcReadHalf> reader_;
  std::unique_ptr<daemon::IpcWriteHalf> writer_;
};

Json send_payload(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) {
  return Json{{"stream_id", stream_id}, {"data_b64", base::encode_b64(bytes)}, {"finish", finish}};
}

}  // namespace

int main() {
  base::ignore_sigpipe();
  Node a = start_node("a");
  Node b = start_node("b");
  Brain sender(b.socket), receiver(a.socket);

  sender.send("net-dial", Json{{"addr", a.addr}});
  const auto conn_id = sender.expect("net-dialed").at("conn_id").get<std::uint64_t>();
  sender.send("net-stream-open", Json{{"conn_id", conn_id}});
  const auto stream_id = sender.expect("net-stream-opened").at("stream_id").get<std::uint64_t>();

  std::vector<std::uint8_t> data(kTotal);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);

  const auto started = std::chrono::steady_clock::now();
  const double cpu_before = cpu_seconds();
  // The first bytes make the stream known at A; the receiver subscribes before the rest follows.
  sender.send("net-stream-send", send_payload(stream_id, std::span(data).first(kSend), false));
  std::uint64_t far_id = 0;
  while (far_id == 0) {
    receiver.send("net-streams");
    const Json streams = receiver.expect("net-streams-reply").at("streams");
    if (!streams.empty()) far_id = streams[0].at("stream_id").get<std::uint64_t>();
  }
  receiver.send("net-stream-subscribe", Json{{"stream_id", far_id}, {"from_seq", 0}});

  std::thread writer([&] {
    for (std::size_t off = kSend; off < kTotal; off += kSend) {
      const std::size_t n = std::min(kSend, kTotal - off);
      sender.send("net-stream-send",
                  send_payload(stream_id, std::span(data).subspan(off, n), off + n == kTotal));
    }
  });

  std::size_t got = 0;
  std::uint64_t chunks = 0;
  bool intact = true;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    auto frame = receiver.next();
    if (frame.kind == "net-stream-eof") break;
    if (frame.kind != "net-stream-data") fail("unexpected " + frame.kind);
    bytes.clear();
    if (!base::decode_b64_append(frame.payload.at("data_b64").get_ref<const std::string&>(),
                                 bytes)) {
      fail("bad base64");
    }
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
  std::_Exit(0);  // brokers and net hosts live until the process ends
}
