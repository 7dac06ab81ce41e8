#include "nethost/quic_net_host.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/printable.hpp"
#include "nethost/conn_admission.hpp"
#include "nethost/conn_table.hpp"
#include "nethost/heap_trim.hpp"
#include "nethost/net_shared.hpp"
#include "nethost/stream_table.hpp"
#include "pairing/joiner.hpp"
#include "pairing/ntp.hpp"
#include "pairing/responder_host.hpp"
#include "quic/notify.hpp"

namespace yav::nethost {

using base::IoErrorKind;
using base::IoResult;

namespace {

constexpr std::string_view kNotAMember = "seed-proof failed: peer is not a subnet member";

// What one connection proves membership with, copied before its task starts so that neither the
// source nor the hook slot is touched during the proof. Without a source no proof runs.
struct MembershipCopy {
  std::optional<mesh::MembershipSource> source;
  mesh::SharedMeshHooks hooks;
  base::Json own_addr;
  proto::PublicKeyBytes own_key{};
  std::chrono::milliseconds exchange_bound = mesh::kExchangeBound;
};

MembershipCopy copy_membership(const std::optional<mesh::MembershipSource>& source,
                               MeshHookSlot& hooks, base::Json own_addr,
                               const proto::PublicKey& own_key,
                               std::chrono::milliseconds exchange_bound) {
  if (!source) return {};
  return MembershipCopy{source, *hooks.lock(), std::move(own_addr), own_key.bytes(),
                        exchange_bound};
}

// The subnets the peer proved over `link`, or none. The snapshot is taken once, now.
quic::Task<mesh::ProofResult> prove_membership(mesh::QuicProofLink& link, mesh::ProofRole role,
                                               const MembershipCopy& membership,
                                               std::chrono::milliseconds acceptor_bound) {
  mesh::ProofInput input{membership.own_key, (*membership.source)(), membership.hooks,
                         membership.own_addr};
  co_return co_await mesh::run_seed_proof(link, role, std::move(input), acceptor_bound,
                                          membership.exchange_bound);
}

// Why a dialer's proof gave nothing. A proof whose stream failed because the peer closed the
// connection (to make room for others, say) says so, with the peer's reason: the peer may well be
// a member. Otherwise the peer proved no subnet this node holds.
std::string proof_failure(const quic::Connection& conn, const mesh::QuicProofLink& link) {
  const auto closed = conn.close_reason();
  if (!link.stream_failed() || !closed || closed->kind != quic::CloseInfo::Kind::peer_application)
    return std::string(kNotAMember);
  std::string text = "seed-proof failed: connection closed by peer";
  if (!closed->reason.empty()) text += ": " + base::printable(closed->reason);
  return text;
}

// Connects with "yav-core/net/0", proves membership when there is a source, and registers the
// connection. Abandoned where it stands when its bound elapses: a connection still being set up
// or proved is then released unregistered.
quic::Task<IoResult<DialedConn>> dial_peer(quic::Endpoint endpoint,
                                           std::shared_ptr<NetShared> shared,
                                           quic::EndpointAddr addr, MembershipCopy membership) {
  auto conn = co_await net::dial_net(endpoint, std::move(addr));
  // The text carries what the peer's endpoint said when it refused.
  if (!conn) co_return base::io_fail(IoErrorKind::other, base::printable(conn.error().display()));
  std::set<std::string> proven;
  if (membership.source) {
    mesh::QuicProofLink link(*conn);
    auto result = co_await prove_membership(link, mesh::ProofRole::dialer, membership,
                                            mesh::kAcceptorProofBound);
    // Returning drops the last handle: the connection closes, unregistered.
    if (!result) co_return base::io_fail(IoErrorKind::other, proof_failure(*conn, link));
    proven = std::move(*result);
  }
  co_return on_peer_connected(shared, *conn, std::move(proven));
}

// How long an accepted connection may take to prove, and the exchanges after any proof.
struct ProofBounds {
  std::chrono::milliseconds acceptor;
  std::chrono::milliseconds exchange;
};

// What the accept loop hands every incoming connection's handler besides the tables.
struct PairingSide {
  std::shared_ptr<pairing::PairingGate> gate;
  std::shared_ptr<pairing::LineCap> lines;
  proto::PublicKey own_key;
  pairing::ResponderTimings timings;
};

// How an incoming connection is closed to make room, from its first packet on: during its
// handshake by abandoning the handshake, after it by closing the connection with the reason.
class RoomCloser {
 public:
  // Any thread; only the first close counts.
  void close(std::string_view reason) {
    std::lock_guard lock(mutex_);
    if (reason_) return;
    reason_ = std::string(reason);
    if (conn_) {
      conn_->close(0, *reason_);
    } else {
      early_.notify_one();
    }
  }
  // Returns once the connection was closed before its handshake ended.
  quic::Task<void> closed_early() { return early_.notified(); }
  // Whether the peer has sent on a stream yet; never during the handshake.
  [[nodiscard]] bool spoke() {
    std::lock_guard lock(mutex_);
    return conn_ && conn_->peer_sent_data();
  }
  // The handshake ended with `conn`; false, with `conn` closed, when it was closed meanwhile.
  [[nodiscard]] bool established(const quic::Connection& conn) {
    std::lock_guard lock(mutex_);
    if (reason_) {
      conn.close(0, *reason_);
      return false;
    }
    conn_ = conn;
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> reason_;
  std::optional<quic::Connection> conn_;
  quic::Notify early_;
};

// Tells the admission while a pairing connection's ceremony holds the gate. Made outside the
// coroutine: a lambda made in a co_await expression can be destroyed twice under g++ 12. The
// ticket is shared, since the responder may call this as its frame goes.
std::function<void(bool)> ceremony_marker(std::shared_ptr<ConnTicket> ticket) {
  return [ticket = std::move(ticket)](bool holding) { ticket->in_ceremony(holding); };
}

// Completes one incoming connection and dispatches it on its protocol identifier; true when it
// was registered. Holds the connection's admission `ticket` until it ends, or hands it to the
// connection's registration.
quic::Task<bool> serve_incoming(quic::Incoming incoming, std::shared_ptr<NetShared> shared,
                                PairingSide pairing, MembershipCopy membership,
                                std::chrono::milliseconds proof_bound,
                                std::shared_ptr<RoomCloser> closer, ConnTicket ticket) {
  using namespace asio::experimental::awaitable_operators;
  auto handshake = co_await (incoming.accept() || closer->closed_early());
  if (handshake.index() == 1) co_return false;  // the handshake was abandoned to make room
  auto conn = std::get<0>(std::move(handshake));
  if (!conn) co_return false;  // a failed handshake is dropped without a word
  if (!closer->established(*conn)) co_return false;
  if (conn->alpn() == kPairAlpn) {
    // A pairing connection is the responder's alone: never registered, no presence event. Its
    // codes are read off the ceremony clock, which is not known before the first measurement.
    (void)co_await pairing::await_ntp_offset();
    auto on_gate = ceremony_marker(std::make_shared<ConnTicket>(std::move(ticket)));
    co_await pairing::serve_pair_responder(std::move(*conn), pairing.own_key,
                                           std::move(pairing.gate), std::move(pairing.lines),
                                           pairing.timings, std::move(on_gate));
    co_return false;
  }
  std::set<std::string> proven;
  if (membership.source) {
    mesh::QuicProofLink link(*conn);
    auto result =
        co_await prove_membership(link, mesh::ProofRole::acceptor, membership, proof_bound);
    if (!result) co_return false;  // dropped without a word, never registered
    proven = std::move(*result);
  }
  (void)on_peer_connected(shared, *conn, std::move(proven), std::move(ticket),
                          membership.source.has_value());
  co_return true;
}

quic::Task<void> handle_incoming(quic::Incoming incoming, std::shared_ptr<NetShared> shared,
                                 PairingSide pairing, MembershipCopy membership,
                                 std::chrono::milliseconds proof_bound,
                                 std::shared_ptr<RoomCloser> closer, ConnTicket ticket) {
  const bool registered = co_await serve_incoming(
      std::move(incoming), std::move(shared), std::move(pairing), std::move(membership),
      proof_bound, std::move(closer), std::move(ticket));
  // A registered connection's watcher trims once it closes; this one is let go now.
  if (!registered) schedule_heap_trim();
}

// Closes the connections that stayed idle too long and writes the admission's line when one is
// due, for as long as the runtime runs.
quic::Task<void> sweep_admission(std::shared_ptr<ConnAdmission> admission,
                                 std::chrono::milliseconds idle_bound) {
  constexpr std::chrono::milliseconds kLongestPause{5000};
  const auto pause = std::clamp(idle_bound / 4, std::chrono::milliseconds(1), kLongestPause);
  for (;;) {
    co_await quic::sleep_for(pause);
    admission->sweep();
  }
}

quic::Task<void> accept_loop(quic::Endpoint endpoint, std::shared_ptr<NetShared> shared,
                             PairingSide pairing, std::optional<mesh::MembershipSource> membership,
                             std::shared_ptr<MeshHookSlot> hooks, ProofBounds bounds,
                             std::shared_ptr<ConnAdmission> admission) {
  for (;;) {
    auto incoming = co_await net::accept_incoming(endpoint);
    if (!incoming) co_return;  // the endpoint is closed
    // The endpoint asks for the proof as first packets arrive; one that came in a burst before
    // the counts rose is asked here, so that what first packets alone hold never passes half.
    if (!incoming->source_proven() && admission->wants_address_proof()) {
      incoming->retry();
      continue;
    }
    // Counted from before the handshake: past a limit the attempt costs one refusing packet.
    auto ticket = admission->admit(incoming->remote_address());
    if (!ticket) {
      incoming->refuse(std::string(ticket.error()));
      continue;
    }
    // Closable before the next admit, which may choose it.
    auto closer = std::make_shared<RoomCloser>();
    ticket->closable([closer](std::string_view reason) { closer->close(reason); },
                     [closer] { return closer->spoke(); });
    base::Json own_addr;
    if (membership) own_addr = quic::endpoint_addr_to_json(net::endpoint_addr(endpoint));
    MembershipCopy copy =
        copy_membership(membership, *hooks, std::move(own_addr), pairing.own_key, bounds.exchange);
    quic::spawn_task(shared->runtime,
                     handle_incoming(std::move(*incoming), shared, pairing, std::move(copy),
                                     bounds.acceptor, std::move(closer), std::move(*ticket)));
  }
}

IoResult<std::shared_ptr<StreamEntry>> find_stream(NetShared& shared, std::uint64_t stream_id) {
  auto streams = shared.streams.lock();
  auto row = streams->find(stream_id);
  if (row == streams->end()) {
    return base::io_fail(IoErrorKind::not_found, "no such stream " + std::to_string(stream_id));
  }
  return row->second;
}

// The largest pipelined send done on the caller's thread.
constexpr std::size_t kSendNowBytes = 16u << 10;

// One send begun on a ChainedStreamSender and not yet ended.
struct PendingSend {
  std::shared_ptr<StreamEntry> entry;
  std::span<const std::uint8_t> bytes;
  bool finish = false;
  std::promise<IoResult<void>> result;
};

// The sends of a ChainedStreamSender that wait for a turn, and whether a turn runs. Shared with
// the running turn, which may outlive the sender.
struct SendQueue {
  std::mutex mutex;
  std::deque<PendingSend> waiting;
  bool running = false;
};

// Runs `turn` (the sends at the head of the queue that go together) on `strand` under the bound,
// as send_on_stream does each send: a send that has not gone through `bound` after the one before
// it fails with the bound's text. Each send's result is set as soon as it has gone through. The
// bound is a timer that cancels the task where it waits (through `cancel`, the slot the task was
// spawned with). Sends of the turn after one that failed are handed back to the queue's head,
// where they run again on their own.
quic::Task<void> send_turn(std::shared_ptr<NetShared> shared, std::shared_ptr<SendQueue> queue,
                           std::vector<PendingSend> turn, std::chrono::milliseconds bound,
                           std::shared_ptr<asio::cancellation_signal> cancel) {
  std::size_t ended = 0;  // sends of the turn whose result is set
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto timed_out = std::make_shared<bool>(false);
  // Counts the arming of the timer: a wait that expired just before the timer was armed anew
  // can no longer be cancelled, and must not end the send it was not armed for.
  auto armed = std::make_shared<std::uint64_t>(0);
  const auto arm = [&] {
    timer.expires_after(bound);
    // The timer's handler runs on this task's strand, where the signal must be emitted.
    timer.async_wait([cancel, timed_out, armed, mine = ++*armed](std::error_code ec) {
      if (ec || *armed != mine) return;
      *timed_out = true;
      cancel->emit(asio::cancellation_type::all);
    });
  };
  const auto bound_failure = [&] {
    return base::io_fail(IoErrorKind::other, quic_op_bound_text(bound));
  };
  arm();
  try {
    IoResult<void> outcome;
    PendingSend& first = turn.front();
    if (turn.size() == 1) {
      outcome = co_await stream_send_task(shared, first.entry, first.bytes, first.finish);
    } else {
      std::vector<std::span<const std::uint8_t>> pieces;
      pieces.reserve(turn.size());
      for (const PendingSend& send : turn) pieces.push_back(send.bytes);
      outcome = co_await stream_send_pieces(first.entry, pieces, [&](std::size_t sent) {
        while (ended < sent) turn[ended++].result.set_value(IoResult<void>{});
        arm();  // the next send's bound starts now
      });
    }
    timer.cancel();
    if (ended < turn.size()) {
      turn[ended++].result.set_value(*timed_out ? bound_failure() : std::move(outcome));
    }
  } catch (const std::system_error& error) {
    timer.cancel();
    if (*timed_out && error.code() == asio::error::operation_aborted) {
      turn[ended++].result.set_value(bound_failure());
    } else {
      turn[ended++].result.set_exception(std::current_exception());
    }
  } catch (...) {
    // What block_on would have rethrown on the connection's thread is rethrown there by get().
    timer.cancel();
    turn[ended++].result.set_exception(std::current_exception());
  }
  if (ended < turn.size()) {
    std::lock_guard lock(queue->mutex);
    for (std::size_t i = turn.size(); i-- > ended;) queue->waiting.push_front(std::move(turn[i]));
  }
}

class ChainedStreamSender final : public StreamSender {
 public:
  ChainedStreamSender(quic::Runtime& runtime, std::shared_ptr<NetShared> shared,
                      std::chrono::milliseconds bound)
      : strand_(asio::make_strand(runtime.executor())), shared_(std::move(shared)), bound_(bound) {}

