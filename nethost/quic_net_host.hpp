#pragma once

// The node's net host: its own asynchronous runtime, its QUIC endpoint and the tables of
// connections, streams and presence that the broker's clients see. It dials and accepts peers,
// dispatches each incoming connection on its protocol identifier, and serves the broker's network
// operations. A broker thread that needs the network blocks on the runtime, under the
// QUIC-operation bound for dial, stream open and stream send; nothing here holds a table lock
// while a QUIC operation is awaited.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "base/poisonable.hpp"
#include "mesh/membership.hpp"
#include "mesh/seedproofx.hpp"
#include "net/endpoint.hpp"
#include "nethost/conn_admission.hpp"
#include "nethost/net_shared.hpp"
#include "nethost/nethost.hpp"
#include "nethost/stream_log.hpp"
#include "pairing/joiner.hpp"
#include "pairing/meet.hpp"
#include "pairing/responder_host.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"

namespace yav::nethost {

struct NetShared;

using MeshHookSlot = base::Poisonable<mesh::SharedMeshHooks>;

// The runtime's workers, and the name every one of its threads carries.
inline constexpr std::size_t kNetRuntimeWorkers = 2;
inline constexpr std::string_view kNetRuntimeName = "yav-broker-net";
using pairing::kPairAlpn;
// How long a dial, a stream open or a stream send may wait on a peer.
inline constexpr std::chrono::milliseconds kQuicOpBound{10'000};

struct NetHostConfig {
  net::RelayChoice relay;
  // The node's identity: keys the endpoint and gives the node id. Wiped when start-up ends.
  proto::Identity identity;
  net::BindConfig bind;
  // True leaves the local-network address lookup out of the endpoint.
  bool no_mdns = true;
  // The node's subnet memberships: with a source, every "yav-core/net/0" connection must prove a
  // shared subnet before it is registered; without one, no proof runs and every connection is
  // registered with no proven subnets.
  std::optional<mesh::MembershipSource> membership;
  // How long an accepted connection may take over its proof, up to the judging of the peer's
  // proofs; only tests shorten it.
  std::chrono::milliseconds seed_proof_bound = mesh::kAcceptorProofBound;
  // How long the roster and record exchanges after a proof may take, on either side, the hooks
  // of both nodes included: past it the rest of the exchange is left undone, and the proven peer
  // is registered all the same.
  std::chrono::milliseconds exchange_bound = mesh::kExchangeBound;
  // The QUIC-operation bound; only tests shorten it.
  std::chrono::milliseconds quic_op_bound = kQuicOpBound;
  // What the streams may keep: the window of each, the node-wide budgets of chunk bytes kept in
  // memory (32 MiB) and in the spill file (1 GiB, in the state root's "spill" folder unless a
  // folder is named), how long a finished stream keeps its chunks without a subscriber (10
  // minutes), and how many streams of one peer, and of the node, may wait for a subscriber. Tests
  // shrink them, to reach their ends without moving gigabytes or waiting minutes.
  StreamLimits streams;
  // How many incoming connections are held at once: node-wide, from one source address and one
  // source network, and of those not yet registered; and how long a registered one may stay
  // without a stream in use. At a full limit room is made in the source that holds the most, and
  // a newcomer is refused at once with a close reason only when its own source is that one.
  ConnLimits conns;
  // The pairing waits; only tests shorten them.
  pairing::JoinTimings join_timings;
  pairing::ResponderTimings responder_timings;
};

// "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer
// error", the bound written as a duration with its unit ("10s", "1.5s", "300ms").
[[nodiscard]] std::string quic_op_bound_text(std::chrono::milliseconds bound);

class QuicNetHost final : public NetHost {
 public:
  QuicNetHost(const QuicNetHost&) = delete;
  QuicNetHost& operator=(const QuicNetHost&) = delete;
  // Stops the runtime, which ends every task still running, and releases the rest.
  ~QuicNetHost() override;

  // ---- NetHost: called from broker connection threads, never from the runtime's workers ----
  std::uint64_t conn_count() override;
  std::string node_id_hex() override;
  base::Json own_addr() override;
  base::IoResult<DialedConn> dial(const EndpointAddr& addr) override;
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override;
  std::optional<std::uint64_t> lookup_dial_op(std::uint64_t op_id) override;
  std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) override;
  base::Json conn_remote_addr(std::uint64_t conn_id) override;
  DialedConn dial_loopback() override;
  base::IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) override;
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) override;
  std::optional<std::uint64_t> lookup_stream_open_op(std::uint64_t op_id) override;
  base::IoResult<void> send_on_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                      bool finish) override;
  // Runs the sends on the runtime, each one started there as soon as the one before has ended.
  std::unique_ptr<StreamSender> stream_sender() override;
  std::vector<wire::NetStreamInfo> list_streams() override;
  base::IoResult<void> subscribe_stream(std::uint64_t stream_id,
                                        const std::shared_ptr<wire::ConnWriter>& writer,
                                        std::uint64_t from_seq) override;
  void unsubscribe_stream(std::uint64_t stream_id,
                          const std::shared_ptr<wire::ConnWriter>& writer) override;
  void subscribe_presence(const std::shared_ptr<wire::ConnWriter>& writer,
                          std::uint64_t from_seq) override;
  void unsubscribe_presence(const std::shared_ptr<wire::ConnWriter>& writer) override;
  // Runs the join on the runtime and waits for it, however long it takes.
  PairJoinOutcome spawn_pair_join(std::string_view subnet, std::string_view code,
                                  std::optional<EndpointAddr> responder) override;

  // ---- the parts, for the daemon's own use and for tests ----
  quic::Runtime& runtime() { return *runtime_; }
  const quic::Endpoint& endpoint() const { return *endpoint_; }
  NetShared& shared() { return *shared_; }
  const proto::PublicKey& own_public_key() const { return own_public_key_; }
  // The counts incoming connections are admitted against.
  ConnAdmission& admission() { return *admission_; }
  std::chrono::milliseconds quic_op_bound() const {
    return std::chrono::milliseconds(quic_op_bound_ms_.load(std::memory_order_relaxed));
  }
  // The hooks of the roster and record exchanges that follow a proof: empty from start-up, and
  // copied under its lock by every dial and every incoming connection before its proof.
  MeshHookSlot& mesh_hooks() { return *mesh_hooks_; }
  // The loopback connection's id once "net-dial-loopback" made it.
  std::optional<std::uint64_t> loopback_conn_id();

 private:
  friend base::IoResult<std::unique_ptr<QuicNetHost>> start_net_host(NetHostConfig config);
  QuicNetHost(std::unique_ptr<quic::Runtime> runtime, quic::Endpoint endpoint,
              std::shared_ptr<NetShared> shared, std::shared_ptr<MeshHookSlot> mesh_hooks,
              proto::PublicKey own_public_key, std::optional<mesh::MembershipSource> membership,
              std::chrono::milliseconds quic_op_bound, std::chrono::milliseconds exchange_bound,
              pairing::JoinTimings join_timings, std::shared_ptr<ConnAdmission> admission,
              std::shared_ptr<pairing::ServedMeets> own_meets);

  // Runs `op` on the runtime under the QUIC-operation bound; the bound's text when it elapses,
  // the op then cancelled where it stood, unless it got through just past the bound, when its
  // result stands.
  template <class T>
  base::IoResult<T> bound_quic_op(quic::Task<base::IoResult<T>> op);

  std::unique_ptr<quic::Runtime> runtime_;
  std::optional<quic::Endpoint> endpoint_;  // present until the net host goes
  std::shared_ptr<NetShared> shared_;
  const std::shared_ptr<MeshHookSlot> mesh_hooks_;
  base::Poisonable<std::map<std::uint64_t, std::uint64_t>> dial_ops_;
  base::Poisonable<std::map<std::uint64_t, std::uint64_t>> open_ops_;
  const proto::PublicKey own_public_key_;
  const std::optional<mesh::MembershipSource> membership_;
  const std::string own_id_hex_;
  base::Poisonable<std::optional<std::uint64_t>> loopback_conn_;
  std::atomic<std::uint64_t> quic_op_bound_ms_;
  const std::chrono::milliseconds exchange_bound_;
  const pairing::JoinTimings join_timings_;
  const std::shared_ptr<ConnAdmission> admission_;
  // The meet endpoints this node's meet listener serves, which its joins do not probe.
  const std::shared_ptr<pairing::ServedMeets> own_meets_;
};

// Builds the runtime (2 workers named "yav-broker-net"), binds the endpoint offering
// "yav-core/net/0" and "yav-core/pair/0", creates the tables and starts the accept loop (which
// hands pairing connections to the pairing responder, one ceremony at a time behind the node's
// pairing gate) and the meet listener. Switches the ceremony clock's time-server check off for a
// loopback bind and on otherwise, before the runtime exists. Blocks
// until the endpoint is bound; call it from a plain thread, never from a runtime. Errors: the
// runtime's own, or (other) the endpoint's bind text, in which case nothing is left running.
[[nodiscard]] base::IoResult<std::unique_ptr<QuicNetHost>> start_net_host(NetHostConfig config);

// A net host that reaches only this machine: a fresh identity, bound to loopback, no relays, no
// local-network lookup and no membership, so two such nodes connect with no subnet in common.
[[nodiscard]] NetHostConfig loopback_net_config();

}  // namespace yav::nethost
