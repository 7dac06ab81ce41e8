// One seed holder and N nodes that join its subnet all at once, on loopback: how many get in, how
// many attempts each needed and how long it took them. The holder runs in a child process with a
// state folder of its own, as a separate machine would; the joiners share the parent and one
// state folder. Each joiner behaves as a user with the right code does: reads the code off the
// holder's screen, asks to join, and on any refusal waits (the named seconds, or about one second)
// and asks again, up to a cap on attempts and on time. No clock service is asked: the ceremony
// clock is this machine's.
//
//   yav-bench-join-wave [joiners] [max-attempts] [holder-queue] [stale]
//                                               (100, 40, 64 and fresh codes by default)
//
// holder-queue is how many connection attempts the holder's endpoint keeps unanswered before it
// refuses more. "stale" has every joiner's first attempt use the code of the step before, as a
// user does who read the code just before it changed: that attempt fails its confirmation and the
// join's own retry against the previous step is what can let it in.
//
// Prints one machine-readable line with the figures, then what the failed attempts were told,
// one line per reply class and first words.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "pairing/joiner.hpp"
#include "pairing/responder_host.hpp"
#include "pairing/totp.hpp"
#include "pairing/wire.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint_addr.hpp"
#include "quic/runtime.hpp"
#include "quic/task_set.hpp"
#include "store/subnet.hpp"

using namespace yav;
using namespace std::chrono_literals;

namespace {

constexpr pairing::TotpSeed kSeed{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};
constexpr auto kGiveUpAfter = 240s;

quic::Endpoint bind_loopback(quic::Runtime& rt, std::size_t queue = 64) {
  quic::EndpointConfig config;
  config.secret_key = proto::secret_key_bytes(proto::generate_identity());
  config.alpns = {std::string(pairing::kPairAlpn)};
  config.bind = {.mode = net::BindMode::Loopback};
  config.relay = {.kind = net::RelayChoice::Kind::Disabled};
  config.transport = net::transport_config();
  config.max_pending_incoming = queue;
  auto bound = quic::Endpoint::bind(rt.executor(), std::move(config));
  if (!bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().c_str());
    std::exit(1);
  }
  return std::move(*bound);
}

quic::Task<void> serve_one(quic::Incoming incoming, proto::PublicKey own,
                           std::shared_ptr<pairing::PairingGate> gate,
                           std::shared_ptr<pairing::LineCap> lines) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  co_await pairing::serve_pair_responder(std::move(*conn), own, std::move(gate), std::move(lines));
}

// The holder's accept loop as the net host runs it for pairing connections.
quic::Task<void> hold(quic::Endpoint holder) {
  auto gate = std::make_shared<pairing::PairingGate>();
  auto lines = pairing::make_stranger_lines();
  const proto::PublicKey own = net::endpoint_public_key(holder);
  const quic::Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await net::accept_incoming(holder);
    if (!incoming) co_return;
    quic::spawn_task(ex, serve_one(std::move(*incoming), own, gate, lines));
  }
}