  std::future<IoResult<void>> begin(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                    bool finish) override {
    std::promise<IoResult<void>> result;
    auto future = result.get_future();
    auto entry = find_stream(*shared_, stream_id);
    if (!entry) {
      result.set_value(std::unexpected(std::move(entry.error())));
      return future;
    }
    std::unique_lock lock(queue_->mutex);
    // Once every earlier send has ended, a small one that needs no wait is done here: no worker
    // is woken for it. A large one goes to a worker, so that this thread can take the next one
    // while QUIC encrypts and sends it.
    if (bytes.size() <= kSendNowBytes && !queue_->running) {
      lock.unlock();
      if (auto now = try_send_now(*shared_, **entry, bytes, finish)) {
        result.set_value(std::move(*now));
        return future;
      }
      lock.lock();
    }
    queue_->waiting.push_back(PendingSend{std::move(*entry), bytes, finish, std::move(result)});
    if (!queue_->running) {
      queue_->running = true;
      lock.unlock();
      start_turn(shared_, queue_, strand_, bound_);
    }
    return future;
  }

 private:
  // Spawns the turn of the sends at the head of the queue: the first and every one after it on
  // the same stream that neither finishes nor follows one that does. Once it ends, the next turn
  // starts, until no send waits. The queue must be running.
  static void start_turn(const std::shared_ptr<NetShared>& shared,
                         const std::shared_ptr<SendQueue>& queue,
                         const asio::strand<quic::Executor>& strand,
                         std::chrono::milliseconds bound) {
    std::vector<PendingSend> turn;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->waiting.empty()) {
        queue->running = false;
        return;
      }
      do {
        turn.push_back(std::move(queue->waiting.front()));
        queue->waiting.pop_front();
      } while (!turn.back().finish && !queue->waiting.empty() &&
               queue->waiting.front().entry == turn.front().entry &&
               !queue->waiting.front().finish);
    }
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        strand, send_turn(shared, queue, std::move(turn), bound, cancel),
        asio::bind_cancellation_slot(
            cancel->slot(), [shared, queue, strand, bound, cancel](std::exception_ptr failure) {
              quic::detail::report_task_failure(failure);
              start_turn(shared, queue, strand, bound);
            }));
  }

