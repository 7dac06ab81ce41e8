// Moves files between two nodes of this process along the whole road of a transfer: the
// requesting brain on node B, B's broker and net host, QUIC over loopback, A's net host and
// broker, and the brain serving A's root, with the real transfer engine (fetch, push and
// serve_stream writing their progress folders) and back again for the answers. Beside it, in the
// same run, the references the road is held to: the QUIC endpoint alone and plain TCP.
//
// Cases:
//   fetch:<bytes>, push:<bytes>  one transfer of a file of that size through the whole road
//   quic:<bytes>                 the same bytes over the QUIC endpoint alone (one stream, read in
//                                64 KiB chunks as the net host reads)
//   tcp:<bytes>                  the same file sent with sendfile over loopback TCP, read into a
//                                file
//   nethost:<bytes>              that many raw bytes through brains, brokers, net hosts and QUIC,
//                                without the transfer engine: no records, files or progress
//   series:<count>:<bytes>       that many transfers of that size one after another through one
//                                node pair, fetches and pushes in turn: what memory the nodes keep
//                                from one transfer to the next (the peak of the whole run)
//   memory                       ten 256 MiB transfers through one node pair, fetches and pushes
//                                in turn, with a linger of 5 s: before, at the peak, a few
//                                seconds after and after the linger, the resident memory, the
//                                bytes the spills take (and hold in the page cache), the
//                                system's Shmem and Dirty, and the pair's figure (resident
//                                memory, and the spills where they live in memory, on a tmpfs);
//                                each node's chunk memory beside them
//   latency                      4 KiB fetches one after another on a connection already warm
//   tcp_latency                  4 KiB requests answered on one kept loopback TCP connection
//   loaded:<case>                <case> beside a CPU hog on every core
//   nospill:<case>               <case> with nodes that keep no spill: what their streams
//                                delivered stays in memory (its line says spill=off)
//   disk:<case>                  <case> with its files and state roots on a disk whatever TMPDIR
//                                says: in YAV_BENCH_DISK_DIR, else /var/tmp (its line says
//                                disk=1)
//   ref:<case>                   <case> as the reference build measures it: run by the bench
//                                executable that `--ref PATH` (or YAV_BENCH_REF) names, another
//                                build of this bench (its line says ref=1)
// Each case runs in a child process of its own, so that its peak memory is its own, and prints one
// line (each on one line here):
//
//   xfer_road op=fetch bytes=268435456 seconds=1.234 mb_per_s=217.5 cpu_seconds=2.10
//   peak_rss_mb=80.1
//   xfer_road_latency op=fetch bytes=4096 fetches=200 p50_us=... p90_us=... p99_us=... max_us=...
//
// to which this process adds the host's steal over the child's life, steal_s=, in processor
// seconds: on a virtual machine it marks the runs made while the host was busy.
//
// Every case runs three times (`--runs N`, anywhere on the command line, sets another count), the
// cases taking turns, one run each per round; then each case's median run's line is printed,
// followed by runs=N, the smallest and largest time of all its runs and the median of their CPU
// (cpu_seconds_median). Then, for every pair of cases measured, one "xfer_road_ratio" line: the
// road's time over the QUIC endpoint's and over TCP's for the same bytes, the latency percentiles
// over TCP's, the slowdown under load of the road next to the QUIC endpoint's and the net host
// layer's, the time and median CPU of a case over the same case measured with nospill:, and the
// time (for a latency case its p50 and p99) of a case over the reference build's. With a
// reference given, every case named runs beside its ref: twin. With no case named it runs every
// reference and road case at 1 MiB, 32 MiB, 256 MiB and 1 GiB, both latencies, and the 256 MiB
// cases, the net host layer's among them, alone and under load. Files live under the system's
// temporary folder (TMPDIR), which also holds the state root the serve gate reads, so the user's
// own state is never touched.

#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/signals.hpp"
#include "bench/bench_node.hpp"
#include "bench/nethost_pair.hpp"
#include "bench/quic_pair.hpp"
#include "bench/tcp_pair.hpp"
#include "xfer/xfer.hpp"
#include "xfer/xfer_serve.hpp"

extern char** environ;

namespace yav::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndpoint = "tavo";
// A case that takes longer than this has hung somewhere on the road.
constexpr std::chrono::seconds kCaseLimit{300};
// How long the serving brain looks for the stream of a transfer that has begun.
constexpr std::chrono::seconds kStreamLimit{30};
// The pause between the serving brain's looks for that stream.
constexpr std::chrono::microseconds kPollPause{20};
constexpr std::uint64_t kLatencyBytes = 4096;
constexpr int kLatencyWarmups = 20;
constexpr int kLatencyRuns = 200;
// Each case runs this many times; its median run is reported.
constexpr int kDefaultRuns = 3;

