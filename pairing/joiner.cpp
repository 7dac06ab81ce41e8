#include "pairing/joiner.hpp"

#include <cstdio>
#include <utility>

#include "base/printable.hpp"
#include "mesh/registryhost.hpp"
#include "net/endpoint.hpp"
#include "pairing/initiator.hpp"
#include "pairing/ntp.hpp"
#include "pairing/totp.hpp"
#include "store/machineid.hpp"
#include "store/nodeid.hpp"
#include "store/peeraddrs.hpp"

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
  const std::string hex = connection_remote_id_hex(connection);
  auto address = connection_address_json(connection);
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
  if (responder) {
    auto conn = co_await quic::with_timeout(
        net::connect_with_alpn(endpoint, std::move(*responder), std::string(kPairAlpn)),
        timings.dial_limit);
    if (!conn) {
      co_return std::unexpected(PairJoinError{PairJoinError::NoSeedHolder{net::EndpointError{
          net::EndpointError::Kind::Connect, "no answer within " + seconds_text(timings.dial_limit)}
                                                                              .display()}});
    }
    if (!*conn) {
      co_return std::unexpected(
          PairJoinError{PairJoinError::NoSeedHolder{conn->error().display()}});
    }
    co_return std::move(**conn);
  }
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const std::uint64_t step = totp_step(ceremony_clock());
    auto found = co_await find_rendezvous(endpoint, subnet, step, timings.probe_timeout, own_meets);
    if (found) co_return std::move(*found);
    if (std::chrono::steady_clock::now() - started >= timings.search_for) {
      co_return std::unexpected(
          PairJoinError{PairJoinError::NoSeedHolder{found.error().display()}});
    }
    co_await quic::sleep_for(timings.search_every);
  }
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
  // The ceremony writes what it receives into empty stores; they are merged into the files as
  // they are at save time, since a search and a ceremony can take long enough for another
  // writer (a responder of this node, another join) to save in between.
  store::SubnetStore subnets;
  store::RosterStore roster;
  const std::optional<Intro> intro = own_intro();
  const proto::PublicKey own_key = net::endpoint_public_key(endpoint);

  auto first = co_await dial_pair_responder(endpoint, responder, subnet, timings, own_meets);
  if (!first) co_return std::unexpected(std::move(first.error()));
  std::optional<quic::Connection> conn = std::move(*first);

  JoinClaim claim{subnet, code, ceremony_clock(), 0, intro};
  auto attempt = co_await quic::with_timeout(
      run_pairing_initiator(*conn, own_key, claim, subnets, roster), timings.ceremony_limit);
  if (!attempt) {
    co_return std::unexpected(other("ceremony exceeded " + seconds_text(timings.ceremony_limit)));
  }
  if (!*attempt) {
    if (!std::holds_alternative<PairingError::Spake>(attempt->error().error))
      co_return std::unexpected(join_error_from(attempt->error()));
    // A code read just before its step ended is the previous step's: try that once.
    const PairJoinError wrong{PairJoinError::WrongCode{}};
    conn.reset();
    co_await quic::sleep_for(timings.retry_pause);
    auto second = co_await dial_pair_responder(endpoint, responder, subnet, timings, own_meets);
    if (!second) co_return std::unexpected(wrong);
    conn = std::move(*second);
    claim.now = ceremony_clock();
    claim.step_offset = 1;
    auto retry = co_await quic::with_timeout(
        run_pairing_initiator(*conn, own_key, claim, subnets, roster), timings.ceremony_limit);
    if (!retry || !*retry) co_return std::unexpected(wrong);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kRotationLine.size()), kRotationLine.data());
  }

  record_peer_addrs(connection_address_json(*conn), connection_remote_id_hex(*conn));

  store::SubnetStore held;
  if (auto saved = store::update_subnets([&](store::SubnetStore& fresh) {
        // A subnet held already keeps its seed and epoch.
        for (const auto& record : subnets.subnets)
          if (!store::find_subnet(fresh, record.name)) fresh.subnets.push_back(record);
        held = fresh;
      });
      !saved) {
    co_return std::unexpected(other("seed save: " + saved.error().display()));
  }
  if (auto saved = store::update_roster([&](store::RosterStore& fresh) {
        merge_roster(fresh, subnet, roster.members, roster.tombstones);
        record_responder(fresh, subnet, *conn);
        enroll_self(fresh, held, net::endpoint_id_hex(endpoint));
      });
      !saved) {
    co_return std::unexpected(other("roster save: " + saved.error().display()));
  }
  co_return "joined subnet '" + subnet + "'";
}

}  // namespace yav::pairing