  // Every turn runs here: they run one after another anyway, and a strand made once spares each
  // the making of its own.
  asio::strand<quic::Executor> strand_;
  std::shared_ptr<NetShared> shared_;
  const std::chrono::milliseconds bound_;
  std::shared_ptr<SendQueue> queue_ = std::make_shared<SendQueue>();
};

std::optional<std::uint64_t> find_op(base::Poisonable<std::map<std::uint64_t, std::uint64_t>>& ops,
                                     std::uint64_t op_id) {
  auto map = ops.lock();
  auto it = map->find(op_id);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string quic_op_bound_text(std::chrono::milliseconds bound) {
  const auto ms = static_cast<std::uint64_t>(bound.count() < 0 ? 0 : bound.count());
  std::string duration;
  if (ms >= 1000) {
    duration = std::to_string(ms / 1000);
    if (std::uint64_t frac = ms % 1000; frac != 0) {
      std::string digits = std::to_string(1000 + frac).substr(1);
      while (digits.back() == '0') digits.pop_back();
      duration += "." + digits;
    }
    duration += "s";
  } else if (ms > 0) {
    duration = std::to_string(ms) + "ms";
  } else {
    duration = "0ns";
  }
  return "broker QUIC op exceeded the " + duration +
         " bound (peer unresponsive) — failing as an ordinary per-peer error";
}

QuicNetHost::QuicNetHost(std::unique_ptr<quic::Runtime> runtime, quic::Endpoint endpoint,
                         std::shared_ptr<NetShared> shared,
                         std::shared_ptr<MeshHookSlot> mesh_hooks, proto::PublicKey own_public_key,
                         std::optional<mesh::MembershipSource> membership,
                         std::chrono::milliseconds quic_op_bound,
                         std::chrono::milliseconds exchange_bound,
                         pairing::JoinTimings join_timings,
                         std::shared_ptr<ConnAdmission> admission,
                         std::shared_ptr<pairing::ServedMeets> own_meets)
    : runtime_(std::move(runtime)),
      endpoint_(std::move(endpoint)),
      shared_(std::move(shared)),
      mesh_hooks_(std::move(mesh_hooks)),
      dial_ops_("dial op map lock poisoned"),
      open_ops_("stream open op map lock poisoned"),
      own_public_key_(own_public_key),
      membership_(std::move(membership)),
      own_id_hex_(proto::public_key_hex(own_public_key)),
      loopback_conn_("loopback connection lock poisoned"),
      quic_op_bound_ms_(static_cast<std::uint64_t>(quic_op_bound.count())),
      exchange_bound_(exchange_bound),
      join_timings_(join_timings),
      admission_(std::move(admission)),
      own_meets_(std::move(own_meets)) {}

QuicNetHost::~QuicNetHost() {
  // The endpoint and the tables hold I/O objects of the runtime: their last references must go
  // while its services still exist, so this host lets go of its own before the runtime stops. The
  // stopping runtime then destroys every task, and with the tasks the last references.
  endpoint_.reset();
  shared_.reset();
  runtime_.reset();
}

template <class T>
IoResult<T> QuicNetHost::bound_quic_op(quic::Task<IoResult<T>> op) {
  const std::chrono::milliseconds bound = quic_op_bound();
  auto outcome = runtime_->block_on_bounded(std::move(op), bound);
  // An op that got through after all, just past the bound, has done what it does (registered a
  // connection or a stream, sent its bytes): the caller is told so, or the tables would hold what
  // the answer denies. One that failed late failed because it was cancelled.
  if (outcome.value && (outcome.in_time || outcome.value->has_value())) {
    return std::move(*outcome.value);
  }
  return base::io_fail(IoErrorKind::other, quic_op_bound_text(bound));
}

std::uint64_t QuicNetHost::conn_count() { return nethost::conn_count(*shared_); }

std::string QuicNetHost::node_id_hex() { return own_id_hex_; }

base::Json QuicNetHost::own_addr() {
  return quic::endpoint_addr_to_json(net::endpoint_addr(*endpoint_));
}

IoResult<DialedConn> QuicNetHost::dial(const EndpointAddr& addr) {
  // Taken on this thread: the task gets copies, and a connection without membership costs
  // nothing more than its connect.
  MembershipCopy membership =
      copy_membership(membership_, *mesh_hooks_, membership_ ? own_addr() : base::Json(),
                      own_public_key_, exchange_bound_);
  return bound_quic_op(dial_peer(*endpoint_, shared_, addr, std::move(membership)));
}

void QuicNetHost::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
  dial_ops_.lock()->insert_or_assign(op_id, conn_id);
}

