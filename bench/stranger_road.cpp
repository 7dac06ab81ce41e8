// A real push to a node while strangers push to it for ever: what share of the road the real one
// keeps. Every node lives in this process, on loopback, with the whole road of a transfer (brains,
// brokers, net hosts, QUIC, the serving brains writing the files into the node's root, and the
// node's spill in its state root). Each pusher reaches the node through a UDP lane from an address
// of its own, so the node sees the sources a case names: the real pusher from 127.0.0.1, the
// strangers from 127.0.<network>.<host>, and every pusher pays the same hop.
//
// Cases:
//   alone                  the real push, with nobody else on the node
//   strangers:<keys>:<nets>  the same push while <keys> strangers, each a node with a fresh key,
//                          spread over <nets> /24 networks, push 1 GiB files to the node one
//                          after another; timed once every stranger's push is in full flow
//   nospill:<case>         <case> with nodes that keep no spill
// Each case runs in a child process of its own and prints one line:
//
//   stranger_road case=strangers:4:4 bytes=300000000 seconds=3.1 mb_per_s=96.8
//   strangers_mb_per_s=310.2 a_chunks_peak_mb=32.0 a_spill_peak_mb=1024.0
//
// (on one line): the real push's time and rate, what the strangers moved meanwhile, and the
// node's chunk memory and spill at their peaks. Every case runs three times (`--runs N` sets
// another count), the cases taking turns; then each case's median run is printed, with the spread
// of its times, and for every strangers case one "stranger_road_ratio" line: its time over the case
// alone, beside the fair share (strangers + 1).
// `--bytes N` sets the real push's size (300 MB by default). Files live under the system's
// temporary folder (TMPDIR), which also holds the nodes' state root.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/signals.hpp"
#include "bench/bench_node.hpp"
#include "bench/udp_lanes.hpp"
#include "nethost/stream_spill.hpp"
#include "xfer/xfer.hpp"
#include "xfer/xfer_serve.hpp"

extern char** environ;

namespace yav::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndpoint = "tavo";
constexpr std::string_view kNoSpill = "nospill:";
constexpr std::uint64_t kDefaultRealBytes = 300'000'000;
constexpr std::uint64_t kStrangerBytes = 1ull << 30;
// A stranger's push is in full flow once the node holds this many chunks of it.
constexpr std::uint64_t kFlowingChunks = 1024;
constexpr std::uint64_t kChunkBytes = 64 * 1024;
constexpr std::chrono::seconds kCaseLimit{300};
constexpr std::chrono::seconds kWaitLimit{60};
constexpr int kDefaultRuns = 3;

// Bytes that neither repeat nor compress.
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

quic::SocketAddr v4_of(const base::Json& addr) {
  auto parsed = quic::endpoint_addr_from_json(addr);
  if (!parsed) fail("node address: " + parsed.error());
  for (const auto& at : parsed->direct_addresses) {
    if (!at.v6) return at;
  }
  fail("the node has no IPv4 address");
}

// `addr` with its direct addresses replaced by `through`.
base::Json through_lane(const base::Json& addr, const quic::SocketAddr& through) {
  auto parsed = quic::endpoint_addr_from_json(addr);
  if (!parsed) fail("node address: " + parsed.error());
  parsed->direct_addresses.clear();
  parsed->add_direct(through);
  return quic::endpoint_addr_to_json(*parsed);
}

// The node that is pushed to: every stream that appears is served by a brain of its own, on a
// thread of its own, into the node's root.
class Target {
 public:
  explicit Target(const fs::path& dir) : dir_(dir) {
    fs::create_directories(root());
    node_ = start_node("a", dir_);
    lister_.emplace(connect_brain(node_));
    std::thread([this] { dispatch(); }).detach();
  }

  const BenchNode& node() const { return node_; }
  fs::path root() const { return dir_ / "root"; }

  // The node's streams, as its brains list them.
  std::vector<wire::NetStreamInfo> streams() {
    std::lock_guard lock(mutex_);
    return listed_;
  }

