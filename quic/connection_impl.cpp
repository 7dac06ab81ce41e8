// The connection's state machine on the serial executor: datagrams in and out, the timer, and
// the waits of stream opens, reads, writes and closes.

#include <asio/dispatch.hpp>

#include "quic/endpoint_impl.hpp"

namespace yav::quic::detail {

namespace {

// Batches one connection sends before others on the endpoint get a turn.
constexpr int kSendBatchesPerTurn = 4;
// A write that finds less room than this in the stream's send buffer waits for more, so a
// large write is not copied in slivers as acknowledgements trickle in.
constexpr std::size_t kMinWritePiece = 256 << 10;

// The reason a peer's endpoint gave for turning a connection attempt away, when it did so.
std::optional<std::string> refusal_reason(const std::optional<CloseInfo>& closed) {
  if (!closed || closed->kind != CloseInfo::Kind::peer_transport ||
      closed->code != NGTCP2_CONNECTION_REFUSED) {
    return std::nullopt;
  }
  return closed->reason;
}

}  // namespace

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> endpoint, std::unique_ptr<ConnCore> core,
                   Socket* socket)
    : ep(std::move(endpoint)), core_(std::move(core)), socket_(socket) {
  ep->live_conns.fetch_add(1, std::memory_order_relaxed);
  timer_.emplace(ep->serial);
  std::lock_guard lock(facts->mutex);
  facts->remote = core_->path().remote;
}

ConnImpl::~ConnImpl() { ep->live_conns.fetch_sub(1, std::memory_order_relaxed); }

void ConnImpl::release_io() { timer_.reset(); }

void ConnImpl::on_datagram(std::span<const std::uint8_t> data) {
  if (core_->state() == ConnCore::State::closing) {
    auto pkt = core_->close_packet();
    const std::size_t size = pkt.size();
    if (!pkt.empty()) send_datagrams(pkt, std::span(&size, 1));
    return;
  }
  core_->read_packet(data, now_ns());
}

void ConnImpl::drive() {
  if (removed_) return;
  ep->route(*this);
  service();
  flush();
  // An expiry that is already due is handled now: a timer armed in the past would only cost a
  // turn of the reactor and two timer resets before it came back here.
  if (!core_->is_closed() && core_->expiry() <= now_ns()) {
    core_->on_expiry(now_ns());
    flush();
  }
  ep->route(*this);
  service();
  if (core_->is_closed()) on_closed();
  arm_timer();
}

void ConnImpl::send_datagrams(std::span<const std::uint8_t> bytes,
                              std::span<const std::size_t> sizes) {
  if (!socket_ || ep->sockets_closed || socket_->blocked || bytes.empty()) return;
  const int fd = socket_->sock.native_handle();
  if (socket_->sender.send(fd, core_->path().remote, bytes, sizes) ==
      UdpSender::Outcome::would_block) {
    ep->wait_writable(socket_);
  }
}

void ConnImpl::flush() {
  if (!socket_ || ep->sockets_closed) return;
  for (int batch = 0; batch < kSendBatchesPerTurn && !socket_->blocked; ++batch) {
    ep->tx_sizes.clear();
    // Pacing spaces the bursts: past the first, QUIC writes nothing until its time has come.
    const auto written = core_->write_packets(
        std::span(ep->tx_buffer.get(), kSendBatchBytes + kMaxDatagramPayload),
        std::min(kSendBatchDatagrams, core_->send_quantum_packets()), ep->tx_sizes, now_ns());
    if (written.bytes == 0) break;
    send_datagrams(std::span(ep->tx_buffer.get(), written.bytes), ep->tx_sizes);
    if (!written.more) break;
    if (batch + 1 == kSendBatchesPerTurn && !drive_posted_) {
      // More to send: go on after whatever else waits on the serial executor.
      drive_posted_ = true;
      asio::post(ep->serial, [self = shared_from_this()] {
        self->drive_posted_ = false;
        self->drive();
      });
    }
  }
  if (core_->state() == ConnCore::State::closing) {
    auto pkt = core_->close_packet();
    const std::size_t size = pkt.size();
    if (!pkt.empty() && !closed_seen_) send_datagrams(pkt, std::span(&size, 1));
  }
}

