#include "pairing/joiner.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "base/printable.hpp"
#include "mesh/registryhost.hpp"
#include "net/endpoint.hpp"
#include "pairing/initiator.hpp"
#include "pairing/ntp.hpp"
#include "pairing/own_thread.hpp"
#include "pairing/responder.hpp"
#include "pairing/responder_host.hpp"
#include "pairing/totp.hpp"
#include "store/machineid.hpp"
#include "store/nodeid.hpp"
#include "store/peeraddrs.hpp"
#include "store/perch.hpp"

namespace yav::pairing {
namespace {

std::optional<Intro> own_intro() {
  auto label = store::computer_name();
  auto machine = store::machine_id();
  if (!label || !machine) return std::nullopt;
  return Intro{std::move(*label), std::move(*machine)};
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

PairJoinError other(std::string text) {
  return PairJoinError{PairJoinError::Other{std::move(text)}};
}

// What a dial or an attempt met, and the wait after which the holder would take it, when the
// holder named one short enough to wait for.
struct Refusal {
  PairJoinError error;
  std::optional<std::chrono::steady_clock::duration> wait;
};

// A dial that failed with `text`; `endpoint` is the connect's own error, when the dial got as far
// as one. A holder that refused it and said why is there, only busy: the reasons are what the
// user can act on, and the transport's text around them would only repeat them.
Refusal dial_failure(const net::EndpointError* endpoint, std::string text,
                     const JoinTimings& timings) {
  std::vector<quic::ConnectError::Refusal> said;
  if (endpoint) {
    std::copy_if(endpoint->refusals.begin(), endpoint->refusals.end(), std::back_inserter(said),
                 [](const auto& refusal) { return !refusal.reason.empty(); });
  }
  if (!said.empty()) return {dial_refused(said), timings.busy_pause};
  return {PairJoinError{PairJoinError::NoSeedHolder{std::move(text)}}, std::nullopt};
}

// The connect's own error inside a search's, when its last failure was one.
const net::EndpointError* endpoint_error_of(const MeetError& error) {
  const auto* endpoint = std::get_if<MeetError::Endpoint>(&error.error);
  return endpoint ? &endpoint->error : nullptr;
}

// An attempt that failed on a connection that the holder closed because its gate was held met a
// busy holder, whatever read or write noticed the close first. One whose stream failed because
// the holder closed the connection otherwise (to make room, say) is told the holder's reason, not
// the read or write that noticed.
Refusal attempt_failure(const quic::Connection& connection, const PairingError& error,
                        const JoinTimings& timings) {
  PairJoinError joined = join_error_from(error);
  if (auto closed = connection.close_reason();
      closed && closed->kind == quic::CloseInfo::Kind::peer_application) {
    if (closed->code == kPairingBusyCode && closed->reason == kPairingBusyReason)
      return {holder_busy(joined.display()), timings.busy_pause};
    if (std::holds_alternative<PairingError::Io>(error.error))
      return {holder_closed(closed->reason), std::nullopt};
  }
  if (auto secs = joined.retry_after_secs();
      secs && std::chrono::seconds(*secs) <= timings.longest_wait) {
    return {std::move(joined), std::chrono::seconds(*secs)};
  }
  return {std::move(joined), std::nullopt};
}

quic::Task<std::expected<quic::Connection, Refusal>> dial(
    quic::Endpoint endpoint, std::optional<quic::EndpointAddr> responder, std::string subnet,
    JoinTimings timings, std::shared_ptr<const ServedMeets> own_meets) {
  if (responder) {
    auto conn = co_await quic::with_timeout(
        net::connect_with_alpn(endpoint, std::move(*responder), std::string(kPairAlpn)),
        timings.dial_limit);
    if (!conn) {
      co_return std::unexpected(
          Refusal{PairJoinError{PairJoinError::NoSeedHolder{
                      net::EndpointError{net::EndpointError::Kind::Connect,
                                         "no answer within " + seconds_text(timings.dial_limit)}
                          .display()}},
                  std::nullopt});
    }
    if (!*conn) {
      co_return std::unexpected(dial_failure(&conn->error(), conn->error().display(), timings));
    }
    co_return std::move(**conn);
  }
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const std::uint64_t step = totp_step(timings.clock());
    auto found = co_await find_rendezvous(endpoint, subnet, step, timings.probe_timeout, own_meets);
    if (found) co_return std::move(*found);
    if (std::chrono::steady_clock::now() - started >= timings.search_for) {
      co_return std::unexpected(
          dial_failure(endpoint_error_of(found.error()), found.error().display(), timings));
    }
    co_await quic::sleep_for(timings.search_every);
  }
}

// The retry against the previous step, on a new connection each time the holder turns it away
// for a short wait, until `ceremony_limit` has passed since it began. The claim stays the one made
// first, of the step the code was read in, and so stops once the holder would no longer take it.
quic::Task<std::expected<quic::Connection, PairJoinError>> retry_previous_step(
    quic::Endpoint endpoint, std::optional<quic::EndpointAddr> responder, JoinClaim claim,
    proto::PublicKey own_key, store::SubnetStore& subnets, store::RosterStore& roster,
    JoinTimings timings, std::shared_ptr<const ServedMeets> own_meets) {
  const auto deadline = std::chrono::steady_clock::now() + timings.ceremony_limit;
  claim.now = timings.clock();
  claim.step_offset = 1;
  const std::uint64_t claimed = claimed_step(claim.now, claim.step_offset);
  // An attempt cut short by the time left after refusals ran out of the time they took: what
  // it tells is the last refusal, not a wrong code.
  std::optional<PairJoinError> turned_away;
  for (;;) {
    std::optional<Refusal> met;
    auto conn = co_await dial(endpoint, responder, claim.subnet, timings, own_meets);
    if (!conn) {
      met = std::move(conn.error());
    } else {
      auto left = deadline - std::chrono::steady_clock::now();
      auto run =
          co_await quic::with_timeout(run_pairing_initiator(*conn, own_key, claim, subnets, roster),
                                      std::max(left, std::chrono::steady_clock::duration::zero()));
      if (!run) {
        co_return std::unexpected(
            std::move(turned_away).value_or(PairJoinError{PairJoinError::WrongCode{}}));
      }
      if (*run) co_return std::move(*conn);
      met = attempt_failure(*conn, run->error(), timings);
    }
    const auto wait = met->wait.value_or(timings.ceremony_limit);
    const auto wait_secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
    if (!met->wait || std::chrono::steady_clock::now() + wait >= deadline ||
        totp_step(timings.clock() + static_cast<std::uint64_t>(wait_secs)) > claimed + 1) {
      co_return std::unexpected(std::move(met->error));
    }
    turned_away = met->error;
    co_await quic::sleep_for(wait);
  }
}

// `save`, given how long it may wait for its lock, until it succeeds or `deadline` passes: each
// try waits for the lock as long as time is left, and one that failed otherwise is made again
// after a pause. Blocks the calling thread.
template <class E>
std::expected<void, E> save_until(
    std::chrono::steady_clock::time_point deadline,
    const std::function<std::expected<void, E>(std::chrono::milliseconds)>& save) {
  using namespace std::chrono_literals;
  auto pause = 100ms;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto saved = save(std::max(left, 0ms));
    if (saved || std::chrono::steady_clock::now() + pause >= deadline) return saved;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(2s));
  }
}

