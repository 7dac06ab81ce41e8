// Moves 256 MiB over one QUIC stream between two endpoints on loopback and prints one line:
// bytes, seconds, MB/s and the process's CPU seconds.

#include <sodium.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"

using namespace yav::quic;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kWrite = 1u << 20;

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

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

Task<std::size_t> receive(Endpoint server) {
  auto in = co_await server.accept();
  if (!in) co_return 0;
  auto handshake = in->accept();
  auto conn = co_await std::move(handshake);
  if (!conn) co_return 0;
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return 0;
  std::size_t got = 0;
  for (;;) {
    auto chunk = co_await stream->recv.read_chunk(1u << 20);
    if (!chunk || !*chunk) break;
    got += (*chunk)->size();
  }
  conn->close(0, "done");
  co_return got;
}

Task<bool> send(Endpoint client, EndpointAddr to) {
  auto dial = client.connect(to, "bench");
  auto conn = co_await std::move(dial);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().c_str());
    co_return false;
  }
  auto stream = co_await conn->open_bi();
  if (!stream) co_return false;
  std::vector<std::uint8_t> block(kWrite, 0x5a);
  for (std::size_t sent = 0; sent < kTotal; sent += kWrite) {
    if (!(co_await stream->send.write_all(block))) co_return false;
  }
  if (!(co_await stream->send.finish())) co_return false;
  // Dropping the connection would close it at once; wait for the receiver to say it has it all.
  auto closed = co_await conn->closed();
  co_return closed.kind == CloseInfo::Kind::peer_application;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  Runtime rt(2, "yav-bench");
  auto server = Endpoint::bind(rt.executor(), config());
  auto client = Endpoint::bind(rt.executor(), config());
  if (!server || !client) return 1;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto got = rt.block_on_for(
      [](Endpoint server, Endpoint client) -> Task<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        auto rx = receive(server);
        auto tx = send(client, server.addr());
        auto [n, ok] = co_await (std::move(rx) && std::move(tx));
        co_return ok ? n : 0;
      }(*server, *client),
      300s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  if (!got || *got != kTotal) {
    std::printf("quic_throughput failed bytes=%zu\n", got ? *got : 0);
    return 1;
  }
  std::printf("quic_throughput bytes=%zu seconds=%.3f mb_per_s=%.1f cpu_seconds=%.3f\n", *got, secs,
              *got / secs / 1e6, cpu);
  return 0;
}