std::optional<std::uint64_t> QuicNetHost::lookup_dial_op(std::uint64_t op_id) {
  return find_op(dial_ops_, op_id);
}

std::optional<std::string> QuicNetHost::conn_remote_id_hex(std::uint64_t conn_id) {
  return nethost::conn_remote_id_hex(*shared_, conn_id);
}

base::Json QuicNetHost::conn_remote_addr(std::uint64_t conn_id) {
  return nethost::conn_remote_addr(*shared_, conn_id);
}

DialedConn QuicNetHost::dial_loopback() {
  // Held to the end, so two first calls at once still make one row.
  auto slot = loopback_conn_.lock();
  if (!*slot) {
    const std::uint64_t conn_id = shared_->take_conn_id();
    shared_->conns.lock()->emplace(conn_id, ConnEntry{std::nullopt, own_id_hex_, {}});
    *slot = conn_id;
  }
  return DialedConn{**slot, own_id_hex_};
}

std::optional<std::uint64_t> QuicNetHost::loopback_conn_id() { return *loopback_conn_.lock(); }

IoResult<std::uint64_t> QuicNetHost::open_stream(std::uint64_t conn_id) {
  std::optional<quic::Connection> conn;
  std::string remote_id_hex;
  {
    auto conns = shared_->conns.lock();
    auto row = conns->find(conn_id);
    if (row == conns->end()) {
      return base::io_fail(IoErrorKind::not_found, "no such conn " + std::to_string(conn_id));
    }
    conn = row->second.conn;
    remote_id_hex = row->second.remote_id_hex;
  }
  // The loopback row's streams are in-process pipes: nothing to wait for, so no bound.
  if (!conn) return nethost::loopback_open(shared_, remote_id_hex, conn_id);
  // An open that need not wait is done on this thread: no worker is woken for it.
  if (auto stream = conn->try_open_bi_now()) {
    return register_stream(shared_, conn_id, remote_id_hex, source_network(*conn),
                           SendHalf(std::move(stream->send)), RecvHalf(std::move(stream->recv)),
                           true);
  }
  return bound_quic_op(
      open_stream_task(std::move(*conn), std::move(remote_id_hex), shared_, conn_id));
}

