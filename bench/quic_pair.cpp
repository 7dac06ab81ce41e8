/*
 * Moves bytes between two freshly bound loopback endpoints with two coroutines, receive and send,
 * that quic_move runs side by side. The sender connects, opens one or two streams and has fill
 * write and finish each; the receiver accepts as many and has drain count what arrives. The
 * receiver then closes the connection, and the sender holds its own end open until it sees that
 * close. They share a Start that the sender resets once connected and quic_move reads after both
 * are done.
 */
#include "bench/quic_pair.hpp"

#include <sodium.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "quic/endpoint.hpp"

namespace yav::bench {
namespace {

using namespace yav::quic;
using namespace std::chrono_literals;

constexpr std::size_t kWrite = 1u << 20;
constexpr std::size_t kChunk = 65'536;

// Each call draws a new random secret key, so server and client have different identities.
// quic_move calls sodium_init before the first draw.
EndpointConfig config() {
  EndpointConfig cfg;
  randombytes_buf(cfg.secret_key.data(), cfg.secret_key.size());
  cfg.alpns = {"bench"};
  cfg.bind.mode = BindMode::Loopback;
  cfg.relay.kind = RelayChoice::Kind::Disabled;
  cfg.transport.keep_alive_interval = 15s;
  cfg.transport.max_idle_timeout = 60s;
  return cfg;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// An error and the end of the stream both end the loop, so a broken transfer shows only as a count
// that is too small. quic_move finds it by comparing the count with the size asked for.
Task<std::size_t> drain(BiStream stream, QuicReader reader) {
  std::size_t got = 0;
  if (reader == QuicReader::chunks) {
    for (;;) {
      auto chunk = co_await stream.recv.read_chunk(kChunk);
      if (!chunk || !*chunk) break;
      got += (*chunk)->size();
    }
  } else {
    std::vector<std::uint8_t> buffer(kWrite);
    for (;;) {
      auto n = co_await stream.recv.read_into(buffer);
      if (!n || !*n) break;
      got += **n;
    }
  }
  co_return got;
}

Task<std::size_t> receive(Endpoint server, int streams, QuicReader reader) {
  using namespace asio::experimental::awaitable_operators;
  auto in = co_await server.accept();
  if (!in) co_return 0;
  auto handshake = in->accept();
  auto conn = co_await std::move(handshake);
  if (!conn) co_return 0;
  std::size_t got = 0;
  if (streams == 1) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return 0;
    got = co_await drain(std::move(*stream), reader);
  } else {
    auto first = co_await conn->accept_bi();
    auto second = co_await conn->accept_bi();
    if (!first || !second) co_return 0;
    // Both streams are drained at once, so neither has to wait unread until the other ends.
    auto [a, b] = co_await (drain(std::move(*first), reader) && drain(std::move(*second), reader));
    got = a + b;
  }
  // This close is the signal send waits for, so it has to follow the last read.
  conn->close(0, "done");
  co_return got;
}

// For 2.5 MiB this writes blocks of 1, 1 and 0.5 MiB. The finish marks the end of the stream,
// without which drain would go on waiting for data.
Task<bool> fill(BiStream stream, std::size_t bytes) {
  std::vector<std::uint8_t> block(kWrite, 0x5a);
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(kWrite, bytes - sent);
    if (!(co_await stream.send.write_all(std::span(block).first(n)))) co_return false;
    sent += n;
  }
  co_return (co_await stream.send.finish()).has_value();
}

// The time and CPU a run is measured from: once the connection is up, as the road is measured on
// a connection dialed before.
struct Start {
  std::chrono::steady_clock::time_point at;
  double cpu = 0;
};

Task<bool> send(Endpoint client, EndpointAddr to, int streams, std::size_t bytes, Start& start) {
  using namespace asio::experimental::awaitable_operators;
  auto dial = client.connect(to, "bench");
  auto conn = co_await std::move(dial);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().text.c_str());
    co_return false;
  }
  // Replaces the value quic_move set before the dial, which leaves binding and the handshake out
  // of the measured time and CPU.
  start = Start{std::chrono::steady_clock::now(), process_cpu_seconds()};
  bool ok = false;
  if (streams == 1) {
    auto stream = co_await conn->open_bi();
    if (!stream) co_return false;
    ok = co_await fill(std::move(*stream), bytes);
  } else {
    auto first = co_await conn->open_bi();
    auto second = co_await conn->open_bi();
    if (!first || !second) co_return false;
    // The second stream takes the remainder, so an odd size loses nothing: 5 bytes become 2 and 3.
    auto [a, b] = co_await (fill(std::move(*first), bytes / 2) &&
                            fill(std::move(*second), bytes - bytes / 2));
    ok = a && b;
  }
  // Dropping the connection would close it at once; wait for the receiver to say it has it all.
  auto closed = co_await conn->closed();
  // Only a close made by the peer's application counts as success; a connection that ended another
  // way, such as by idle timeout, gives false even when all writes went through.
  co_return ok&& closed.kind == CloseInfo::Kind::peer_application;
}

}  // namespace

std::optional<QuicRun> quic_move(quic::Runtime& rt, int streams, QuicReader reader,
                                 std::size_t bytes) {
  if (streams != 1 && streams != 2) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  auto server = Endpoint::bind(rt.executor(), config());
  auto client = Endpoint::bind(rt.executor(), config());
  if (!server || !client) return std::nullopt;
  Start start{std::chrono::steady_clock::now(), process_cpu_seconds()};
  // The lambda captures nothing: endpoints and settings are copied into the coroutine's frame as
  // parameters, while start is a reference so that the sender's reset reaches the subtraction
  // below.
  auto got = rt.block_on_for(
      [](Endpoint server, Endpoint client, int streams, QuicReader reader, std::size_t bytes,
         Start& start) -> Task<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        auto rx = receive(server, streams, reader);
        auto tx = send(client, server.addr(), streams, bytes, start);
        auto [n, ok] = co_await (std::move(rx) && std::move(tx));
        // A failed send discards the receiver's count, even a complete one.
        co_return ok ? n : 0;
      }(*server, *client, streams, reader, bytes, start),
      300s);
  QuicRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start.at).count();
  run.cpu = process_cpu_seconds() - start.cpu;
  // No value in got means the 300 s limit passed; a different count means a stream broke off
  // early.
  if (!got || *got != bytes) return std::nullopt;
  return run;
}

}  // namespace yav::bench
