#include "pairing/responder_host.hpp"

#include <asio/this_coro.hpp>

#include <cstdio>
#include <utility>
#include <vector>

#include "pairing/joiner.hpp"
#include "pairing/meet.hpp"
#include "pairing/own_thread.hpp"
#include "pairing/peer_text.hpp"
#include "pairing/responder.hpp"
#include "pairing/totp.hpp"
#include "quic/task_set.hpp"
#include "store/attachment.hpp"
#include "store/subnet.hpp"

namespace yav::pairing {
namespace {

using namespace std::chrono_literals;

constexpr auto kMeetErrorPause = 200ms;

void line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

std::string addr_text(const quic::EndpointAddr& addr) {
  std::string out = quic::node_id_hex(addr.node_id) + " [";
  for (std::size_t i = 0; i < addr.direct_addresses.size(); ++i) {
    if (i) out += ", ";
    out += addr.direct_addresses[i].to_string();
  }
  return out + "]";
}

// Made outside the coroutine: a lambda made inside one that captures its parameters can end up
// with the caller's copies rather than the frame's under g++ 12.
std::function<void(const std::expected<void, MeetError>&)> meet_reporter(
    std::shared_ptr<LineCap> lines, std::string subnet, std::uint64_t step) {
  return [lines = std::move(lines), subnet = std::move(subnet),
          step](const std::expected<void, MeetError>& served) {
    if (served) {
      lines->print("PAIR_MEET_ANSWERED:" + subnet + " step=" + std::to_string(step));
    } else {
      lines->print("PAIR_MEET_SERVE_ERR:" + subnet + ": " + peer_text(served.error().display()));
    }
  };
}

// What a ceremony starts from.
struct CeremonyStores {
  store::SubnetStore subnets;  // the attached ones
  store::RosterStore roster;   // the file with every joiner kept, this node enrolled in it
};

// Made outside the coroutine (see meet_reporter). Reads files, and enrolling this node may write
// its machine id the first time.
std::function<CeremonyStores()> stores_job(std::shared_ptr<PairingGate> gate, std::string own_hex) {
  return [gate = std::move(gate), own_hex = std::move(own_hex)] {
    CeremonyStores out;
    out.subnets = store::load_subnets();
    store::retain_attached_subnets(store::load_attachment(), out.subnets.subnets);
    out.roster = gate->records().roster();
    enroll_self(out.roster, out.subnets, own_hex);
    return out;
  };
}

// Made outside the coroutine (see meet_reporter).
FrameBounds frame_bounds(const ResponderTimings& timings, std::shared_ptr<PairingGate> gate) {
  return FrameBounds{.alone = timings.frame_limit,
                     .awaited = timings.awaited_frame_limit,
                     .until_awaited = [gate = std::move(gate)] { return gate->until_awaited(); }};
}

}  // namespace

void record_joiner(store::RosterStore& roster, std::string_view subnet,
                   std::string_view joiner_id_hex, const std::optional<Intro>& intro,
                   std::optional<base::Json> address) {
  (void)store::upsert_member(
      roster, store::RosterEntry{std::string(joiner_id_hex), std::string(subnet),
                                 intro ? intro->label : "", intro ? intro->machine_id : "",
                                 std::move(address), std::to_string(ceremony_clock()), 0});
}

quic::Task<void> serve_pair_responder(quic::Connection connection, proto::PublicKey own_key,
                                      std::shared_ptr<PairingGate> gate,
                                      std::shared_ptr<LineCap> lines, ResponderTimings timings,
                                      std::function<void(bool holding)> on_gate) {
  auto received = co_await quic::with_timeout(receive_hello(connection), timings.hello_limit);
  if (!received) {
    lines->print("PAIRING_ATTEMPT_FAIL: no Hello within " + seconds_text(timings.hello_limit));
    co_return;
  }
  if (!*received) {
    lines->print("PAIRING_ATTEMPT_FAIL: " + peer_text(received->error().display()));
    co_return;
  }
  const std::string own_hex = proto::public_key_hex(own_key);
  {
    auto held = co_await gate->enter_within(timings.gate_wait, gate_source(connection));
    if (!held) {
      connection.close(kPairingBusyCode, kPairingBusyReason);
      co_return;
    }
    // Told on every way out of the gate, a cancelled ceremony's included.
    struct Holding {
      std::function<void(bool)> on_gate;
      explicit Holding(std::function<void(bool)> told) : on_gate(std::move(told)) {
        if (on_gate) on_gate(true);
      }
      ~Holding() {
        if (on_gate) on_gate(false);
      }
    } holding{on_gate};
    CeremonyStores stores = co_await on_own_thread<CeremonyStores>(
        "yav-pair-load", stores_job(gate, own_hex), CeremonyStores{});

    // Read now: a joiner closes its connection as soon as it has its seed, and a closed
    // connection no longer shows where it came from.
    std::optional<base::Json> joiner_addr = connection_address_json(connection);
    const std::uint64_t now = ceremony_clock();
    ReceivedHello& hello = **received;
    auto outcome = co_await quic::with_timeout(
        admit_hello(hello.send, hello.recv, hello.joiner_key, std::move(hello.hello), own_key,
                    stores.subnets, stores.roster, held->limiter(), now,
                    frame_bounds(timings, gate), joiner_addr),
        timings.ceremony_limit);
    if (!outcome) {
      line("PAIRING_TIMEOUT: ceremony exceeded " + seconds_text(timings.ceremony_limit));
    } else if (!*outcome) {
      const std::string failed =
          "PAIRING_ATTEMPT_FAIL: " + peer_text(outcome->error().error.display());
      // A ceremony that tested a code is counted by the limiter, whose lock-outs already bound
      // how many there can be: its line is never one a flood of strangers can push out of the
      // cap.
      if (outcome->error().code_tested) {
        line(failed);
      } else {
        lines->print(failed);
      }
    } else if (const AcceptedJoiner& joiner = **outcome; joiner.undelivered_seed_bytes) {
      // The joiner knew the code and has nothing: the subnet's roster no longer fits the one
      // frame a Seed travels in, and nobody can join it until the roster is smaller.
      line("PAIRING_SEED_TOO_LARGE: joiner " + joiner.joiner_id_hex + " gave the right code for '" +
           joiner.subnet + "' but its Seed of " + std::to_string(*joiner.undelivered_seed_bytes) +
           " bytes (with the joiner in it) exceeds the frame limit of " +
           std::to_string(kMaxFrameLen) + "; nothing was recorded");
    } else {
      // The joiner already has its seed and is told it joined: the seed is what makes it a
      // member. Recorded before the gate goes back, so the next ceremony's Seed carries it. The
      // gate waits for the save: the lock's wait, and twice that again for the write; a save
      // still going then ends without it, and the next ceremony counts the joiner all the same.
      JoinerRecord record{joiner.joiner_id_hex, joiner.subnet, joiner.intro,
                          std::move(joiner_addr)};
      RecordSaving saving{std::move(stores.subnets), own_hex, timings.record_wait};
      (void)co_await quic::with_timeout(gate->records().keep(std::move(record), std::move(saving)),
                                        3 * timings.record_wait);
    }
  }
  (void)co_await quic::with_timeout(connection.closed(), timings.close_wait);
}

std::uint64_t meet_step_wait(std::uint64_t now) {
  const std::uint64_t end = (totp_step(now) + 1) * kTotpStepSecs;
  return end > now ? end - now : 1;
}

quic::Task<int> serve_meet_step(MeetSettings settings, std::string subnet, std::uint64_t step,
                                quic::EndpointAddr main_addr) {
  auto meet =
      co_await serve_rendezvous(settings.relay, subnet, step, settings.no_mdns, settings.bind);
  if (!meet) {
    line("PAIR_MEET_BIND_FAIL:" + subnet + ": " + meet.error().display());
    co_return 0;
  }
  line("PAIR_MEET_UP:" + subnet + " step=" + std::to_string(step) +
       " id=" + net::endpoint_id_hex(*meet) + " addr=" + addr_text(net::endpoint_addr(*meet)));
  // Off the record again once this step's serving ends, however it ends.
  std::optional<ServedMeets::Entry> listed;
  if (settings.served && !settings.no_mdns) {
    listed.emplace(
        ServedMeets::add(settings.served, meet->id(), net::endpoint_addr(*meet).direct_addresses));
  }
  const auto report = meet_reporter(settings.lines, subnet, step);
  for (;;) {
    // Returns only once the endpoint stops accepting.
    report(
        std::unexpected(co_await serve_meet_probers(*meet, main_addr, report, settings.serving)));
    co_await quic::sleep_for(kMeetErrorPause);
  }
}

quic::Task<void> run_meet_listener(quic::Endpoint main, MeetSettings settings) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const std::uint64_t step = totp_step(ceremony_clock());
    const store::AttachmentStore attachment = store::load_attachment();
    std::vector<std::string> names;
    for (const auto& record : store::load_subnets().subnets)
      if (!store::is_detached(attachment, record.name)) names.push_back(record.name);
    quic::TaskSet<int> tasks(ex);
    for (const auto& name : names)
      tasks.spawn(serve_meet_step(settings, name, step, net::endpoint_addr(main)));
    co_await quic::sleep_for(std::chrono::seconds(meet_step_wait(ceremony_clock())));
    tasks.abort_all();
  }
}

void spawn_meet_listener(const quic::Executor& ex, quic::Endpoint main, MeetSettings settings) {
  if (settings.bind.mode == net::BindMode::Port) settings.bind = {.mode = net::BindMode::Default};
  quic::spawn_task(ex, run_meet_listener(std::move(main), std::move(settings)));
}

}  // namespace yav::pairing