 private:
  void dispatch() {
    std::uint64_t last = 0;
    for (;;) {
      auto listed = must(lister_->request_net_streams(), "net-streams");
      {
        std::lock_guard lock(mutex_);
        listed_ = listed;
      }
      for (const auto& info : listed) {
        if (info.stream_id <= last) continue;
        last = info.stream_id;
        std::thread([this, info] {
          auto brain = connect_brain(node_);
          (void)must(
              xfer::serve_stream(brain, info.stream_id, kEndpoint, info.remote_id_hex, 0, root(),
                                 dir_ / ("progress-" + std::to_string(info.stream_id))),
              "serve");
        }).detach();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  fs::path dir_;
  BenchNode node_;
  std::optional<xfer::BrainClient> lister_;
  std::mutex mutex_;
  std::vector<wire::NetStreamInfo> listed_;
};

// A node that pushes to the target through a lane.
class Pusher {
 public:
  Pusher(const std::string& name, const fs::path& dir, const base::Json& target_addr,
         const quic::SocketAddr& lane)
      : dir_(dir / name) {
    fs::create_directories(dir_);
    node_ = start_node(name, dir_);
    brain_.emplace(connect_brain(node_));
    id_hex_ = *must(brain_->request_net_status(), name + " status").node_id_hex;
    conn_id_ = must(brain_->request_net_dial(through_lane(target_addr, lane), next_op_id_++),
                    name + " dial")
                   .conn_id;
  }

  const std::string& id_hex() const { return id_hex_; }

  std::uint64_t push(const fs::path& source, const std::string& remote_path) {
    const std::string xfer_id = "bench-" + remote_path + "-" + std::to_string(next_op_id_);
    return must(xfer::push(*brain_, conn_id_, kEndpoint, source, remote_path, xfer_id,
                           next_op_id_++, dir_ / "progress"),
                "push " + remote_path);
  }

 private:
  fs::path dir_;
  BenchNode node_;
  std::optional<xfer::BrainClient> brain_;
  std::string id_hex_;
  std::uint64_t conn_id_ = 0;
  std::uint64_t next_op_id_ = 1;
};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1u << 20); }

// Waits until `done` holds, or fails the case after the wait limit.
template <class Done>
void wait_until(Done done, const std::string& what) {
  const auto deadline = Clock::now() + kWaitLimit;
  while (!done()) {
    if (Clock::now() > deadline) fail("waited too long for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Chunks the target holds of the streams of the peers in `ids`, summed over the streams' next seqs.
std::uint64_t chunks_of(const std::vector<wire::NetStreamInfo>& streams,
                        const std::vector<std::string>& ids) {
  std::uint64_t chunks = 0;
  for (const auto& info : streams) {
    if (std::find(ids.begin(), ids.end(), info.remote_id_hex) != ids.end()) {
      chunks += info.next_seq;
    }
  }
  return chunks;
}

[[noreturn]] void run_case(const std::string& name, const fs::path& files, const fs::path& dir,
                           std::uint64_t real_bytes) {
  std::string_view what = name;
  if (what.starts_with(kNoSpill)) {
    set_node_spill(false);
    what.remove_prefix(kNoSpill.size());
  }
  int keys = 0;
  int networks = 1;
  if (what != "alone") {
    if (std::sscanf(std::string(what).c_str(), "strangers:%d:%d", &keys, &networks) != 2 ||
        keys <= 0 || networks <= 0 || networks > 200 || keys > 200) {
      fail("unknown case " + name);
    }
  }
  // Before any thread starts: the nodes read this state root, never the user's.
  ::setenv("YAV_HOME", (dir / "home").c_str(), 1);
  Target target(dir / "a");
  std::vector<std::string> sources{"127.0.0.1"};
  for (int i = 0; i < keys; ++i) {
    sources.push_back("127.0." + std::to_string(1 + i % networks) + "." +
                      std::to_string(1 + i / networks));
  }
  UdpLanes lanes(v4_of(target.node().addr), sources);
  Pusher real("real", dir, target.node().addr, lanes.front(0));
  std::vector<std::unique_ptr<Pusher>> strangers;
  std::vector<std::string> stranger_ids;
  for (int i = 0; i < keys; ++i) {
    strangers.push_back(std::make_unique<Pusher>("s" + std::to_string(i), dir, target.node().addr,
                                                 lanes.front(i + 1)));
    stranger_ids.push_back(strangers.back()->id_hex());
  }
  for (int i = 0; i < keys; ++i) {
    std::thread([&stranger = *strangers[i], &files, i] {
      for (;;) stranger.push(files / "stranger.bin", "strangers/s" + std::to_string(i) + ".bin");
    }).detach();
  }
  // Timed once the node holds a good part of every stranger's push.
  wait_until(
      [&] {
        const auto streams = target.streams();
        return std::all_of(stranger_ids.begin(), stranger_ids.end(), [&](const std::string& id) {
          return chunks_of(streams, {id}) >= kFlowingChunks;
        });
      },
      "the strangers' pushes to flow");

  std::atomic<bool> done = false;
  double chunks_peak = 0;
  double spill_peak = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      chunks_peak = std::max(
          chunks_peak, mib(target.node().memory->pool().blocks_made() * nethost::kChunkBlockBytes));
      if (const auto* spill = target.node().memory->spill()) {
        spill_peak = std::max(spill_peak, mib(spill->slots_used() * nethost::kChunkBlockBytes));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::uint64_t stranger_chunks_before = chunks_of(target.streams(), stranger_ids);
  const auto started = Clock::now();
  const std::uint64_t got = real.push(files / "real.bin", "real.bin");
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t stranger_chunks =
      chunks_of(target.streams(), stranger_ids) - stranger_chunks_before;
  done = true;
  sampler.join();
  if (got != real_bytes) fail("the real push moved " + std::to_string(got) + " bytes");
  if (fs::file_size(target.root() / "real.bin") != real_bytes) fail("the real file differs");
  std::printf(
      "stranger_road case=%s bytes=%llu seconds=%.3f mb_per_s=%.1f strangers_mb_per_s=%.1f "
      "a_chunks_peak_mb=%.1f a_spill_peak_mb=%.1f\n",
      name.c_str(), static_cast<unsigned long long>(real_bytes), seconds,
      real_bytes / seconds / 1e6,
      static_cast<double>(stranger_chunks * kChunkBytes) / seconds / 1e6, chunks_peak, spill_peak);
  // The nodes, lanes and pushers stay as they are: brokers and net hosts live until the process
  // ends, and the strangers are still pushing.
  std::fflush(stdout);
  std::_Exit(0);
}

// Runs `name` in a child process of this executable; the line it printed, or none when it failed.
std::optional<std::string> run_child(const std::string& name, const fs::path& files,
                                     std::uint64_t real_bytes) {
  std::string pattern = (fs::temp_directory_path() / "yav-bench-strangers-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp: " + std::string(strerror(errno)));
  const fs::path dir = pattern;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag = "--case";
  std::string arg = name;
  std::string files_text = files.string();
  std::string dir_text = dir.string();
  std::string bytes_text = std::to_string(real_bytes);
  char* argv[] = {self.data(),     flag.data(),       arg.data(), files_text.data(),
                  dir_text.data(), bytes_text.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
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
  int status = 0;
  if (rc == 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

double field(const std::string& line, std::string_view key) {
  const auto at = line.find(" " + std::string(key) + "=");
  if (at == std::string::npos) fail("no " + std::string(key) + " in: " + line);
  return std::strtod(line.c_str() + at + key.size() + 2, nullptr);
}

}  // namespace
}  // namespace yav::bench

int main(int argc, char** argv) {
  using namespace yav::bench;
  namespace fs = std::filesystem;
  if (argc == 6 && std::string_view(argv[1]) == "--case") {
    yav::base::ignore_sigpipe();
    std::thread([] {
      std::this_thread::sleep_for(kCaseLimit);
      fail("the case did not finish within " + std::to_string(kCaseLimit.count()) + " s");
    }).detach();
    run_case(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
  }
  std::vector<std::string> cases;
  int runs = kDefaultRuns;
  std::uint64_t real_bytes = kDefaultRealBytes;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--bytes" && i + 1 < argc) {
      real_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "bench: unknown flag %s\n", argv[i]);
      return 2;
    } else {
      cases.emplace_back(arg);
    }
  }
  if (real_bytes == 0) fail("--bytes wants a size");
  if (cases.empty()) cases = {"alone", "strangers:4:4", "strangers:4:1"};
  std::string pattern = (fs::temp_directory_path() / "yav-bench-files-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp: " + std::string(strerror(errno)));
  const fs::path files = pattern;
  write_file(files / "real.bin", real_bytes);
  write_file(files / "stranger.bin", kStrangerBytes);
  std::map<std::string, std::vector<std::string>> lines;
  bool all_ok = true;
  for (int round = 0; round < runs; ++round) {
    for (const auto& name : cases) {
      if (auto line = run_child(name, files, real_bytes)) {
        lines[name].push_back(std::move(*line));
      } else {
        std::fprintf(stderr, "bench: case %s failed\n", name.c_str());
        all_ok = false;
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(files, ignored);
  std::map<std::string, std::string> medians;
  for (const auto& name : cases) {
    auto& runs_of = lines[name];
    if (runs_of.empty()) continue;
    std::sort(runs_of.begin(), runs_of.end(), [](const auto& a, const auto& b) {
      return field(a, "seconds") < field(b, "seconds");
    });
    const std::string& median = runs_of[runs_of.size() / 2];
    std::printf("%s runs=%zu seconds_min=%g seconds_max=%g\n", median.c_str(), runs_of.size(),
                field(runs_of.front(), "seconds"), field(runs_of.back(), "seconds"));
    medians[name] = median;
  }
  // Each strangers case over the case alone with the same spill.
  for (const auto& [name, line] : medians) {
    const bool nospill = name.starts_with(kNoSpill);
    const std::string what = nospill ? name.substr(kNoSpill.size()) : name;
    const auto alone = medians.find(nospill ? std::string(kNoSpill) + "alone" : "alone");
    int keys = 0;
    int networks = 0;
    if (alone == medians.end() ||
        std::sscanf(what.c_str(), "strangers:%d:%d", &keys, &networks) != 2) {
      continue;
    }
    std::printf("stranger_road_ratio case=%s over_alone=%.2f fair_share=%d\n", name.c_str(),
                field(line, "seconds") / field(alone->second, "seconds"), keys + 1);
  }
  return all_ok ? 0 : 1;
}