constexpr std::uint64_t kSizes[] = {1u << 20, 32u << 20, 256u << 20, 1u << 30};
// The size the load cases move.
constexpr std::uint64_t kLoadedSize = 256u << 20;
constexpr std::string_view kLoaded = "loaded:";
constexpr std::string_view kNoSpill = "nospill:";
constexpr std::string_view kDisk = "disk:";
constexpr std::string_view kRef = "ref:";
// The folder a disk: case keeps its files in when YAV_BENCH_DISK_DIR names none.
constexpr std::string_view kDefaultDiskDir = "/var/tmp";

std::vector<std::string> default_cases() {
  std::vector<std::string> cases;
  for (const char* op : {"quic", "tcp", "fetch", "push"}) {
    for (const auto size : kSizes) cases.push_back(std::string(op) + ":" + std::to_string(size));
  }
  cases.push_back("tcp_latency");
  cases.push_back("latency");
  cases.push_back("nethost:" + std::to_string(kLoadedSize));
  cases.push_back("memory");
  for (const char* op : {"quic", "nethost", "fetch", "push"}) {
    cases.push_back(std::string(kLoaded) + op + ":" + std::to_string(kLoadedSize));
  }
  return cases;
}

// Bytes that neither repeat nor compress, so no stage gets an easy ride.
void write_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1u << 17);
  std::uint64_t x = 0x9E3779B97F4A7C15u ^ size;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out.flush()) fail("write " + path.string());
}

bool same_files(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  std::vector<char> ba(1u << 20);
  std::vector<char> bb(1u << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return fa.eof() && fb.eof();
  }
}

// Two nodes, B dialed to A, a brain on each, and a temporary folder for every file of the case.
class Road {
 public:
  // `linger`: how long the nodes keep a finished stream without a subscriber; their own by default.
  explicit Road(std::optional<std::chrono::milliseconds> linger = {}) {
    std::string pattern = (fs::temp_directory_path() / "yav-bench-road-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp: " + std::string(strerror(errno)));
    dir_ = pattern;
    // Before any thread starts: the serve gate reads this state root, never the user's.
    ::setenv("YAV_HOME", (dir_ / "home").c_str(), 1);
    fs::create_directories(root());
    a_ = start_node("a", dir_ / "a", linger);
    b_ = start_node("b", dir_ / "b", linger);
    server_.emplace(connect_brain(a_));
    client_.emplace(connect_brain(b_));
    const auto a_addr = must(server_->request_net_status(), "a status").addr;
    conn_id_ = must(client_->request_net_dial(a_addr, next_op_id_++), "dial").conn_id;
  }

  ~Road() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const fs::path& dir() const { return dir_; }
  fs::path root() const { return dir_ / "root"; }
  xfer::BrainClient& client() { return *client_; }
  std::uint64_t conn_id() const { return conn_id_; }
  std::uint64_t take_op_id() { return next_op_id_++; }
  const BenchNode& a() const { return a_; }
  const BenchNode& b() const { return b_; }

  // Serves the next `count` transfers on A, each on the next stream that appears, on a thread of
  // its own; `check` looks at every outcome.
  template <class Check>
  std::thread serve(int count, Check check) {
    return std::thread([this, count, check] {
      // Its pauses end when they should: by default the system lets a sleep run up to 50 us late,
      // more than the pause itself.
      ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
      for (int i = 0; i < count; ++i) {
        const auto [stream_id, peer] = next_stream();
        check(must(xfer::serve_stream(*server_, stream_id, kEndpoint, peer, 0, root(),
                                      dir_ / "progress-a"),
                   "serve"));
      }
    });
  }

 private:
  // The serving brain has no event for a new stream: it asks for the list until one shows up,
  // pausing briefly after each empty answer, so that a stream that appears is found within a
  // small fraction of a fetch.
  std::pair<std::uint64_t, std::string> next_stream() {
    const auto deadline = Clock::now() + kStreamLimit;
    while (Clock::now() < deadline) {
      for (const auto& info : must(server_->request_net_streams(), "net-streams")) {
        if (info.stream_id > last_served_) {
          last_served_ = info.stream_id;
          return {info.stream_id, info.remote_id_hex};
        }
      }
      std::this_thread::sleep_for(kPollPause);
    }
    fail("the transfer's stream never appeared at A");
  }

  fs::path dir_;
  BenchNode a_;
  BenchNode b_;
  std::optional<xfer::BrainClient> server_;
  std::optional<xfer::BrainClient> client_;
  std::uint64_t conn_id_ = 0;
  std::uint64_t next_op_id_ = 1;
  std::uint64_t last_served_ = 0;
};

void expect(const xfer::XferOutcome& got, const xfer::XferOutcome& want) {
  if (got != want) {
    fail("served " + xfer::outcome_text(got) + ", expected " + xfer::outcome_text(want));
  }
}

struct Timed {
  double seconds = 0;
  double cpu = 0;
};