// What a join received and who handed it over, for saving.
struct Received {
  std::string subnet;
  store::SubnetStore subnets;
  store::RosterStore roster;
  std::string responder_hex;
  std::optional<base::Json> responder_address;
  std::string own_hex;
  std::chrono::steady_clock::time_point deadline;
};

// Saves what a join received, merged into the files as they are at save time (a search and a
// ceremony can take long enough for another writer, a responder of this node or another join, to
// save in between): the responder's address, then the subnet with its seed, then the roster with
// this node enrolled. None when all were saved; otherwise what the user is told. Blocks.
std::optional<PairJoinError> save_received(const Received& got) {
  record_peer_addrs(got.responder_address, got.responder_hex);
  const std::string holder_has =
      "; the holder has recorded this node, so joining again with a new code saves it here";
  store::SubnetStore held;
  const auto seed =
      save_until<store::SubnetError>(got.deadline, [&](std::chrono::milliseconds wait) {
        return store::update_subnets(
            [&](store::SubnetStore& fresh) {
              // A subnet held already keeps its seed and epoch.
              for (const auto& record : got.subnets.subnets)
                if (!store::find_subnet(fresh, record.name)) fresh.subnets.push_back(record);
              held = fresh;
            },
            wait);
      });
  if (!seed) {
    return other("joined subnet '" + got.subnet +
                 "' at the holder, but this node could not save it: " +
                 store::subnet_path().string() + ": " + seed.error().display() + holder_has);
  }
  const auto roster =
      save_until<store::RosterError>(got.deadline, [&](std::chrono::milliseconds wait) {
        return store::update_roster(
            [&](store::RosterStore& fresh) {
              merge_roster(fresh, got.subnet, got.roster.members, got.roster.tombstones);
              record_responder(fresh, got.subnet, got.responder_hex, got.responder_address);
              enroll_self(fresh, held, got.own_hex);
            },
            wait);
      });
  if (!roster) {
    return other("joined subnet '" + got.subnet +
                 "' at the holder and saved its seed, but this node could not save the roster it "
                 "was handed: " +
                 store::roster_path().string() + ": " + roster.error().display() + holder_has);
  }
  return std::nullopt;
}