void QuicNetHost::record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
  open_ops_.lock()->insert_or_assign(op_id, stream_id);
}

std::optional<std::uint64_t> QuicNetHost::lookup_stream_open_op(std::uint64_t op_id) {
  return find_op(open_ops_, op_id);
}

IoResult<void> QuicNetHost::send_on_stream(std::uint64_t stream_id,
                                           std::span<const std::uint8_t> bytes, bool finish) {
  auto entry = find_stream(*shared_, stream_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto now = try_send_now(*shared_, **entry, bytes, finish)) return std::move(*now);
  // The bytes are not copied here: this thread waits until the send has ended or unwound, and
  // the stream copies them once into its send buffer.
  return bound_quic_op(stream_send_task(shared_, std::move(*entry), bytes, finish));
}

std::unique_ptr<StreamSender> QuicNetHost::stream_sender() {
  return std::make_unique<ChainedStreamSender>(*runtime_, shared_, quic_op_bound());
}

std::vector<wire::NetStreamInfo> QuicNetHost::list_streams() {
  return nethost::list_streams(*shared_);
}

IoResult<void> QuicNetHost::subscribe_stream(std::uint64_t stream_id,
                                             const std::shared_ptr<wire::ConnWriter>& writer,
                                             std::uint64_t from_seq) {
  return nethost::subscribe_stream(*shared_, stream_id, writer, from_seq);
}

