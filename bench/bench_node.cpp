/*
 * Runs complete nodes inside the benchmark process and reads that process's CPU, switch and memory
 * figures from the system. start_node starts a net host, hands it to a broker and leaves a
 * detached thread accepting connections, after which connect_brain can reach the node by its
 * socket name. The spill switch is read while a node is being started, so it must be set before
 * start_node and leaves running nodes as they are.
 */
#include "bench/bench_node.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "broker/broker.hpp"
#include "nethost/net_shared.hpp"
#include "nethost/quic_net_host.hpp"

namespace yav::bench {

void fail(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::fflush(stderr);
  // Ends the process without running destructors or exit handlers, which the detached accept
  // threads could otherwise still be using; stderr is flushed first for that reason.
  std::_Exit(1);
}

namespace {
bool node_spill = true;
}  // namespace

void set_node_spill(bool on) { node_spill = on; }

BenchNode start_node(const std::string& name, const std::filesystem::path& folder,
                     std::optional<std::chrono::milliseconds> linger) {
  nethost::NetHostConfig config{
      .relay = {.kind = net::RelayChoice::Kind::Disabled},
      .identity = proto::generate_identity(),
      .bind = {.mode = net::BindMode::Loopback},
      .no_mdns = true,
  };
  if (linger) config.streams.finished_linger = *linger;
  if (!node_spill) config.streams.spill_budget_bytes = 0;
  auto host = nethost::start_net_host(std::move(config));
  if (!host) fail("net host: " + host.error().text);
  // The address and stream memory are taken here because the host is moved into the broker just
  // below. The process id keeps socket names of parallel runs apart.
  BenchNode node{"yav-bench-" + std::to_string(::getpid()) + "-" + name, (*host)->own_addr(),
                 (*host)->shared().memory};
  auto broker = broker::Broker::bind(node.socket, folder / "effects.log", std::move(*host));
  if (!broker) fail("broker: " + broker.error().text);
  // The thread holds its own copy of the broker handle, since `broker` is gone once this function
  // returns.
  std::thread([b = *broker] { (void)broker::Broker::accept_loop(b); }).detach();
  return node;
}

xfer::BrainClient connect_brain(const BenchNode& node) {
  return must(xfer::brain_connect(node.socket, 0), "connect " + node.socket);
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Joins whole seconds and microseconds: 1 s and 500000 µs give 1.5.
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

std::uint64_t context_switches() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<std::uint64_t>(ru.ru_nvcsw) + static_cast<std::uint64_t>(ru.ru_nivcsw);
}

std::uint64_t rss_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  // statm counts pages, so 300 resident pages of 4096 bytes give 1228800. A result of 0 means the
  // figure could not be read.
  return got == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

std::uint64_t peak_rss_bytes() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;  // Linux counts kilobytes
}

}  // namespace yav::bench