// Made outside the coroutine (a lambda made inside one that captures its parameters can end up
// with the caller's copies under g++ 12).
std::function<std::optional<PairJoinError>()> save_job(Received got) {
  return [got = std::move(got)] { return save_received(got); };
}

}  // namespace

std::uint64_t ceremony_clock() { return ceremony_now(); }

PairJoinError join_error_from(const PairingError& error) {
  struct Convert {
    PairJoinError operator()(const PairingError::Io& e) const { return other(e.text); }
    PairJoinError operator()(const PairingError::Protocol& e) const { return other(e.text); }
    PairJoinError operator()(const PairingError::Refused& e) const {
      return PairJoinError{PairJoinError::Refused{e.reason}};
    }
    PairJoinError operator()(const PairingError::TotpWindow&) const {
      return PairJoinError{PairJoinError::ClockSkew{}};
    }
    PairJoinError operator()(const PairingError::UnknownSubnet& e) const {
      return PairJoinError{PairJoinError::UnknownSubnet{e.subnet}};
    }
    PairJoinError operator()(const PairingError::Spake&) const {
      return PairJoinError{PairJoinError::WrongCode{}};
    }
  };
  return std::visit(Convert{}, error.error);
}

std::string connection_remote_id_hex(const quic::Connection& connection) {
  auto key = proto::public_key_from_bytes(connection.remote_id());
  if (!key) base::invariant_violation("an endpoint id is always a valid Ed25519 public key");
  return proto::public_key_hex(*key);
}

std::optional<base::Json> connection_address_json(const quic::Connection& connection) {
  const quic::EndpointAddr addr = net::remote_endpoint_addr(connection);
  if (addr.direct_addresses.empty()) return std::nullopt;
  return quic::endpoint_addr_to_json(addr);
}

void record_peer_addrs(std::optional<base::Json> value, std::string_view remote_id_hex) {
  if (!value) return;
  if (auto recorded =
          store::record_peer_addr(store::peer_addrs_path(), remote_id_hex, std::move(*value));
      !recorded) {
    std::fprintf(stderr, "PEER_ADDR_SEED_FAIL:%.*s: %s\n", static_cast<int>(remote_id_hex.size()),
                 remote_id_hex.data(), recorded.error().text.c_str());
  }
}

void record_responder(store::RosterStore& roster, std::string_view subnet,
                      const quic::Connection& connection) {
  record_responder(roster, subnet, connection_remote_id_hex(connection),
                   connection_address_json(connection));
}

void record_responder(store::RosterStore& roster, std::string_view subnet, const std::string& hex,
                      std::optional<base::Json> address) {
  if (!address) return;
  for (auto& entry : roster.members) {
    if (entry.subnet == subnet && entry.pubkey_hex == hex) {
      entry.address = std::move(*address);
      return;
    }
  }
  (void)store::upsert_member(
      roster, store::RosterEntry{hex, std::string(subnet), "", "", std::move(*address),
                                 std::to_string(ceremony_clock()), 0});
}

void enroll_self(store::RosterStore& roster, const store::SubnetStore& subnets,
                 std::string_view own_id_hex) {
  const std::string label = store::computer_name().value_or("");
  const std::string machine = store::machine_id().value_or("");
  const std::uint64_t epoch = store::read_epoch().epoch;
  const std::string last_seen = std::to_string(ceremony_clock());
  for (const auto& record : subnets.subnets) {
    store::set_member(roster, record.name, own_id_hex, label, machine, std::nullopt, last_seen,
                      epoch);
  }
}