void QuicNetHost::unsubscribe_stream(std::uint64_t stream_id,
                                     const std::shared_ptr<wire::ConnWriter>& writer) {
  nethost::unsubscribe_stream(*shared_, stream_id, writer.get());
}

void QuicNetHost::subscribe_presence(const std::shared_ptr<wire::ConnWriter>& writer,
                                     std::uint64_t from_seq) {
  shared_->presence.lock()->attach(writer, from_seq);
}

void QuicNetHost::unsubscribe_presence(const std::shared_ptr<wire::ConnWriter>& writer) {
  shared_->presence.lock()->detach(writer.get());
}

PairJoinOutcome QuicNetHost::spawn_pair_join(std::string_view subnet, std::string_view code,
                                             std::optional<EndpointAddr> responder) {
  // The broker thread is held for the whole join; the join bounds its own steps. Its code is
  // read off the ceremony clock: a first measurement still under way is waited for here.
  (void)pairing::cached_ntp_offset();
  return runtime_->block_on(pairing::run_join_ceremony(*endpoint_, std::string(subnet),
                                                       std::string(code), std::move(responder),
                                                       join_timings_, own_meets_));
}

NetHostConfig loopback_net_config() {
  return NetHostConfig{
      .relay = {.kind = net::RelayChoice::Kind::Disabled},
      .identity = proto::generate_identity(),
      .bind = {.mode = net::BindMode::Loopback},
      .no_mdns = true,
  };
}

