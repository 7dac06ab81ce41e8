// Moves files between two nodes of this process along the whole road of a transfer: the
// requesting brain on node B, B's broker and net host, QUIC over loopback, A's net host and
// broker, and the brain serving A's root, with the real transfer engine (fetch, push and
// serve_stream writing their progress folders) and back again for the answers.
//
// Cases: "fetch:<bytes>" and "push:<bytes>" time one transfer of a file of that size; "latency"
// times 4 KiB fetches one after another on a connection already warm. Each case runs in a child
// process of its own, so that its peak memory is its own, and prints one line:
//
//   xfer_road op=fetch bytes=268435456 seconds=1.234 mb_per_s=217.5 cpu_seconds=2.10
//   peak_rss_mb=80.1
//   xfer_road_latency op=fetch bytes=4096 runs=200 p50_us=... p90_us=... p99_us=... max_us=...
//
// (each on one line). With no argument it runs fetch and push of 1 MiB, 32 MiB and 256 MiB, then
// the latency case. Files live under the system's temporary folder (TMPDIR), which also holds the
// state root the serve gate reads, so the user's own state is never touched.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/signals.hpp"
#include "bench/bench_node.hpp"
#include "daemon/xfer.hpp"
#include "daemon/xfer_serve.hpp"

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
constexpr std::uint64_t kLatencyBytes = 4096;
constexpr int kLatencyWarmups = 20;
constexpr int kLatencyRuns = 200;

const std::vector<std::string> kDefaultCases = {
    "fetch:1048576", "fetch:33554432", "fetch:268435456", "push:1048576",
    "push:33554432", "push:268435456", "latency",
};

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
  Road() {
    std::string pattern = (fs::temp_directory_path() / "yav-bench-road-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp: " + std::string(strerror(errno)));
    dir_ = pattern;
    // Before any thread starts: the serve gate reads this state root, never the user's.
    ::setenv("YAV_HOME", (dir_ / "home").c_str(), 1);
    fs::create_directories(root());
    a_ = start_node("a", dir_ / "a");
    b_ = start_node("b", dir_ / "b");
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
  daemon::BrainClient& client() { return *client_; }
  std::uint64_t conn_id() const { return conn_id_; }
  std::uint64_t take_op_id() { return next_op_id_++; }

  // Serves the next `count` transfers on A, each on the next stream that appears, on a thread of
  // its own; `check` looks at every outcome.
  template <class Check>
  std::thread serve(int count, Check check) {
    return std::thread([this, count, check] {
      for (int i = 0; i < count; ++i) {
        const auto [stream_id, peer] = next_stream();
        check(must(daemon::serve_stream(*server_, stream_id, kEndpoint, peer, 0, root(),
                                        dir_ / "progress-a"),
                   "serve"));
      }
    });
  }

 private:
  // The serving brain has no event for a new stream: it asks for the list until one shows up.
  std::pair<std::uint64_t, std::string> next_stream() {
    const auto deadline = Clock::now() + kStreamLimit;
    while (Clock::now() < deadline) {
      for (const auto& info : must(server_->request_net_streams(), "net-streams")) {
        if (info.stream_id > last_served_) {
          last_served_ = info.stream_id;
          return {info.stream_id, info.remote_id_hex};
        }
      }
    }
    fail("the transfer's stream never appeared at A");
  }

  fs::path dir_;
  BenchNode a_;
  BenchNode b_;
  std::optional<daemon::BrainClient> server_;
  std::optional<daemon::BrainClient> client_;
  std::uint64_t conn_id_ = 0;
  std::uint64_t next_op_id_ = 1;
  std::uint64_t last_served_ = 0;
};

