// Moves 256 MiB between two endpoints on loopback, over one stream or split over two streams at
// once, and prints one machine-readable line per case: the median of several runs of wall time,
// MB/s and the process's CPU seconds (both sides, everything the transfer costs), plus the
// slowest and fastest run.
//
//   yav-bench-quic-throughput [runs]     (5 by default)

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"

using namespace yav::quic;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kWrite = 1u << 20;

enum class Reader {
  into_buffer,  // read_into a 1 MiB buffer
  chunks,       // read_chunk(65536), as the net host reads every stream
};

struct Case {
  const char* name;
  int streams;
  Reader reader;
};

constexpr Case kCases[] = {
    {"one_stream", 1, Reader::into_buffer},
    {"one_stream_64k_chunks", 1, Reader::chunks},
    {"two_streams", 2, Reader::into_buffer},
};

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

Task<std::size_t> drain(BiStream stream, Reader reader) {
  std::size_t got = 0;
  if (reader == Reader::chunks) {
    for (;;) {
      auto chunk = co_await stream.recv.read_chunk(65'536);
      if (!chunk || !*chunk) break;
      got += (*chunk)->size();
    }
  } else {
    std::vector<std::uint8_t> buffer(1u << 20);
    for (;;) {
      auto n = co_await stream.recv.read_into(buffer);
      if (!n || !*n) break;
      got += **n;
    }
  }
  co_return got;
}

Task<std::size_t> receive(Endpoint server, Case c) {
  using namespace asio::experimental::awaitable_operators;
  auto in = co_await server.accept();
  if (!in) co_return 0;
  auto handshake = in->accept();
  auto conn = co_await std::move(handshake);
  if (!conn) co_return 0;
  std::size_t got = 0;
  if (c.streams == 1) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return 0;
    got = co_await drain(std::move(*stream), c.reader);
  } else {
    auto first = co_await conn->accept_bi();
    auto second = co_await conn->accept_bi();
    if (!first || !second) co_return 0;
    auto [a, b] =
        co_await (drain(std::move(*first), c.reader) && drain(std::move(*second), c.reader));
    got = a + b;
  }
  conn->close(0, "done");
  co_return got;
}

Task<bool> fill(BiStream stream, std::size_t bytes) {
  std::vector<std::uint8_t> block(kWrite, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += kWrite) {
    if (!(co_await stream.send.write_all(block))) co_return false;
  }
  co_return (co_await stream.send.finish()).has_value();
}

Task<bool> send(Endpoint client, EndpointAddr to, Case c) {
  using namespace asio::experimental::awaitable_operators;
  auto dial = client.connect(to, "bench");
  auto conn = co_await std::move(dial);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().c_str());
    co_return false;
  }
  bool ok = false;
  if (c.streams == 1) {
    auto stream = co_await conn->open_bi();
    if (!stream) co_return false;
    ok = co_await fill(std::move(*stream), kTotal);
  } else {
    auto first = co_await conn->open_bi();
    auto second = co_await conn->open_bi();
    if (!first || !second) co_return false;
    auto [a, b] =
        co_await (fill(std::move(*first), kTotal / 2) && fill(std::move(*second), kTotal / 2));
    ok = a && b;
  }
  // Dropping the connection would close it at once; wait for the receiver to say it has it all.
  auto closed = co_await conn->closed();
  co_return ok&& closed.kind == CloseInfo::Kind::peer_application;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  double mb_per_s() const { return kTotal / seconds / 1e6; }
};

bool run_once(Runtime& rt, const Case& c, Run& out) {
  auto server = Endpoint::bind(rt.executor(), config());
  auto client = Endpoint::bind(rt.executor(), config());
  if (!server || !client) return false;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto got = rt.block_on_for(
      [](Endpoint server, Endpoint client, Case c) -> Task<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        auto rx = receive(server, c);
        auto tx = send(client, server.addr(), c);
        auto [n, ok] = co_await (std::move(rx) && std::move(tx));
        co_return ok ? n : 0;
      }(*server, *client, c),
      300s);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = cpu_seconds() - cpu0;
  return got && *got == kTotal;
}

template <class F>
double median_of(std::vector<Run> runs, F key) {
  std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return key(a) < key(b); });
  return key(runs[runs.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Runtime rt(2, "yav-bench");
  for (const auto& c : kCases) {
    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
      Run r;
      if (!run_once(rt, c, r)) {
        std::printf("quic_throughput case=%s failed\n", c.name);
        return 1;
      }
      results.push_back(r);
    }
    auto by_rate = [](const Run& r) { return r.mb_per_s(); };
    const auto [slowest, fastest] =
        std::minmax_element(results.begin(), results.end(),
                            [](const Run& a, const Run& b) { return a.mb_per_s() < b.mb_per_s(); });
    std::printf(
        "quic_throughput case=%s streams=%d runs=%d bytes=%zu seconds=%.3f mb_per_s=%.1f "
        "cpu_seconds=%.3f mb_per_s_min=%.1f mb_per_s_max=%.1f\n",
        c.name, c.streams, runs, kTotal, median_of(results, [](const Run& r) { return r.seconds; }),
        median_of(results, by_rate), median_of(results, [](const Run& r) { return r.cpu; }),
        slowest->mb_per_s(), fastest->mb_per_s());
    std::fflush(stdout);
  }
  return 0;
}