template <class F>
Timed timed(F&& body) {
  const double cpu_before = cpu_seconds();
  const auto started = Clock::now();
  body();
  return {std::chrono::duration<double>(Clock::now() - started).count(),
          cpu_seconds() - cpu_before};
}

void print_throughput(std::string_view op, std::uint64_t bytes, const Timed& t) {
  std::printf(
      "xfer_road op=%.*s bytes=%llu seconds=%.3f mb_per_s=%.1f cpu_seconds=%.2f "
      "peak_rss_mb=%.1f\n",
      static_cast<int>(op.size()), op.data(), static_cast<unsigned long long>(bytes), t.seconds,
      static_cast<double>(bytes) / t.seconds / 1e6, t.cpu, peak_rss_bytes() / 1e6);
}

// What one fetch cost the whole process: CPU and context switches of every thread.
struct PerFetch {
  double cpu_ms = 0;
  double switches = 0;
};

void print_latency(std::string_view op, std::vector<double> micros, PerFetch per_fetch) {
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  std::printf(
      "xfer_road_latency op=%.*s bytes=%llu fetches=%zu p50_us=%.1f p90_us=%.1f p99_us=%.1f "
      "max_us=%.1f cpu_ms_per_fetch=%.3f switches_per_fetch=%.1f\n",
      static_cast<int>(op.size()), op.data(), static_cast<unsigned long long>(kLatencyBytes),
      micros.size(), at(0.5), at(0.9), at(0.99), micros.back(), per_fetch.cpu_ms,
      per_fetch.switches);
}

void run_fetch(std::uint64_t size) {
  Road road;
  const auto source = road.root() / "data.bin";
  const auto destination = road.dir() / "fetched" / "data.bin";
  write_file(source, size);
  auto server = road.serve(1, [size](const xfer::XferOutcome& outcome) {
    expect(outcome, xfer::xfer_outcome::Sent{size});
  });
  std::uint64_t got = 0;
  const Timed t = timed([&] {
    got = must(xfer::fetch(road.client(), road.conn_id(), kEndpoint, "data.bin", destination,
                           "bench-fetch", road.take_op_id(), road.dir() / "progress-b"),
               "fetch");
  });
  server.join();
  if (got != size || !same_files(source, destination)) fail("the fetched file differs");
  print_throughput("fetch", size, t);
}

void run_push(std::uint64_t size) {
  Road road;
  const auto source = road.dir() / "local.bin";
  write_file(source, size);
  auto server = road.serve(1, [size](const xfer::XferOutcome& outcome) {
    expect(outcome, xfer::xfer_outcome::Received{size});
  });
  std::uint64_t got = 0;
  const Timed t = timed([&] {
    got = must(xfer::push(road.client(), road.conn_id(), kEndpoint, source, "in/data.bin",
                          "bench-push", road.take_op_id(), road.dir() / "progress-b"),
               "push");
  });
  server.join();
  if (got != size || !same_files(source, road.root() / "in" / "data.bin")) {
    fail("the pushed file differs");
  }
  print_throughput("push", size, t);
}

// `count` transfers of `size` bytes through `road`, fetches and pushes in turn, the served side
// checked as it ends; timed from the first transfer's start to the last one's end.
Timed alternate_transfers(Road& road, int count, std::uint64_t size, const std::string& id_prefix) {
  const auto pushed = road.dir() / "local.bin";
  write_file(road.root() / "data.bin", size);
  write_file(pushed, size);
  auto server = road.serve(count, [size](const xfer::XferOutcome& outcome) {
    if (outcome != xfer::XferOutcome(xfer::xfer_outcome::Sent{size}) &&
        outcome != xfer::XferOutcome(xfer::xfer_outcome::Received{size})) {
      fail("served " + xfer::outcome_text(outcome));
    }
  });
  const Timed t = timed([&] {
    for (int i = 0; i < count; ++i) {
      const std::string xfer_id = id_prefix + std::to_string(i);
      const std::uint64_t got =
          i % 2 == 0
              ? must(xfer::fetch(road.client(), road.conn_id(), kEndpoint, "data.bin",
                                 road.dir() / "fetched" / "data.bin", xfer_id, road.take_op_id(),
                                 road.dir() / "progress-b"),
                     "fetch")
              : must(xfer::push(road.client(), road.conn_id(), kEndpoint, pushed, "in/data.bin",
                                xfer_id, road.take_op_id(), road.dir() / "progress-b"),
                     "push");
      if (got != size) fail("a transfer of the series moved " + std::to_string(got) + " bytes");
    }
  });
  server.join();
  return t;
}

void run_series(int count, std::uint64_t size) {
  Road road;
  const Timed t = alternate_transfers(road, count, size, "bench-series-");
  print_throughput("series", size * static_cast<std::uint64_t>(count), t);
}