void expect(const daemon::XferOutcome& got, const daemon::XferOutcome& want) {
  if (got != want) {
    fail("served " + daemon::outcome_text(got) + ", expected " + daemon::outcome_text(want));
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

void run_fetch(std::uint64_t size) {
  Road road;
  const auto source = road.root() / "data.bin";
  const auto destination = road.dir() / "fetched" / "data.bin";
  write_file(source, size);
  auto server = road.serve(1, [size](const daemon::XferOutcome& outcome) {
    expect(outcome, daemon::xfer_outcome::Sent{size});
  });
  std::uint64_t got = 0;
  const Timed t = timed([&] {
    got = must(daemon::fetch(road.client(), road.conn_id(), kEndpoint, "data.bin", destination,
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
  auto server = road.serve(1, [size](const daemon::XferOutcome& outcome) {
    expect(outcome, daemon::xfer_outcome::Received{size});
  });
  std::uint64_t got = 0;
  const Timed t = timed([&] {
    got = must(daemon::push(road.client(), road.conn_id(), kEndpoint, source, "in/data.bin",
                            "bench-push", road.take_op_id(), road.dir() / "progress-b"),
               "push");
  });
  server.join();
  if (got != size || !same_files(source, road.root() / "in" / "data.bin")) {
    fail("the pushed file differs");
  }
  print_throughput("push", size, t);
}

void run_latency() {
  Road road;
  const auto source = road.root() / "small.bin";
  const auto destination = road.dir() / "fetched" / "small.bin";
  write_file(source, kLatencyBytes);
  auto server = road.serve(kLatencyWarmups + kLatencyRuns, [](const daemon::XferOutcome& outcome) {
    expect(outcome, daemon::xfer_outcome::Sent{kLatencyBytes});
  });
  std::vector<double> micros;
  for (int i = 0; i < kLatencyWarmups + kLatencyRuns; ++i) {
    const std::string xfer_id = "bench-small-" + std::to_string(i);
    const auto started = Clock::now();
    (void)must(daemon::fetch(road.client(), road.conn_id(), kEndpoint, "small.bin", destination,
                             xfer_id, road.take_op_id(), road.dir() / "progress-b"),
               "fetch");
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (i >= kLatencyWarmups) micros.push_back(took);
  }
  server.join();
  if (!same_files(source, destination)) fail("the fetched file differs");
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  std::printf(
      "xfer_road_latency op=fetch bytes=%llu runs=%zu p50_us=%.0f p90_us=%.0f p99_us=%.0f "
      "max_us=%.0f\n",
      static_cast<unsigned long long>(kLatencyBytes), micros.size(), at(0.5), at(0.9), at(0.99),
      micros.back());
}

// Runs one case in this process. False for a case name it does not know.
bool run_case(const std::string& name) {
  std::thread([] {
    std::this_thread::sleep_for(kCaseLimit);
    fail("the case did not finish within " + std::to_string(kCaseLimit.count()) + " s");
  }).detach();
  const auto colon = name.find(':');
  const std::string op = name.substr(0, colon);
  if (op == "latency" && colon == std::string::npos) {
    run_latency();
    return true;
  }
  if (colon == std::string::npos) return false;
  const std::uint64_t size = std::strtoull(name.c_str() + colon + 1, nullptr, 10);
  if (op == "fetch") {
    run_fetch(size);
  } else if (op == "push") {
    run_push(size);
  } else {
    return false;
  }
  return true;
}

// Runs `name` in a child process of this executable; true when it succeeded.
bool run_child(const std::string& name) {
  std::string self = "/proc/self/exe";
  std::string flag = "--case";
  std::string arg = name;
  char* argv[] = {self.data(), flag.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    std::fprintf(stderr, "bench: cannot start case %s: %s\n", name.c_str(), std::strerror(rc));
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  std::vector<std::string> cases(argv + 1, argv + argc);
  if (cases.empty()) cases = kDefaultCases;
  bool all_ok = true;
  for (const auto& name : cases) {
    std::fflush(stdout);
    if (!run_child(name)) {
      std::fprintf(stderr, "bench: case %s failed\n", name.c_str());
      all_ok = false;
    }
  }
  return all_ok ? 0 : 1;
}
