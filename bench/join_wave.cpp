// One seed holder and N nodes that join its subnet all at once, on loopback: how many get in, how
// many attempts each needed and how long it took them. The holder runs in a child process with a
// state folder of its own, as a separate machine would; the joiners share the parent and one
// state folder. Each joiner behaves as a user with the right code does: reads the code off the
// holder's screen, asks to join, and on any refusal waits (the named seconds, or about one second)
// and asks again, up to a cap on attempts and on time. No clock service is asked: the ceremony
// clock is this machine's.
//
//   yav-bench-join-wave [joiners] [max-attempts] [holder-queue] [stale|fresh] [members]
//                                               (100, 40, 64, fresh codes and 0 by default)
//
// holder-queue is how many connection attempts the holder's endpoint keeps unanswered before it
// refuses more. "stale" has every joiner's first attempt use the code of the step before, as a
// user does who read the code just before it changed: that attempt fails its confirmation and the
// join's own retry against the previous step is what can let it in.
//
// members > 0 starts the holder with that many members already in the subnet, so that the wave
// fills the roster up to what one Seed can carry. Each joiner then runs the ceremony alone, keeping
// the roster it is handed, and stops once told the subnet takes no more members. What a correct
// holder shows: the rosters handed out form a chain, each one the one before and the member
// recorded in between (no "chain break": no joiner was handed a roster missing a member recorded
// before its ceremony began), and the holder's own roster still fits one Seed.
//
// Prints one machine-readable line with the figures, then what the failed attempts were told,
// one line per reply class and first words; with members, a second line on the rosters.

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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.hpp"
#include "pairing/initiator.hpp"
#include "pairing/joiner.hpp"
#include "pairing/responder_host.hpp"
#include "pairing/totp.hpp"
#include "pairing/wire.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint_addr.hpp"
#include "quic/runtime.hpp"
#include "quic/task_set.hpp"
#include "store/perch.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

using namespace yav;
using namespace std::chrono_literals;

namespace {

constexpr pairing::TotpSeed kSeed{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};
constexpr std::uint64_t kEpoch = 1;
constexpr auto kGiveUpAfter = 240s;
constexpr std::string_view kFull = "the subnet's roster (";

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

quic::Task<bool> serve_one(quic::Incoming incoming, proto::PublicKey own,
                           std::shared_ptr<pairing::PairingGate> gate,
                           std::shared_ptr<pairing::LineCap> lines) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return false;
  co_await pairing::serve_pair_responder(std::move(*conn), own, std::move(gate), std::move(lines));
  co_return true;
}

// The holder's accept loop as the net host runs it for pairing connections, until its endpoint
// closes; then it waits for every responder, so that every joiner it took is recorded.
quic::Task<void> hold(quic::Endpoint holder) {
  auto gate = std::make_shared<pairing::PairingGate>();
  auto lines = pairing::make_stranger_lines();
  const proto::PublicKey own = net::endpoint_public_key(holder);
  quic::TaskSet<bool> serving(co_await asio::this_coro::executor);
  for (;;) {
    auto incoming = co_await net::accept_incoming(holder);
    if (!incoming) break;
    serving.spawn(serve_one(std::move(*incoming), own, gate, lines));
  }
  while (co_await serving.next()) {
  }
}

// What a joiner of the members case introduces itself with: a machine's name and a machine id of
// 64 hex digits, as real machines send.
pairing::Intro machine_intro(const std::string& name, unsigned seed) {
  std::mt19937 rng(seed);
  std::string id;
  for (int i = 0; i < 64; ++i) id += "0123456789abcdef"[rng() % 16];
  return pairing::Intro{name, id};
}

// A member as a holder records a joiner that introduced itself: its key, its Intro, the one
// address it came from.
store::RosterEntry member_like_a_joiner(int i) {
  quic::EndpointAddr addr{
      .node_id = proto::public_key_bytes(proto::public_key(proto::generate_identity()))};
  addr.add_direct(quic::SocketAddr::v4_loopback(static_cast<std::uint16_t>(40000 + i)));
  pairing::Intro intro = machine_intro("member-" + std::to_string(i), 100000 + i);
  return store::RosterEntry{quic::node_id_hex(addr.node_id),
                            "lab",
                            intro.label,
                            intro.machine_id,
                            quic::endpoint_addr_to_json(addr),
                            "1700000000",
                            0};
}