// The memory case's transfers, their size, and the nodes' linger, short enough to be waited out.
constexpr int kMemoryTransfers = 10;
constexpr std::uint64_t kMemoryBytes = 256u << 20;
constexpr std::chrono::seconds kMemoryLinger{5};
// How long after the last transfer "after" is measured, and after the linger (its sweep comes
// within a quarter of it, and the chunk pool gives idle runs back a second later).
constexpr std::chrono::seconds kMemoryAfter{3};
constexpr std::chrono::milliseconds kMemoryAfterLinger{kMemoryLinger * 5 / 4 +
                                                       std::chrono::seconds(3)};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1u << 20); }

double pool_mib(const BenchNode& node) {
  return mib(node.memory->pool().blocks_made() * nethost::kChunkBlockBytes);
}

// A field of /proc/meminfo ("Shmem", "Dirty") in bytes; 0 where there is none.
std::uint64_t meminfo_bytes(std::string_view key) {
  std::ifstream info("/proc/meminfo");
  std::string name;
  std::uint64_t kib = 0;
  std::string unit;
  while (info >> name >> kib) {
    if (name.size() == key.size() + 1 && name.starts_with(key) && name.back() == ':') {
      return kib * 1024;
    }
    std::getline(info, unit);
  }
  return 0;
}

std::uint64_t spill_bytes(const BenchNode& node) {
  const auto* spill = node.memory->spill();
  return spill == nullptr ? 0 : spill->allocated_bytes();
}

// Whether the node's spill file lives in memory: a tmpfs (or ramfs) holds its pages as Shmem,
// which no process's resident set shows.
bool spill_in_memory(const BenchNode& node) {
  const auto* spill = node.memory->spill();
  struct statfs info {};
  if (spill == nullptr || ::statfs(spill->dir().c_str(), &info) != 0) return false;
  return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
}

// What the node pair holds at one moment: the process's resident memory (both nodes live in it),
// the bytes both spills take and of them those the page cache holds, and the system's shared
// memory and dirty page cache. The pair's figure is its resident memory and, for a spill in
// memory, that spill.
struct Held {
  std::uint64_t rss = 0;
  std::uint64_t spill = 0;
  std::uint64_t spill_cached = 0;
  std::uint64_t shmem = 0;
  std::uint64_t dirty = 0;
  std::uint64_t pair = 0;

  void raise(const Held& other) {
    rss = std::max(rss, other.rss);
    spill = std::max(spill, other.spill);
    spill_cached = std::max(spill_cached, other.spill_cached);
    shmem = std::max(shmem, other.shmem);
    dirty = std::max(dirty, other.dirty);
    pair = std::max(pair, other.pair);
  }
};

Held look(const Road& road) {
  Held held{.rss = rss_bytes(), .shmem = meminfo_bytes("Shmem"), .dirty = meminfo_bytes("Dirty")};
  held.pair = held.rss;
  for (const BenchNode* node : {&road.a(), &road.b()}) {
    const std::uint64_t bytes = spill_bytes(*node);
    held.spill += bytes;
    if (const auto* spill = node->memory->spill()) held.spill_cached += spill->cached_bytes();
    if (spill_in_memory(*node)) held.pair += bytes;
  }
  return held;
}