void ConnImpl::arm_timer() {
  if (!timer_ || removed_) return;
  Tstamp at = core_->expiry();
  if (closed_seen_) return;
  if (at == UINT64_MAX) return;
  // An armed timer that fires no later stays: firing early only looks again (QUIC handles an
  // expiry that is not due yet as nothing to do), which is cheaper than re-arming at every turn.
  if (armed_for_ != 0 && armed_for_ <= at) return;
  armed_for_ = at;
  timer_->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer_->async_wait([weak = weak_from_this(), at](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      if (self->armed_for_ == at) {
        self->armed_for_ = 0;
        self->on_timer();
      }
    }
  });
}

void ConnImpl::on_timer() {
  core_->on_expiry(now_ns());
  drive();
}

void ConnImpl::on_closed() {
  if (closed_seen_) return;
  closed_seen_ = true;
  service();
  // Linger while closing or draining so late packets find the connection, then forget it.
  if (timer_ && core_->state() != ConnCore::State::closed) {
    timer_->expires_after(std::chrono::nanoseconds(core_->linger()));
    timer_->async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->ep->remove(self);
    });
  } else {
    ep->remove(shared_from_this());
  }
}

void ConnImpl::service() {
  const bool closed = core_->is_closed();
  const std::string closed_text = !closed ? std::string()
                                  : !failure_.empty()
                                      ? failure_
                                      : core_->close_info().value_or(CloseInfo{}).text();
  if (core_->state() == ConnCore::State::open && !handshake_seen_) {
    handshake_seen_ = true;
    std::lock_guard lock(facts->mutex);
    facts->remote_id = core_->peer_id().value_or(NodeId{});
    facts->alpn = core_->alpn();
  }
  if (!peer_sent_seen_ && core_->peer_sent_stream_data()) {
    peer_sent_seen_ = true;
    facts->peer_sent_data.store(true, std::memory_order_relaxed);
  }
  if (handshake_seen_ || closed) {
    for (auto& op : handshake_waiters_) {
      if (!closed && op->race && op->race->decided) {
        // Another attempt of the dial won: this one ends before its last flight goes out.
        core_->close(kDialRaceLostCode, kDialRaceLostReason, now_ns());
        if (op->wake->claim()) {
          op->error = std::string(kDialRaceLostReason);
          op->wake->fire();
        }
        continue;
      }
      if (!op->wake->claim()) {
        // The caller gave up: nobody will ever own this connection.
        if (!closed) core_->close(0, "", now_ns());
        continue;
      }
      if (!closed && op->race) op->race->decided = true;
      if (closed && !handshake_seen_) {
        op->error = closed_text;
        op->refused = refusal_reason(core_->close_info());
      }
      op->conn = shared_from_this();
      op->wake->fire();
    }
    handshake_waiters_.clear();
  }
  if (closed) {
    {
      std::lock_guard lock(facts->mutex);
      if (!facts->closed) facts->closed = core_->close_info().value_or(CloseInfo{});
    }
    for (auto& op : close_waiters_) op->wake->claim_and_fire();
    close_waiters_.clear();
  }
  while (!open_waiters_.empty()) {
    auto& op = open_waiters_.front();
    if (op->wake->done()) {
      open_waiters_.pop_front();
      continue;
    }
    if (closed) {
      if (op->wake->claim()) {
        op->error = closed_text;
        op->wake->fire();
      }
    } else if (core_->can_open_bidi()) {
      if (op->wake->claim()) {
        op->id = *core_->open_bidi();
        halves_[op->id] = 2;
        op->wake->fire();
      }
    } else {
      break;
    }
    open_waiters_.pop_front();
  }
  while (!accept_waiters_.empty()) {
    auto& op = accept_waiters_.front();
    if (op->wake->done()) {
      accept_waiters_.pop_front();
      continue;
    }
    if (core_->has_incoming_stream()) {
      if (op->wake->claim()) {
        op->id = *core_->take_incoming_stream();
        halves_[op->id] = 2;
        op->wake->fire();
      }
    } else if (closed) {
      if (op->wake->claim()) {
        op->error = closed_text;
        op->wake->fire();
      }
    } else {
      break;
    }
    accept_waiters_.pop_front();
  }
  for (auto it = readers_.begin(); it != readers_.end();) {
    auto& [id, op] = *it;
    if (op->wake->done()) {
      it = readers_.erase(it);
      continue;
    }
    if (core_->readable(id)) {
      if (op->wake->claim()) {
        op->outcome = op->into.empty() ? *core_->read(id, op->max, op->data)
                                       : *core_->read(id, op->into, &op->handed);
        op->wake->fire();
      }
      it = readers_.erase(it);
      continue;
    }
    ++it;
  }
  for (auto it = writers_.begin(); it != writers_.end();) {
    auto& [id, queue] = *it;
    while (!queue.empty()) {
      auto& op = queue.front();
      if (op->wake->done()) {
        queue.pop_front();
        continue;
      }
      if (auto err = core_->send_error(id)) {
        if (op->wake->claim()) {
          op->error = *err;
          op->wake->fire();
        }
        queue.pop_front();
        continue;
      }
      std::size_t room = 0;
      if (!op->finish) {
        const std::size_t limit = ep->config.transport.send_buffer_bytes;
        const std::size_t buffered = core_->send_buffered(id);
        room = buffered < limit ? limit - buffered : 0;
        std::size_t wanted = 0;
        for (const auto piece : op->pieces) wanted += piece.size();
        if (room < std::min(wanted, kMinWritePiece)) break;  // wait for acks
        room = std::min(room, wanted);
      }
      if (op->wake->claim()) {
        if (op->finish) {
          core_->queue_finish(id);
        } else {
          for (const auto piece : op->pieces) {
            if (op->taken == room) break;
            const std::size_t n = std::min(piece.size(), room - op->taken);
            core_->queue_send(id, piece.first(n));
            op->taken += n;
          }
        }
        op->wake->fire();
      }
      queue.pop_front();
    }
    it = queue.empty() ? writers_.erase(it) : std::next(it);
  }
}