// Child: binds, saves the subnet (with `members` members), tells the parent its address on
// `out`, serves until `in` ends, and exits once every responder is done.
[[noreturn]] void run_holder(int out, int in, const std::filesystem::path& home, std::size_t queue,
                             int members) {
  ::setenv("YAV_HOME", home.c_str(), 1);
  quic::Runtime rt{2, "yav-wave-holder"};
  store::SubnetStore subnets;
  (void)store::add_subnet(subnets, "lab", kSeed, kEpoch);
  if (!store::save_subnets(subnets)) std::exit(1);
  store::RosterStore roster;
  for (int i = 0; i < members; ++i) (void)store::upsert_member(roster, member_like_a_joiner(i));
  if (members > 0 && !store::save_roster(roster)) std::exit(1);
  quic::Endpoint holder = bind_loopback(rt, queue);
  const std::string addr = quic::endpoint_addr_to_json(net::endpoint_addr(holder)).dump() + "\n";
  (void)!::write(out, addr.data(), addr.size());
  ::close(out);
  std::thread until_told([&holder, in] {
    char byte;
    while (::read(in, &byte, 1) > 0) {
    }
    holder.close();
  });
  rt.block_on(hold(holder));
  until_told.join();
  std::_Exit(0);
}

struct Joiner {
  bool joined = false;
  bool full = false;  // told the subnet takes no more members
  int attempts = 0;
  double seconds = 0;            // from the wave's start to the join, or to giving up
  std::set<std::string> handed;  // the members of the roster it was handed, with a ceremony alone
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

// One attempt of a joiner that keeps what it is handed: the ceremony alone, into stores of its
// own, with nothing saved.
quic::Task<pairing::PairJoinOutcome> ceremony_alone(quic::Endpoint endpoint,
                                                    quic::EndpointAddr holder, std::string code,
                                                    pairing::Intro intro,
                                                    std::set<std::string>& handed) {
  auto conn = co_await pairing::dial_pair_responder(endpoint, holder, "lab");
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const pairing::JoinClaim claim{"lab", std::move(code), pairing::ceremony_clock(), 0,
                                 std::move(intro)};
  store::SubnetStore subnets;
  store::RosterStore roster;
  auto run = co_await quic::with_timeout(
      pairing::run_pairing_initiator(*conn, net::endpoint_public_key(endpoint), claim, subnets,
                                     roster),
      std::chrono::seconds(60));
  if (!run)
    co_return std::unexpected(
        pairing::PairJoinError{pairing::PairJoinError::Other{"ceremony exceeded 60s"}});
  if (!*run) co_return std::unexpected(pairing::join_error_from(run->error()));
  for (const auto& member : roster.members) handed.insert(member.pubkey_hex);
  co_return "joined subnet 'lab'";
}

quic::Task<Joiner> join_as_a_user(quic::Endpoint endpoint, quic::EndpointAddr holder,
                                  std::chrono::steady_clock::time_point start, int max_attempts,
                                  bool stale, bool alone, unsigned seed,
                                  std::shared_ptr<Tally> tally) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> reaction_ms(500, 1500);
  Joiner out;
  while (out.attempts < max_attempts && std::chrono::steady_clock::now() - start < kGiveUpAfter) {
    ++out.attempts;
    const std::uint64_t step = pairing::totp_step(pairing::ceremony_clock());
    const std::string code =
        pairing::pairing_code(kSeed, stale && out.attempts == 1 ? step - 1 : step);
    // Not one conditional expression with two awaits: g++ 12 destroys its temporaries twice.
    pairing::PairJoinOutcome outcome;
    if (alone) {
      outcome = co_await ceremony_alone(endpoint, holder, code,
                                        machine_intro("wave-joiner-" + std::to_string(seed), seed),
                                        out.handed);
    } else {
      outcome = co_await pairing::run_join_ceremony(endpoint, "lab", code, holder);
    }
    if (outcome) {
      out.joined = true;
      break;
    }
    ++tally->told[std::string(outcome.error().reply_class()) + ": " +
                  first_words(outcome.error().display())];
    if (outcome.error().display().starts_with(kFull)) {
      out.full = true;  // asking again changes nothing
      break;
    }
    auto wait = std::chrono::milliseconds(reaction_ms(rng));
    if (auto secs = outcome.error().retry_after_secs()) wait += std::chrono::seconds(*secs);
    co_await quic::sleep_for(wait);
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return out;
}

quic::Task<std::vector<Joiner>> wave(std::vector<quic::Endpoint> joiners, quic::EndpointAddr holder,
                                     int max_attempts, bool stale, bool alone,
                                     std::shared_ptr<Tally> tally) {
  quic::TaskSet<Joiner> tasks(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < joiners.size(); ++i) {
    tasks.spawn(join_as_a_user(joiners[i], holder, start, max_attempts, stale, alone,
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

// What the rosters handed out and the holder's own say, with `members` members at the start.
void print_rosters(const std::vector<Joiner>& ran, int members,
                   const std::filesystem::path& holder_home) {
  std::vector<const std::set<std::string>*> handed;
  int full = 0;
  for (const Joiner& j : ran) {
    if (j.joined) handed.push_back(&j.handed);
    if (j.full) ++full;
  }
  std::sort(handed.begin(), handed.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
  std::set<std::size_t> sizes;
  int breaks = 0;
  for (std::size_t i = 0; i < handed.size(); ++i) {
    sizes.insert(handed[i]->size());
    if (i == 0) continue;
    const auto& before = *handed[i - 1];
    const auto& after = *handed[i];
    if (after.size() != before.size() + 1 ||
        !std::includes(after.begin(), after.end(), before.begin(), before.end())) {
      ++breaks;
    }
  }
  // Read once the holder has ended: every joiner it took is recorded by then.
  const store::RosterStore roster =
      store::load_roster_from(holder_home / "identity" / "roster.json");
  const store::RosterStore section = store::roster_for_subnet(roster, "lab");
  const std::size_t seed_bytes =
      pairing::encode_seed(kSeed, kEpoch, section.members, section.tombstones).size();
  std::printf(
      "join_wave_roster members_at_start=%d joined=%zu told_full=%d holder_members=%zu "
      "holder_seed_bytes=%zu seed_fits=%s room_left=%zd handed_sizes=%zu handed_smallest=%zu "
      "handed_largest=%zu chain_breaks=%d\n",
      members, handed.size(), full, section.members.size(), seed_bytes,
      seed_bytes <= pairing::kMaxFrameLen ? "yes" : "no",
      static_cast<ssize_t>(pairing::kMaxFrameLen) - static_cast<ssize_t>(seed_bytes), sizes.size(),
      handed.empty() ? 0 : handed.front()->size(), handed.empty() ? 0 : handed.back()->size(),
      breaks);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  const int max_attempts = argc > 2 ? std::atoi(argv[2]) : 40;
  const bool stale = argc > 4 && std::string(argv[4]) == "stale";
  const auto queue = static_cast<std::size_t>(argc > 3 ? std::atoi(argv[3]) : 64);
  const int members = argc > 5 ? std::atoi(argv[5]) : 0;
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
    run_holder(addr_pipe[1], hold_pipe[0], folder / "holder", queue, members);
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
  std::vector<Joiner> ran;
  {
    quic::Runtime rt{4, "yav-wave-joiners"};
    std::vector<quic::Endpoint> joiners;
    for (int i = 0; i < count; ++i) joiners.push_back(bind_loopback(rt));
    auto tally = std::make_shared<Tally>();
    ran = rt.block_on(wave(joiners, *holder, max_attempts, stale, members > 0, tally));

    int joined = 0, full = 0, attempts = 0, most = 0;
    std::vector<double> times;
    for (const Joiner& j : ran) {
      attempts += j.attempts;
      most = std::max(most, j.attempts);
      if (j.full) ++full;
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
    // With members, a joiner told the subnet is full got the answer it should.
    status = joined + full == count ? 0 : 2;
  }
  ::close(hold_pipe[1]);
  (void)::waitpid(child, nullptr, 0);
  if (members > 0) print_rosters(ran, members, folder / "holder");
  std::filesystem::remove_all(folder);
  return status;
}