// What the nodes hold before, during and after ten 256 MiB transfers through one pair, fetches and
// pushes in turn, sampled every few milliseconds for the peaks: what `look` sees, and each node's
// chunk memory.
void run_memory() {
  Road road(kMemoryLinger);
  const Held before = look(road);
  std::atomic<bool> done = false;
  Held peak = before;
  double peak_a = 0, peak_b = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      peak.raise(look(road));
      peak_a = std::max(peak_a, pool_mib(road.a()));
      peak_b = std::max(peak_b, pool_mib(road.b()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const Timed t = alternate_transfers(road, kMemoryTransfers, kMemoryBytes, "bench-memory-");
  done = true;
  sampler.join();
  std::this_thread::sleep_for(kMemoryAfter);
  const Held after = look(road);
  const double after_a = pool_mib(road.a()), after_b = pool_mib(road.b());
  std::this_thread::sleep_for(kMemoryAfterLinger - kMemoryAfter);
  const Held lingered = look(road);
  std::printf("xfer_road_memory transfers=%d bytes=%llu seconds=%.3f spill_in=%s", kMemoryTransfers,
              static_cast<unsigned long long>(kMemoryBytes), t.seconds,
              road.a().memory->spill() == nullptr ? "none"
              : spill_in_memory(road.a())         ? "memory"
                                                  : "disk");
  const auto print = [&](const char* what, std::uint64_t Held::*field) {
    std::printf(" %s_before_mb=%.1f %s_peak_mb=%.1f %s_after_mb=%.1f %s_after_linger_mb=%.1f", what,
                mib(before.*field), what, mib(peak.*field), what, mib(after.*field), what,
                mib(lingered.*field));
  };
  print("pair", &Held::pair);
  print("rss", &Held::rss);
  print("spill", &Held::spill);
  print("spill_cached", &Held::spill_cached);
  print("shmem", &Held::shmem);
  print("dirty", &Held::dirty);
  std::printf(
      " a_chunks_peak_mb=%.1f a_chunks_after_mb=%.1f a_chunks_after_linger_mb=%.1f "
      "b_chunks_peak_mb=%.1f b_chunks_after_mb=%.1f b_chunks_after_linger_mb=%.1f\n",
      peak_a, after_a, pool_mib(road.a()), peak_b, after_b, pool_mib(road.b()));
}

void run_latency() {
  Road road;
  const auto source = road.root() / "small.bin";
  const auto destination = road.dir() / "fetched" / "small.bin";
  write_file(source, kLatencyBytes);
  auto server = road.serve(kLatencyWarmups + kLatencyRuns, [](const xfer::XferOutcome& outcome) {
    expect(outcome, xfer::xfer_outcome::Sent{kLatencyBytes});
  });
  std::vector<double> micros;
  double cpu_before = 0;
  std::uint64_t switches_before = 0;
  for (int i = 0; i < kLatencyWarmups + kLatencyRuns; ++i) {
    if (i == kLatencyWarmups) {
      cpu_before = cpu_seconds();
      switches_before = context_switches();
    }
    const std::string xfer_id = "bench-small-" + std::to_string(i);
    const auto started = Clock::now();
    (void)must(xfer::fetch(road.client(), road.conn_id(), kEndpoint, "small.bin", destination,
                           xfer_id, road.take_op_id(), road.dir() / "progress-b"),
               "fetch");
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (i >= kLatencyWarmups) micros.push_back(took);
  }
  const double cpu = cpu_seconds() - cpu_before;
  const std::uint64_t switches = context_switches() - switches_before;
  server.join();
  if (!same_files(source, destination)) fail("the fetched file differs");
  print_latency("fetch", micros,
                PerFetch{cpu * 1e3 / kLatencyRuns, static_cast<double>(switches) / kLatencyRuns});
}

void run_quic(std::uint64_t size) {
  quic::Runtime rt(2, "yav-bench-quic");
  const auto run = quic_move(rt, 1, QuicReader::chunks, size);
  if (!run) fail("the QUIC endpoint did not move the bytes");
  print_throughput("quic", size, Timed{run->seconds, run->cpu});
}

// Temporary files of a reference case, removed when it ends.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "yav-bench-ref-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp: " + std::string(strerror(errno)));
    dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

void run_nethost(std::uint64_t size) {
  Scratch scratch;
  // Before the nodes start: they read this state root, never the user's.
  ::setenv("YAV_HOME", (scratch.dir() / "home").c_str(), 1);
  const NethostRun run = nethost_move(size, scratch.dir());
  print_throughput("nethost", size, Timed{run.seconds, run.cpu});
}

void run_tcp(std::uint64_t size) {
  Scratch scratch;
  const auto source = scratch.dir() / "data.bin";
  const auto destination = scratch.dir() / "received.bin";
  write_file(source, size);
  const auto run = tcp_move(source, destination);
  if (!run) fail("the TCP pair did not move the file");
  if (!same_files(source, destination)) fail("the received file differs");
  print_throughput("tcp", size, Timed{run->seconds, run->cpu});
}

void run_tcp_latency() {
  Scratch scratch;
  const auto source = scratch.dir() / "small.bin";
  const auto destination = scratch.dir() / "received.bin";
  write_file(source, kLatencyBytes);
  const double cpu_before = cpu_seconds();
  const std::uint64_t switches_before = context_switches();
  auto micros = tcp_round_trips(source, destination, kLatencyWarmups + kLatencyRuns);
  const int count = kLatencyWarmups + kLatencyRuns;
  const PerFetch per_fetch{(cpu_seconds() - cpu_before) * 1e3 / count,
                           static_cast<double>(context_switches() - switches_before) / count};
  if (!micros) fail("the TCP round trips failed");
  if (!same_files(source, destination)) fail("the received file differs");
  micros->erase(micros->begin(), micros->begin() + kLatencyWarmups);
  print_latency("tcp", *micros, per_fetch);
}

// Runs one case in this process. False for a case name it does not know.
bool run_case(const std::string& name) {
  if (name.starts_with(kNoSpill)) {
    set_node_spill(false);
    return run_case(name.substr(kNoSpill.size()));
  }
  std::thread([] {
    std::this_thread::sleep_for(kCaseLimit);
    fail("the case did not finish within " + std::to_string(kCaseLimit.count()) + " s");
  }).detach();
  const auto colon = name.find(':');
  const std::string op = name.substr(0, colon);
  if (colon == std::string::npos) {
    if (op == "latency") {
      run_latency();
    } else if (op == "memory") {
      run_memory();
    } else if (op == "tcp_latency") {
      run_tcp_latency();
    } else {
      return false;
    }
    return true;
  }
  if (op == "series") {
    const auto second = name.find(':', colon + 1);
    if (second == std::string::npos) return false;
    const int count = std::atoi(name.c_str() + colon + 1);
    const std::uint64_t each = std::strtoull(name.c_str() + second + 1, nullptr, 10);
    if (count <= 0 || each == 0) return false;
    run_series(count, each);
    return true;
  }
  const std::uint64_t size = std::strtoull(name.c_str() + colon + 1, nullptr, 10);
  if (size == 0) return false;
  if (op == "fetch") {
    run_fetch(size);
  } else if (op == "push") {
    run_push(size);
  } else if (op == "quic") {
    run_quic(size);
  } else if (op == "tcp") {
    run_tcp(size);
  } else if (op == "nethost") {
    run_nethost(size);
  } else {
    return false;
  }
  return true;
}

// Keeps every core busy with plain arithmetic while it lives, from threads of this (the parent)
// process, so the case's own CPU figures stay its own.
class CpuHog {
 public:
  CpuHog() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 4096; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
        }
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~CpuHog() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> sink_ = 0;
  std::vector<std::thread> threads_;
};

// The path of this executable, so that children show its name rather than "exe".
std::string self_path() {
  std::error_code error;
  const auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string("/proc/self/exe") : path.string();
}

// The time the host has taken from this machine's processors ("steal" in /proc/stat, summed over
// all of them); 0 where the system keeps no such count. On a virtual machine it tells the runs
// made in a busy spell of the host from the others.
double stolen_seconds() {
  std::ifstream stat("/proc/stat");
  std::string label;
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  std::uint64_t steal = 0;
  if (!(stat >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal)) {
    return 0;
  }
  return static_cast<double>(steal) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The bench executable of the reference build, as `--ref` or YAV_BENCH_REF named it; empty for
// none.
std::string reference_path;

// How the parent runs a case: the prefixes it handles itself, in any order, before the name the
// child is given (which handles nospill: itself).
struct ChildCase {
  bool loaded = false;
  bool disk = false;
  bool ref = false;
  std::string arg;
};

ChildCase child_case(std::string_view name) {
  ChildCase out;
  for (;;) {
    if (name.starts_with(kLoaded)) {
      out.loaded = true;
      name.remove_prefix(kLoaded.size());
    } else if (name.starts_with(kDisk)) {
      out.disk = true;
      name.remove_prefix(kDisk.size());
    } else if (name.starts_with(kRef)) {
      out.ref = true;
      name.remove_prefix(kRef.size());
    } else {
      break;
    }
  }
  out.arg = name;
  return out;
}

// The case a ref: case is measured beside: the same name without its ref:. None for a case that
// is no reference.
std::optional<std::string> twin_of_reference(const std::string& name) {
  const ChildCase parsed = child_case(name);
  if (!parsed.ref) return std::nullopt;
  return std::string(parsed.loaded ? kLoaded : "") + std::string(parsed.disk ? kDisk : "") +
         parsed.arg;
}

// The folder a disk: case keeps its files in; fails where it is no disk.
std::string disk_dir() {
  const char* named = std::getenv("YAV_BENCH_DISK_DIR");
  std::string dir = named != nullptr && *named != '\0' ? named : std::string(kDefaultDiskDir);
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) fail("the disk folder " + dir + ": " + strerror(errno));
  if (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC) {
    fail("the disk folder " + dir + " is in memory; YAV_BENCH_DISK_DIR names another");
  }
  return dir;
}

// This process's environment with TMPDIR set to `tmpdir` when one is given.
std::vector<std::string> child_environment(const std::optional<std::string>& tmpdir) {
  std::vector<std::string> env;
  for (char** at = environ; *at != nullptr; ++at) {
    if (!tmpdir || !std::string_view(*at).starts_with("TMPDIR=")) env.emplace_back(*at);
  }
  if (tmpdir) env.push_back("TMPDIR=" + *tmpdir);
  return env;
}

// Runs `name` in a child process of this executable (of the reference build's for a ref: case)
// and gives the line it printed, with the host's steal over the child's life (`steal_s`); none
// when it failed.
std::optional<std::string> run_child(const std::string& name) {
  const ChildCase parsed = child_case(name);
  if (parsed.ref && reference_path.empty()) {
    std::fprintf(stderr, "bench: case %s needs --ref PATH or YAV_BENCH_REF\n", name.c_str());
    return std::nullopt;
  }
  std::vector<std::string> env =
      child_environment(parsed.disk ? std::optional(disk_dir()) : std::nullopt);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::optional<CpuHog> hog;
  if (parsed.loaded) hog.emplace();
  std::string program = parsed.ref ? reference_path : self_path();
  std::string flag = "--case";
  std::string arg = parsed.arg;
  char* argv[] = {program.data(), flag.data(), arg.data(), nullptr};
  const double stolen_before = stolen_seconds();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  if (rc != 0) {
    std::fprintf(stderr, "bench: cannot start case %s: %s\n", name.c_str(), std::strerror(rc));
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  char steal[32];
  std::snprintf(steal, sizeof steal, " steal_s=%.2f", stolen_seconds() - stolen_before);
  text += steal;
  if (arg.starts_with(kNoSpill)) text.insert(text.find(' ') + 1, "spill=off ");
  if (parsed.disk) text.insert(text.find(' ') + 1, "disk=1 ");
  if (parsed.ref) text.insert(text.find(' ') + 1, "ref=1 ");
  if (parsed.loaded) text.insert(text.find(' ') + 1, "loaded=1 ");
  return text;
}

// The number after " <key>=" in a case's line.
double field(const std::string& line, std::string_view key) {
  const auto at = line.find(" " + std::string(key) + "=");
  if (at == std::string::npos) fail("no " + std::string(key) + " in: " + line);
  return std::strtod(line.c_str() + at + key.size() + 2, nullptr);
}

bool is_latency(std::string_view name) { return name.ends_with("latency"); }

// Prints the line of the median run of `name` by its time, with the spread of that time over all
// its runs; gives the median line.
std::string print_median(const std::string& name, std::vector<std::string> lines) {
  const std::string_view key = is_latency(name) ? "p50_us" : "seconds";
  std::sort(lines.begin(), lines.end(),
            [&](const auto& a, const auto& b) { return field(a, key) < field(b, key); });
  const std::string key_text(key);
  std::string median = lines[lines.size() / 2];
  char spread[160];
  std::snprintf(spread, sizeof spread, " runs=%zu %s_min=%g %s_max=%g", lines.size(),
                key_text.c_str(), field(lines.front(), key), key_text.c_str(),
                field(lines.back(), key));
  median += spread;
  // The CPU of the run of median time swings with whatever else the machine ran beside it; the
  // median of every run's CPU is steadier, and is what a ratio of CPU compares.
  if (median.find(" cpu_seconds=") != std::string::npos) {
    std::vector<double> cpu;
    for (const auto& line : lines) cpu.push_back(field(line, "cpu_seconds"));
    std::sort(cpu.begin(), cpu.end());
    std::snprintf(spread, sizeof spread, " cpu_seconds_median=%.2f", cpu[cpu.size() / 2]);
    median += spread;
  }
  std::printf("%s\n", median.c_str());
  std::fflush(stdout);
  return median;
}

// The ratios of the goals, from the median lines of the cases measured (by case name): the road
// over its references for the same bytes, and under load over unloaded.
void print_ratios(const std::map<std::string, std::string>& medians) {
  const auto line_of = [&](const std::string& name) -> const std::string* {
    const auto it = medians.find(name);
    return it == medians.end() ? nullptr : &it->second;
  };
  for (const char* op : {"fetch", "push"}) {
    for (const auto size : kSizes) {
      const std::string bytes = ":" + std::to_string(size);
      const auto* road = line_of(op + bytes);
      const auto* quic = line_of("quic" + bytes);
      const auto* tcp = line_of("tcp" + bytes);
      if (road == nullptr || (quic == nullptr && tcp == nullptr)) continue;
      const double seconds = field(*road, "seconds");
      std::printf("xfer_road_ratio op=%s bytes=%llu seconds=%.3f cpu_seconds=%.2f", op,
                  static_cast<unsigned long long>(size), seconds, field(*road, "cpu_seconds"));
      if (quic != nullptr) {
        std::printf(" over_quic=%.2f quic_cpu_seconds=%.2f", seconds / field(*quic, "seconds"),
                    field(*quic, "cpu_seconds"));
      }
      if (tcp != nullptr) std::printf(" over_tcp=%.2f", seconds / field(*tcp, "seconds"));
      std::printf("\n");
    }
  }
  if (const auto* road = line_of("latency"), *tcp = line_of("tcp_latency"); road && tcp) {
    std::printf("xfer_road_ratio op=latency p50_over_tcp=%.1f p99_over_tcp=%.1f\n",
                field(*road, "p50_us") / field(*tcp, "p50_us"),
                field(*road, "p99_us") / field(*tcp, "p99_us"));
  }
  // What the spill costs: each case measured with it over the same case without it.
  for (const auto& [name, line] : medians) {
    if (!name.starts_with(kNoSpill)) continue;
    const std::string spilled = name.substr(kNoSpill.size());
    const auto* with = line_of(spilled);
    if (with == nullptr || line.find(" cpu_seconds=") == std::string::npos) continue;
    std::printf(
        "xfer_road_ratio op=spill case=%s seconds_over_nospill=%.2f cpu_over_nospill=%.2f\n",
        spilled.c_str(), field(*with, "seconds") / field(line, "seconds"),
        field(*with, "cpu_seconds_median") / field(line, "cpu_seconds_median"));
  }
  // What this build costs beside the reference build: each case over its ref: twin.
  for (const auto& [name, ref_line] : medians) {
    const auto twin = twin_of_reference(name);
    const auto* line = twin ? line_of(*twin) : nullptr;
    if (line == nullptr) continue;
    std::printf("xfer_road_ratio op=ref case=%s", twin->c_str());
    if (is_latency(*twin)) {
      std::printf(" p50_over_ref=%.2f p99_over_ref=%.2f",
                  field(*line, "p50_us") / field(ref_line, "p50_us"),
                  field(*line, "p99_us") / field(ref_line, "p99_us"));
    } else {
      std::printf(" seconds_over_ref=%.2f", field(*line, "seconds") / field(ref_line, "seconds"));
      if (line->find(" cpu_seconds_median=") != std::string::npos &&
          ref_line.find(" cpu_seconds_median=") != std::string::npos) {
        std::printf(" cpu_over_ref=%.2f",
                    field(*line, "cpu_seconds_median") / field(ref_line, "cpu_seconds_median"));
      }
    }
    std::printf("\n");
  }
  const std::string loaded_bytes = ":" + std::to_string(kLoadedSize);
  const auto slowdown = [&](const std::string& op) -> std::optional<double> {
    const auto* calm = line_of(op + loaded_bytes);
    const auto* busy = line_of(std::string(kLoaded) + op + loaded_bytes);
    if (calm == nullptr || busy == nullptr) return std::nullopt;
    return field(*busy, "seconds") / field(*calm, "seconds");
  };
  const auto quic_slowdown = slowdown("quic");
  const auto nethost_slowdown = slowdown("nethost");
  for (const char* op : {"fetch", "push"}) {
    const auto road_slowdown = slowdown(op);
    if (!road_slowdown) continue;
    std::printf("xfer_road_ratio op=loaded_%s bytes=%llu slowdown=%.2f", op,
                static_cast<unsigned long long>(kLoadedSize), *road_slowdown);
    if (quic_slowdown) std::printf(" quic_slowdown=%.2f", *quic_slowdown);
    if (nethost_slowdown) std::printf(" nethost_slowdown=%.2f", *nethost_slowdown);
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace yav::bench

int main(int argc, char** argv) {
  using namespace yav::bench;
  if (argc == 3 && std::string_view(argv[1]) == "--case") {
    yav::base::ignore_sigpipe();
    if (!run_case(argv[2])) fail("unknown case " + std::string(argv[2]));
    std::fflush(stdout);
    std::_Exit(0);  // brokers and net hosts live until the process ends
  }
  std::vector<std::string> cases;
  int runs = kDefaultRuns;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg.starts_with("--runs=")) {
      runs = std::max(1, std::atoi(argv[i] + 7));
    } else if (arg == "--ref" && i + 1 < argc) {
      reference_path = argv[++i];
    } else if (arg.starts_with("--ref=")) {
      reference_path = argv[i] + 6;
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "bench: unknown flag %s\n", argv[i]);
      return 2;
    } else {
      cases.emplace_back(arg);
    }
  }
  if (cases.empty()) cases = default_cases();
  if (const char* ref = std::getenv("YAV_BENCH_REF"); reference_path.empty() && ref != nullptr) {
    reference_path = ref;
  }
  if (!reference_path.empty()) {
    // Each case beside its ref: twin, taking turns with it.
    std::vector<std::string> paired;
    for (const auto& name : cases) {
      paired.push_back(name);
      const std::string twin = std::string(kRef) + name;
      if (!twin_of_reference(name) && std::find(cases.begin(), cases.end(), twin) == cases.end()) {
        paired.push_back(twin);
      }
    }
    cases = std::move(paired);
  }
  // The cases take turns, one run each per round, so that a ratio compares cases measured across
  // the same spells of the machine rather than minutes apart.
  std::map<std::string, std::vector<std::string>> lines;
  std::map<std::string, bool> failed;
  for (int round = 0; round < runs; ++round) {
    for (const auto& name : cases) {
      if (failed[name]) continue;
      if (auto line = run_child(name)) {
        lines[name].push_back(std::move(*line));
      } else {
        std::fprintf(stderr, "bench: case %s failed\n", name.c_str());
        failed[name] = true;
      }
    }
  }
  bool all_ok = true;
  std::map<std::string, std::string> medians;
  for (const auto& name : cases) {
    if (failed[name]) {
      all_ok = false;
    } else if (!medians.contains(name)) {
      medians.emplace(name, print_median(name, std::move(lines[name])));
    }
  }
  print_ratios(medians);
  return all_ok ? 0 : 1;
}
