// Two daemon instances in two processes, each with its own state root and socket, pairing over
// loopback: a brain of node B sends "pair-join" for subnets that node A holds.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "base/unique_fd.hpp"
#include "broker/tests/broker_support.hpp"
#include "net/endpoint.hpp"
#include "pairing/meet.hpp"
#include "pairing/ntp.hpp"
#include "pairing/totp.hpp"
#include "pairing/wire_io.hpp"
#include "proto/identity.hpp"
#include "quic/runtime.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace yav::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using broker::testing::TestBrain;

// Limits one wait for a matching line, however many other lines arrive meanwhile.
constexpr auto kLineBound = 30s;

// One pair_node process; killed when the test lets go of it.
class NodeProcess {
 public:
  // Spawns the node with its standard streams on pipes, then blocks until it prints its address. A
  // failure does not throw; it leaves started() false, which the test must check before using the
  // node.
  NodeProcess(const fs::path& home, const fs::path& lookup, const std::string& label)
      : home_(home), socket_(broker::testing::unique_socket_name() + "-" + label) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    // The parent keeps the write end of the node's standard input open without writing to it,
    // because the node exits when that input ends.
    in_.reset(in[1]);
    out_.reset(out[0]);
    err_.reset(err[0]);
    base::UniqueFd in_read(in[0]), out_write(out[1]), err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Duplicating onto 0, 1 and 2 yields descriptors that survive the exec, while the originals
    // are close-on-exec. The node therefore inherits no other pipe end.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // This is the node's whole environment; nothing is inherited from the test process, so local
    // settings cannot change the outcome.
    const std::vector<std::string> env{"YAV_HOME=" + home.string(),
                                       "YAV_LOOKUP_DIR=" + lookup.string(), "YAV_NTP_SERVER=off",
                                       "COMPUTERNAME=" + label};
    std::vector<std::string> argv{PAIR_NODE, socket_};
    // These hold bare pointers into the strings of `argv` and `env`, which must stay alive and
    // unchanged until posix_spawn returns. Both lists need the closing null pointer.
    std::vector<char*> args, vars;
    for (auto& a : argv) args.push_back(a.data());
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The node prints this line only once its broker is listening, so a parsed address also means
    // that a brain can connect to the socket.
    if (auto line = next_line(out_, out_buffer_, [](const std::string&) { return true; })) {
      auto parsed = base::parse_json_text(*line);
      if (parsed) addr_ = std::move(*parsed).take_value();
    }
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal. The
    // waitpid after it reaps the child, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0 && addr_.is_object(); }
  const Json& addr() const { return addr_; }
  std::string id() const { return addr_.at("node_id").get<std::string>(); }
  const std::string& socket() const { return socket_; }
  fs::path identity() const { return home_ / "identity"; }

  // Waits for a line on the node's standard error that contains `needle`.
  bool saw(const std::string& needle) {
    // Reading uses up lines: the match and everything before it are gone afterwards. Calls must
    // therefore follow the order in which the node prints, and asking twice for the same text
    // requires two separate lines.
    return next_line(
               err_, err_buffer_,
               [&](const std::string& line) { return line.find(needle) != std::string::npos; })
        .has_value();
  }

