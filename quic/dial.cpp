// Dialing: one handshake towards one address, and the race of a dial's addresses, each started
// a stagger after the last, the first connection made winning.

#include <asio/this_coro.hpp>

#include "quic/endpoint_impl.hpp"
#include "quic/task_set.hpp"

namespace yav::quic::detail {

namespace {

// How long a dial waits on one address before it tries the next one too; a failure moves on at
// once. Long enough for a handshake on most paths, short enough not to be felt.
constexpr auto kDialStagger = std::chrono::milliseconds(250);

// Why one attempt made no connection.
struct AttemptFailure {
  std::string text;
  std::optional<std::string> refused;  // the reason of a refusal
};

}  // namespace

// One handshake towards `remote`, one of the attempts of `race`. The connection is owned by the
// handle it returns: dropping it unused closes the connection. A cancelled attempt abandons its
// connection.
Task<std::expected<std::shared_ptr<ConnHandle>, AttemptFailure>> attempt(
    std::shared_ptr<EndpointHandle> handle, SocketAddr remote, NodeId id, std::string alpn,
    std::shared_ptr<DialRace> race) {
  auto& impl = handle->impl;
  Socket* socket = nullptr;
  for (auto& s : impl->sockets) {
    if (s->local.v6 == remote.v6) {
      socket = s.get();
      break;
    }
  }
  auto op = std::make_shared<HandshakeOp>();
  op->race = std::move(race);
  bool cancelled = false;
  try {
    on_serial(impl->serial, op,
              [impl, remote, socket, id, alpn = std::move(alpn)](auto op) mutable {
                impl->start_connect(remote, socket, id, std::move(alpn), op);
              });
    co_await op->wake->wait();
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    asio::post(impl->serial, [op] {
      if (op->conn) op->conn->abandon();
    });
    throw std::system_error(asio::error::operation_aborted);
  }
  if (!op->error.empty()) co_return std::unexpected(AttemptFailure{op->error, op->refused});
  co_return std::make_shared<ConnHandle>(op->conn);
}

namespace {

// What one task of a dial race ends with: an attempt's outcome, or a stagger that elapsed.
struct RaceEvent {
  std::size_t attempt = 0;  // the index of the address; for a stagger, the attempts started then
  bool stagger = false;
  std::expected<std::shared_ptr<ConnHandle>, AttemptFailure> outcome;
};

Task<RaceEvent> attempt_event(std::shared_ptr<EndpointHandle> handle, SocketAddr remote,
                              std::size_t index, NodeId id, std::string alpn,
                              std::shared_ptr<DialRace> race) {
  auto outcome = co_await attempt(std::move(handle), remote, id, std::move(alpn), std::move(race));
  co_return RaceEvent{index, false, std::move(outcome)};
}

Task<RaceEvent> stagger_event(std::size_t started) {
  co_await sleep_for(kDialStagger);
  co_return RaceEvent{started, true, std::unexpected(AttemptFailure{})};
}

}  // namespace

Task<std::expected<std::shared_ptr<ConnHandle>, ConnectError>> race_attempts(
    std::shared_ptr<EndpointHandle> handle, std::vector<SocketAddr> order, NodeId id,
    std::string alpn) {
  // Every task lives in the set: leaving this coroutine (a winner, all failed, or the caller's
  // cancellation) aborts whatever still runs. Two attempts whose handshakes end at once are
  // told apart on the serial executor, where only the first completes (DialRace): the peer sees
  // one connection, never a second one that this side would close as soon as it came here.
  TaskSet<RaceEvent> tasks(co_await asio::this_coro::executor);
  auto race = std::make_shared<DialRace>();
  std::vector<AttemptFailure> failures(order.size());
  std::size_t started = 0, failed = 0;
  auto start_next = [&] {
    tasks.spawn(attempt_event(handle, order[started], started, id, alpn, race));
    ++started;
    if (started < order.size()) tasks.spawn(stagger_event(started));
  };
  start_next();
  while (failed < order.size()) {
    auto event = co_await tasks.next();
    if (!event) break;
    if (!*event) continue;  // nothing here aborts a task: only a task that stopped on a fault
    auto& e = **event;
    if (e.stagger) {
      // Only the stagger of the newest attempt counts: a failure may have started the next
      // attempt early.
      if (e.attempt == started && started < order.size()) start_next();
      continue;
    }
    if (e.outcome) co_return std::move(*e.outcome);
    failures[e.attempt] = e.outcome.error();
    ++failed;
    if (started < order.size()) start_next();
  }
  ConnectError error;
  for (std::size_t i = 0; i < started; ++i) {
    if (i > 0) error.text += "; ";
    error.text += order[i].to_string() + ": " + failures[i].text;
    if (failures[i].refused) error.refusals.push_back({order[i], *failures[i].refused});
  }
  co_return std::unexpected(std::move(error));
}

}  // namespace yav::quic::detail