// Child: binds, saves the subnet, tells the parent its address on `out`, serves until `in` ends.
[[noreturn]] void run_holder(int out, int in, const std::filesystem::path& home,
                             std::size_t queue) {
  ::setenv("YAV_HOME", home.c_str(), 1);
  quic::Runtime rt{2, "yav-wave-holder"};
  store::SubnetStore subnets;
  (void)store::add_subnet(subnets, "lab", kSeed, 1);
  if (!store::save_subnets(subnets)) std::exit(1);
  quic::Endpoint holder = bind_loopback(rt, queue);
  const std::string addr = quic::endpoint_addr_to_json(net::endpoint_addr(holder)).dump() + "\n";
  (void)!::write(out, addr.data(), addr.size());
  ::close(out);
  rt.spawn(hold(holder));
  char byte;
  while (::read(in, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

struct Joiner {
  bool joined = false;
  int attempts = 0;
  double seconds = 0;  // from the wave's start to the join, or to giving up
};

struct Tally {
  std::map<std::string, int> told;  // reply class and the detail's first words
};

std::string first_words(const std::string& detail) {
  // Addresses, ports and seconds differ between attempts; the words around them do not.
  std::string out;
  for (char c : detail) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (out.empty() || out.back() != '#') {
      out += '#';
    }
  }
  return out.substr(0, 110);
}

quic::Task<Joiner> join_as_a_user(quic::Endpoint endpoint, quic::EndpointAddr holder,
                                  std::chrono::steady_clock::time_point start, int max_attempts,
                                  bool stale, unsigned seed, std::shared_ptr<Tally> tally) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> reaction_ms(500, 1500);
  Joiner out;
  while (out.attempts < max_attempts && std::chrono::steady_clock::now() - start < kGiveUpAfter) {
    ++out.attempts;
    const std::uint64_t step = pairing::totp_step(pairing::ceremony_clock());
    const std::string code =
        pairing::pairing_code(kSeed, stale && out.attempts == 1 ? step - 1 : step);
    auto outcome = co_await pairing::run_join_ceremony(endpoint, "lab", code, holder);
    if (outcome) {
      out.joined = true;
      break;
    }
    ++tally->told[std::string(outcome.error().reply_class()) + ": " +
                  first_words(outcome.error().display())];
    auto wait = std::chrono::milliseconds(reaction_ms(rng));
    if (auto secs = outcome.error().retry_after_secs()) wait += std::chrono::seconds(*secs);
    co_await quic::sleep_for(wait);
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return out;
}

quic::Task<std::vector<Joiner>> wave(std::vector<quic::Endpoint> joiners, quic::EndpointAddr holder,
                                     int max_attempts, bool stale, std::shared_ptr<Tally> tally) {
  quic::TaskSet<Joiner> tasks(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < joiners.size(); ++i) {
    tasks.spawn(join_as_a_user(joiners[i], holder, start, max_attempts, stale,
                               static_cast<unsigned>(i + 1), tally));
  }
  std::vector<Joiner> out;
  while (auto next = co_await tasks.next()) {
    if (*next) out.push_back(**next);
  }
  co_return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  const int max_attempts = argc > 2 ? std::atoi(argv[2]) : 40;
  const bool stale = argc > 4 && std::string(argv[4]) == "stale";
  const auto queue = static_cast<std::size_t>(argc > 3 ? std::atoi(argv[3]) : 64);
  char folder_template[] = "/tmp/yav-join-wave-XXXXXX";
  if (!::mkdtemp(folder_template)) return 1;
  const std::filesystem::path folder = folder_template;
  // Before any thread: both processes read these as they start.
  ::setenv("YAV_NTP_SERVER", "off", 1);
  ::unsetenv("COMPUTERNAME");

  int addr_pipe[2], hold_pipe[2];
  if (::pipe(addr_pipe) != 0 || ::pipe(hold_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(addr_pipe[0]);
    ::close(hold_pipe[1]);
    run_holder(addr_pipe[1], hold_pipe[0], folder / "holder", queue);
  }
  ::close(addr_pipe[1]);
  ::close(hold_pipe[0]);
  ::setenv("YAV_HOME", (folder / "joiners").c_str(), 1);

  std::string line;
  char c;
  while (::read(addr_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  auto holder = quic::endpoint_addr_from_json(nlohmann::json::parse(line, nullptr, false));
  if (!holder) {
    std::fprintf(stderr, "holder address: %s\n", holder.error().c_str());
    return 1;
  }

  int status = 0;
  {
    quic::Runtime rt{4, "yav-wave-joiners"};
    std::vector<quic::Endpoint> joiners;
    for (int i = 0; i < count; ++i) joiners.push_back(bind_loopback(rt));
    auto tally = std::make_shared<Tally>();
    const std::vector<Joiner> ran = rt.block_on(wave(joiners, *holder, max_attempts, stale, tally));

    int joined = 0, attempts = 0, most = 0;
    std::vector<double> times;
    for (const Joiner& j : ran) {
      attempts += j.attempts;
      most = std::max(most, j.attempts);
      if (j.joined) {
        ++joined;
        times.push_back(j.seconds);
      }
    }
    std::printf(
        "join_wave joiners=%d holder_queue=%zu first_code=%s joined=%d attempts_per_joiner=%.2f "
        "most_attempts=%d "
        "join_s_p50=%.2f join_s_p99=%.2f\n",
        count, queue, stale ? "stale" : "fresh", joined,
        ran.empty() ? 0.0 : static_cast<double>(attempts) / ran.size(), most,
        percentile(times, 0.5), percentile(times, 0.99));
    for (const auto& [told, n] : tally->told) std::printf("  told %4d: %s\n", n, told.c_str());
    status = joined == count ? 0 : 2;
  }
  ::close(hold_pipe[1]);
  (void)::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(folder);
  return status;
}
