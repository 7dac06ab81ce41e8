// Moves 256 MiB between two endpoints on loopback, over one stream or split over two streams at
// once, and prints one machine-readable line per case: the median of several runs of wall time,
// MB/s and the process's CPU seconds (both sides, everything the transfer costs), plus the
// slowest and fastest run.
//
//   yav-bench-quic-throughput [runs]     (5 by default)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/quic_pair.hpp"
#include "quic/runtime.hpp"

using namespace yav::bench;

namespace {

constexpr std::size_t kTotal = 256u << 20;

struct Case {
  const char* name;
  int streams;
  QuicReader reader;
};

constexpr Case kCases[] = {
    {"one_stream", 1, QuicReader::into_buffer},
    {"one_stream_64k_chunks", 1, QuicReader::chunks},
    {"two_streams", 2, QuicReader::into_buffer},
};

struct Run {
  double seconds = 0;
  double cpu = 0;
  double mb_per_s() const { return kTotal / seconds / 1e6; }
};

template <class F>
double median_of(std::vector<Run> runs, F key) {
  std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return key(a) < key(b); });
  return key(runs[runs.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  yav::quic::Runtime rt(2, "yav-bench");
  for (const auto& c : kCases) {
    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
      const auto r = quic_move(rt, c.streams, c.reader, kTotal);
      if (!r) {
        std::printf("quic_throughput case=%s failed\n", c.name);
        return 1;
      }
      results.push_back(Run{r->seconds, r->cpu});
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