 private:
  // Returns the first complete line that `match` accepts and drops those it rejects. Lines after
  // the match stay in `buffer` for the next call. Gives nothing at the deadline, at end of file or
  // on a read error.
  template <class Match>
  static std::optional<std::string> next_line(base::UniqueFd& fd, std::string& buffer,
                                              Match match) {
    const auto deadline = std::chrono::steady_clock::now() + kLineBound;
    for (;;) {
      // Buffered lines are tried before any waiting, since one read may bring several. With
      // "x\ny\nz" buffered and a match on "y", the call drops "x", returns "y" and leaves the
      // unfinished "z" to be completed later.
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (match(line)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fd.valid()) return std::nullopt;
      pollfd p{fd.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline check decides
      // whether to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  fs::path home_;
  std::string socket_;
  pid_t pid_ = -1;
  base::UniqueFd in_, out_, err_;
  std::string out_buffer_, err_buffer_;
  Json addr_;
};

// Fills a seed with a fixed pattern, wrapping at 256: base 1 gives 1, 4, 7 and so on. Different
// bases give the subnets different seeds.
pairing::TotpSeed seed_of(std::uint8_t base) {
  pairing::TotpSeed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(base + 3 * i);
  return seed;
}

// Computed when it is needed, because the code changes with the time step.
std::string current_code(const pairing::TotpSeed& seed) {
  return pairing::pairing_code(seed, pairing::totp_step(pairing::ceremony_now()));
}

bool holds_member(const store::RosterStore& roster, std::string_view subnet, std::string_view id) {
  for (const auto& m : roster.members)
    if (m.subnet == subnet && m.pubkey_hex == id) return true;
  return false;
}

class PairingEndToEnd : public ::testing::Test {
 protected:
  // Gives A the four subnets and B none, then starts both nodes with separate state roots and one
  // shared lookup folder. The subnet file is written before A is spawned, so A finds it whenever
  // it first looks.
  void SetUp() override {
    root = broker::testing::fresh_dir(broker::testing::test_name());
    store::SubnetStore held;
    for (const auto& [name, seed] : subnets) (void)store::add_subnet(held, name, seed, 9);
    ASSERT_TRUE(store::save_subnets_to(held, root / "a" / "identity" / "subnet.json"));
    a.emplace(root / "a", root / "lookup", "node-a");
    b.emplace(root / "b", root / "lookup", "node-b");
    ASSERT_TRUE(a->started() && b->started());
  }

  Json join(TestBrain& brain, const std::string& subnet, const std::string& code,
            std::optional<Json> responder) {
    Json request{{"subnet", subnet}, {"code", code}};
    // Leaving the field out, rather than sending null, is what makes the joining node search for
    // the responder itself.
    if (responder) request["responder_addr"] = *responder;
    brain.send("pair-join", request);
    return brain.expect("pair-joined");
  }

  // One subnet per scenario, used by index in the test, so a join that succeeds cannot affect the
  // next scenario's result.
  const std::vector<std::pair<std::string, pairing::TotpSeed>> subnets{{"lab", seed_of(1)},
                                                                       {"lab-meet", seed_of(2)},
                                                                       {"lab-wrong", seed_of(3)},
                                                                       {"lab-busy", seed_of(4)}};
  fs::path root;
  // Optional because the nodes can be started only in SetUp, once the folders exist, and a
  // NodeProcess cannot be copied.
  std::optional<NodeProcess> a, b;
};

TEST_F(PairingEndToEnd, JoinsWithAndWithoutAnAddressRefusesWrongCodesAndWaitsOutAStall) {
  TestBrain brain(b->socket());

  // With A's address.
  EXPECT_EQ(join(brain, "lab", current_code(subnets[0].second), a->addr()),
            (Json{{"ok", true}, {"detail", "joined subnet 'lab'"}}));
  // Waits for A to report the joiner before A's files are read below.
  ASSERT_TRUE(a->saw("PAIRED: joiner " + b->id() + " recorded in subnet 'lab'"));
  const store::SubnetRecord* got = nullptr;
  const store::SubnetStore b_subnets = store::load_subnets_from(b->identity() / "subnet.json");
  got = store::find_subnet(b_subnets, "lab");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(store::subnet_seed(*got), subnets[0].second);
  EXPECT_EQ(fs::status(b->identity() / "subnet.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Both sides must hold the full membership, themselves included, while the address store is
  // checked for the other node.
  for (NodeProcess* node : {&*a, &*b}) {
    SCOPED_TRACE(node->socket());
    const store::RosterStore roster = store::load_roster_from(node->identity() / "roster.json");
    EXPECT_TRUE(holds_member(roster, "lab", a->id()));
    EXPECT_TRUE(holds_member(roster, "lab", b->id()));
    const store::PeerAddrStore peers = store::load_peer_addrs(node->identity() / "peer-addrs.json");
    EXPECT_TRUE(peers.addrs.contains(node == &*a ? b->id() : a->id()));
  }

  // Without an address: B finds A through A's meet endpoint and the shared lookup folder.
  EXPECT_EQ(join(brain, "lab-meet", current_code(subnets[1].second), std::nullopt),
            (Json{{"ok", true}, {"detail", "joined subnet 'lab-meet'"}}));
  ASSERT_TRUE(a->saw("PAIRED: joiner " + b->id() + " recorded in subnet 'lab-meet'"));

  // A wrong code fails twice (the second attempt against the previous step).
  const std::string right = current_code(subnets[2].second);
  // Picks a fixed wrong code, switching to "000001" in the rare case that "000000" is the right
  // one.
  const std::string wrong = right == "000000" ? "000001" : "000000";
  const Json refused = join(brain, "lab-wrong", wrong, a->addr());
  EXPECT_EQ(refused.value("class", ""), "wrong-code") << base::dump_compact(refused);
  ASSERT_TRUE(a->saw("PAIRING_ATTEMPT_FAIL: "));
  // Not a repeat of the same check: the call above used up the first failure line, so this one
  // needs the second attempt's line.
  ASSERT_TRUE(a->saw("PAIRING_ATTEMPT_FAIL: "));

  // While another ceremony stalls with A's permit, a join waits its turn: the stall is dropped
  // at its joiner-frame bound (1 s, since the join waits), and the join goes through.
  quic::Runtime rt{1, "yav-pair-hold"};
  const proto::Identity holder_id = proto::generate_identity();
  auto endpoint =
      rt.block_on(net::bind_endpoint(holder_id, {.kind = net::RelayChoice::Kind::Disabled}, true,
                                     std::vector<std::string>{std::string(pairing::kPairAlpn)},
                                     {.mode = net::BindMode::Loopback}));
  ASSERT_TRUE(endpoint);
  auto a_addr = quic::endpoint_addr_from_json(a->addr());
  ASSERT_TRUE(a_addr);
  struct Holding {
    quic::Connection conn;
    pairing::PairSend send;
    pairing::PairRecv recv;
  };
  // The coroutine takes its inputs as parameters and captures nothing. Parameters are kept in the
  // coroutine's own frame, whereas captures would live in the temporary lambda object.
  auto holding = rt.block_on_for(
      [](quic::Endpoint ep, quic::EndpointAddr to) -> quic::Task<std::optional<Holding>> {
        auto conn = co_await net::connect_with_alpn(ep, to, std::string(pairing::kPairAlpn));
        if (!conn) co_return std::nullopt;
        auto stream = co_await conn->open_bi();
        if (!stream) co_return std::nullopt;
        pairing::PairSend send(std::move(stream->send));
        pairing::PairRecv recv(std::move(stream->recv));
        const auto hello = pairing::encode_hello(
            "lab-busy", pairing::totp_step(pairing::ceremony_now()), std::nullopt);
        if (!co_await pairing::write_pairing_frame(send, hello)) co_return std::nullopt;
        // The Announce shows A inside the ceremony, holding its permit.
        auto announce = co_await pairing::read_pairing_frame(recv);
        if (!announce || !std::holds_alternative<pairing::Announce>(*announce))
          co_return std::nullopt;
        // Connection and stream ends are moved out so that they outlive the coroutine. Held in
        // `holding` until the test ends, they keep the ceremony open but silent while B joins.
        co_return Holding{std::move(*conn), std::move(send), std::move(recv)};
      }(*endpoint, *a_addr),
      20s);
  // The outer optional is empty when the 20 s run out, the inner one when a step of the exchange
  // failed.
  ASSERT_TRUE(holding.has_value() && holding->has_value());
  const Json after_stall = join(brain, "lab-busy", current_code(subnets[3].second), a->addr());
  EXPECT_EQ(after_stall, (Json{{"ok", true}, {"detail", "joined subnet 'lab-busy'"}}));
  // Checked before the PAIRED line because the stall has to be dropped first, and saw() would
  // discard this line while looking for the later one.
  ASSERT_TRUE(a->saw("PAIRING_ATTEMPT_FAIL: pairing wire io: no Spake1 within 1s"));
  ASSERT_TRUE(a->saw("PAIRED: joiner " + b->id() + " recorded in subnet 'lab-busy'"));
}

}  // namespace
}  // namespace yav::daemon