quic::Task<std::expected<quic::Connection, PairJoinError>> dial_pair_responder(
    quic::Endpoint endpoint, std::optional<quic::EndpointAddr> responder, std::string subnet,
    JoinTimings timings, std::shared_ptr<const ServedMeets> own_meets) {
  auto conn = co_await dial(std::move(endpoint), std::move(responder), std::move(subnet),
                            std::move(timings), std::move(own_meets));
  if (!conn) co_return std::unexpected(std::move(conn.error().error));
  co_return std::move(*conn);
}

std::optional<std::string> intro_fault(const Intro& intro) {
  const auto over = [](std::string_view what, std::size_t size) -> std::optional<std::string> {
    if (size <= kMaxIntroFieldBytes) return std::nullopt;
    return "this node's " + std::string(what) + " is " + std::to_string(size) + " bytes, " +
           std::to_string(size - kMaxIntroFieldBytes) + " over the " +
           std::to_string(kMaxIntroFieldBytes) + " a seed holder accepts";
  };
  if (auto fault = over("label (its computer name)", intro.label.size())) return fault;
  return over("machine id", intro.machine_id.size());
}

quic::Task<PairJoinOutcome> run_join_ceremony(quic::Endpoint endpoint, std::string subnet,
                                              std::string code,
                                              std::optional<quic::EndpointAddr> responder,
                                              JoinTimings timings,
                                              std::shared_ptr<const ServedMeets> own_meets) {
  // The name goes on to name files on both nodes: one that cannot is refused before any dial.
  if (auto fault = mesh::subnet_file_name_fault(subnet)) {
    co_return std::unexpected(
        other("subnet name '" + base::printable(subnet) + "' cannot name a file: " + *fault));
  }
  // The ceremony writes what it receives into empty stores, merged into the files when saved.
  store::SubnetStore subnets;
  store::RosterStore roster;
  // Asking for the machine id may write it, the first time.
  const std::optional<Intro> intro =
      co_await on_own_thread<std::optional<Intro>>("yav-join-intro", own_intro, std::nullopt);
  const proto::PublicKey own_key = net::endpoint_public_key(endpoint);

  // The holder reads an Intro it would refuse only after the dial, and its refusal reaches this
  // side as a stream that ended early.
  if (intro) {
    if (auto fault = intro_fault(*intro)) co_return std::unexpected(other(*fault));
  }

  auto first = co_await dial(endpoint, responder, subnet, timings, own_meets);
  if (!first) co_return std::unexpected(std::move(first.error().error));
  std::optional<quic::Connection> conn = std::move(*first);

  const JoinClaim claim{subnet, code, timings.clock(), 0, intro};
  auto attempt = co_await quic::with_timeout(
      run_pairing_initiator(*conn, own_key, claim, subnets, roster), timings.ceremony_limit);
  if (!attempt) {
    co_return std::unexpected(other("ceremony exceeded " + seconds_text(timings.ceremony_limit)));
  }
  if (!*attempt) {
    if (!std::holds_alternative<PairingError::Spake>(attempt->error().error))
      co_return std::unexpected(attempt_failure(*conn, attempt->error(), timings).error);
    // A code read just before its step ended is the previous step's: try that once.
    conn.reset();
    co_await quic::sleep_for(timings.retry_pause);
    auto second = co_await retry_previous_step(endpoint, responder, claim, own_key, subnets, roster,
                                               timings, own_meets);
    if (!second) co_return std::unexpected(std::move(second.error()));
    conn = std::move(*second);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kRotationLine.size()), kRotationLine.data());
  }

  // The holder has recorded this node by now. The saves wait for the stores' locks within the
  // ceremony's bound, on a thread of their own: the runtime's workers go on answering peers.
  Received got{.subnet = subnet,
               .subnets = std::move(subnets),
               .roster = std::move(roster),
               .responder_hex = connection_remote_id_hex(*conn),
               .responder_address = connection_address_json(*conn),
               .own_hex = net::endpoint_id_hex(endpoint),
               .deadline = std::chrono::steady_clock::now() + timings.ceremony_limit};
  const auto unsaved = co_await on_own_thread<std::optional<PairJoinError>>(
      "yav-join-save", save_job(std::move(got)),
      other("joined subnet '" + subnet +
            "' at the holder, but this node could not save it: the save stopped before it ended"));
  if (unsaved) co_return std::unexpected(*unsaved);
  co_return "joined subnet '" + subnet + "'";
}

}  // namespace yav::pairing