void ConnImpl::start_handshake_wait(std::shared_ptr<HandshakeOp> op) {
  handshake_waiters_.push_back(std::move(op));
  drive();
}

void ConnImpl::start_open(std::shared_ptr<StreamOp> op) {
  open_waiters_.push_back(std::move(op));
  drive();
}

std::optional<std::int64_t> ConnImpl::open_now() {
  // Opening sends nothing: the peer learns of the stream with its first bytes, so nothing needs
  // driving.
  if (removed_ || !open_waiters_.empty() || !core_->can_open_bidi()) return std::nullopt;
  const std::int64_t id = *core_->open_bidi();
  halves_[id] = 2;
  return id;
}

void ConnImpl::start_accept(std::shared_ptr<StreamOp> op) {
  accept_waiters_.push_back(std::move(op));
  drive();
}

void ConnImpl::start_read(std::int64_t id, std::shared_ptr<ReadOp> op) {
  readers_[id] = std::move(op);
  drive();
}

void ConnImpl::start_write(std::int64_t id, std::shared_ptr<WriteOp> op) {
  writers_[id].push_back(std::move(op));
  drive();
}

std::optional<std::expected<void, std::string>> ConnImpl::write_now(
    std::int64_t id, std::span<const std::uint8_t> bytes, bool finish) {
  if (removed_) return std::nullopt;
  if (auto queued = writers_.find(id); queued != writers_.end() && !queued->second.empty()) {
    return std::nullopt;
  }
  if (auto err = core_->send_error(id)) return std::unexpected(*err);
  if (!bytes.empty()) {
    if (core_->send_buffered(id) + bytes.size() > ep->config.transport.send_buffer_bytes) {
      return std::nullopt;
    }
    core_->queue_send(id, bytes);
  }
  if (finish) core_->queue_finish(id);
  drive();
  return std::expected<void, std::string>{};
}

void ConnImpl::start_closed_wait(std::shared_ptr<CloseOp> op) {
  // A forgotten connection is driven no more, so a wait queued now would never be woken.
  if (removed_) {
    op->wake->claim_and_fire();
    return;
  }
  close_waiters_.push_back(std::move(op));
  drive();
}

void ConnImpl::close(std::uint64_t code, std::string_view reason) {
  if (removed_) return;
  core_->close(code, reason, now_ns());
  drive();
}

void ConnImpl::abandon() {
  // A connect or accept whose caller gave up before the handshake finished.
  if (!handshake_seen_) close(0, "");
}

void ConnImpl::unreachable(const std::string& text) {
  if (handshake_seen_ || removed_ || core_->is_closed()) return;
  failure_ = text;
  core_->close(0, "", now_ns());
  drive();
}

void ConnImpl::stop_reading(std::int64_t id, std::uint64_t code) {
  if (removed_) return;
  core_->stop_reading(id, code);
  drive();
}

void ConnImpl::reset_sending(std::int64_t id, std::uint64_t code) {
  if (removed_) return;
  core_->reset_sending(id, code);
  drive();
}

void ConnImpl::release_half(std::int64_t id) {
  if (--halves_[id] <= 0) {
    halves_.erase(id);
    core_->release_stream(id);
  }
}
}  // namespace yav::quic::detail