IoResult<std::unique_ptr<QuicNetHost>> start_net_host(NetHostConfig config) {
  // Process-wide, last start wins; a loopback node never asks a time server.
  pairing::set_ntp_enabled(config.bind.mode != net::BindMode::Loopback);
  // Measured off the runtime, which reads only what is known: started now, it is known by the
  // time a ceremony reads the clock.
  if (pairing::ntp_enabled()) pairing::prime_ntp_offset();
  std::unique_ptr<quic::Runtime> runtime;
  try {
    runtime = std::make_unique<quic::Runtime>(kNetRuntimeWorkers, std::string(kNetRuntimeName));
  } catch (const std::system_error& e) {
    return std::unexpected(base::io_error_from_errno(e.code().value(), "net host runtime"));
  }

  auto admission = std::make_shared<ConnAdmission>(config.conns);
  auto bound = runtime->block_on(
      net::bind_endpoint(config.identity, config.relay, config.no_mdns,
                         {std::string(net::kNetAlpn), std::string(kPairAlpn)}, config.bind,
                         [weak = std::weak_ptr<ConnAdmission>(admission)] {
                           auto held = weak.lock();
                           return held && held->wants_address_proof();
                         }));
  if (!bound) {
    runtime.reset();  // its workers are joined before the error is returned
    return base::io_fail(IoErrorKind::other, bound.error().display());
  }
  quic::Endpoint endpoint = std::move(*bound);

  auto shared = std::make_shared<NetShared>(runtime->executor(), config.streams);
  const proto::PublicKey own_public_key = proto::public_key(config.identity);
  auto mesh_hooks = std::make_shared<MeshHookSlot>("mesh hook slot lock poisoned");
  runtime->spawn(sweep_admission(admission, config.conns.idle_bound));
  // One cap for every line a stranger can cause on this node, pairing and meet alike.
  auto stranger_lines = pairing::make_stranger_lines();
  runtime->spawn(accept_loop(endpoint, shared,
                             PairingSide{std::make_shared<pairing::PairingGate>(), stranger_lines,
                                         own_public_key, config.responder_timings},
                             config.membership, mesh_hooks,
                             ProofBounds{config.seed_proof_bound, config.exchange_bound},
                             admission));
  auto own_meets = std::make_shared<pairing::ServedMeets>();
  pairing::spawn_meet_listener(runtime->executor(), endpoint,
                               {.relay = config.relay,
                                .no_mdns = config.no_mdns,
                                .bind = config.bind,
                                .served = own_meets,
                                .lines = stranger_lines});
  runtime->spawn(sweep_streams(shared));
  return std::unique_ptr<QuicNetHost>(new QuicNetHost(
      std::move(runtime), std::move(endpoint), std::move(shared), std::move(mesh_hooks),
      own_public_key, std::move(config.membership), config.quic_op_bound, config.exchange_bound,
      config.join_timings, std::move(admission), std::move(own_meets)));
}

}  // namespace yav::nethost
