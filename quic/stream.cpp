// The two halves of a stream: writes and the finish, reads into the caller's buffers or into
// blocks, and the stop of either half.

#include "quic/endpoint.hpp"
#include "quic/endpoint_impl.hpp"

namespace yav::quic {

// A handle without a connection has nothing to give back. Otherwise the handler takes copies,
// because this object is gone by the time it runs. A half neither finished nor reset gets a finish
// whose outcome nobody awaits, and the release comes after it in the same handler.
SendStream::~SendStream() {
  if (!conn_) return;
  asio::post(conn_->impl->ep->serial, [conn = conn_->impl, id = id_, done = done_] {
    if (!done) {
      auto op = std::make_shared<detail::WriteOp>();
      op->finish = true;
      conn->start_write(id, op);
    }
    conn->release_half(id);
  });
}

// The one-element array lives in this coroutine's frame, which stays suspended until the inner
// call ends, so the span over it holds.
Task<std::expected<void, std::string>> SendStream::write_all(std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> pieces[] = {data};
  co_return co_await write_all(std::span<const std::span<const std::uint8_t>>(pieces));
}

// Each round offers the connection all that is left, waits for the op, and moves on by the count
// it took. With pieces of 3 and 5 bytes and 4 taken, the first piece is used up and 4 bytes of the
// second go into the next round.
Task<std::expected<void, std::string>> SendStream::write_all(
    std::span<const std::span<const std::uint8_t>> pieces, std::function<void(std::size_t)> taken) {
  // Copies in the coroutine's frame: nothing after a suspension reads this handle's members.
  auto conn = conn_;
  const auto id = id_;
  std::vector<std::span<const std::uint8_t>> left(pieces.begin(), pieces.end());
  std::size_t first = 0;  // the first piece not queued in full
  std::size_t queued = 0;
  for (;;) {
    while (first < left.size() && left[first].empty()) ++first;
    // Empty pieces were skipped just before, so a list with no bytes at all succeeds without
    // queueing an op.
    if (first == left.size()) break;
    auto op = std::make_shared<detail::WriteOp>();
    // The op only views `left`, so `left` may change only after the wait below has ended.
    op->pieces = std::span(left).subspan(first);
    detail::on_serial(conn->impl->ep->serial, op,
                      [c = conn->impl, id](auto op) { c->start_write(id, op); });
    co_await op->wake->wait();
    if (!op->error.empty()) co_return std::unexpected(op->error);
    queued += op->taken;
    for (std::size_t n = op->taken; n > 0;) {
      const std::size_t k = std::min(n, left[first].size());
      left[first] = left[first].subspan(k);
      n -= k;
      if (left[first].empty()) ++first;
    }
    if (taken) taken(queued);
  }
  co_return std::expected<void, std::string>{};
}

// The lambda runs on the calling thread before try_run returns, so capturing by reference holds.
// Gives nullopt, with nothing written, when the serial executor is busy.
std::optional<std::expected<void, std::string>> SendStream::try_write_now(
    std::span<const std::uint8_t> data, bool finish) {
  const auto& conn = conn_->impl;
  std::optional<std::expected<void, std::string>> outcome;
  if (!conn->ep->serial.context().try_run([&] { outcome = conn->write_now(id_, data, finish); })) {
    return std::nullopt;
  }
  // Set only for a finish that succeeded; otherwise the destructor still queues one.
  if (outcome && *outcome && finish) done_ = true;
  return outcome;
}

// An op without pieces that carries just the finish. `done_` is written after the wait, so the
// handle must outlive this task.
Task<std::expected<void, std::string>> SendStream::finish() {
  auto conn = conn_;
  const auto id = id_;
  auto op = std::make_shared<detail::WriteOp>();
  op->finish = true;
  detail::on_serial(conn->impl->ep->serial, op,
                    [c = conn->impl, id](auto op) { c->start_write(id, op); });
  co_await op->wake->wait();
  if (!op->error.empty()) co_return std::unexpected(op->error);
  done_ = true;
  co_return std::expected<void, std::string>{};
}

// `done_` is set at once, not in the handler, so a destructor that runs right after adds no finish
// behind the reset.
void SendStream::reset(std::uint64_t code) {
  done_ = true;
  asio::post(conn_->impl->ep->serial,
             [c = conn_->impl, id = id_, code] { c->reset_sending(id, code); });
}

// A half neither read to its end nor stopped is stopped with code 0, before the release in the
// same handler.
RecvStream::~RecvStream() {
  if (!conn_) return;
  asio::post(conn_->impl->ep->serial, [conn = conn_->impl, id = id_, done = done_] {
    if (!done) conn->stop_reading(id, 0);
    conn->release_half(id);
  });
}

// The common path of every read: the caller fills in what it wants, and looks at the outcome once
// this returns. A clean end marks the half done, so the destructor does not stop a stream that is
// already over.
Task<void> RecvStream::run_read(std::shared_ptr<detail::ReadOp> op) {
  auto conn = conn_;
  const auto id = id_;
  detail::on_serial(conn->impl->ep->serial, op,
                    [c = conn->impl, id](auto op) { c->start_read(id, op); });
  co_await op->wake->wait();
  if (!op->outcome.error && op->outcome.size == 0 && op->outcome.fin) done_ = true;
}

Task<std::expected<std::optional<std::vector<std::uint8_t>>, std::string>> RecvStream::read_chunk(
    std::size_t max) {
  using Result = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;
  auto op = std::make_shared<detail::ReadOp>();
  // A `max` of 0 becomes 1, so each op asks for at least one byte.
  op->max = max == 0 ? 1 : max;
  co_await run_read(op);
  if (op->outcome.error) co_return Result(std::unexpect, *op->outcome.error);
  if (op->outcome.fin) co_return Result(std::nullopt);
  co_return Result(std::move(op->data));
}

Task<std::expected<std::optional<std::size_t>, std::string>> RecvStream::read_into(
    std::span<std::uint8_t> out) {
  const std::span<std::uint8_t> outs[] = {out};
  co_return co_await read_into(std::span<const std::span<std::uint8_t>>(outs));
}

Task<std::expected<std::optional<std::size_t>, std::string>> RecvStream::read_into(
    std::span<const std::span<std::uint8_t>> outs) {
  using Result = std::expected<std::optional<std::size_t>, std::string>;
  if (outs.empty() || outs.front().empty()) {
    co_return Result(std::unexpect, "read into an empty buffer");
  }
  auto op = std::make_shared<detail::ReadOp>();
  op->into = outs;
  co_await run_read(op);
  // Bytes handed over in blocks are copied here, in the reading coroutine, not in the serial
  // handler that would hold up the connection's other work. Clearing lets go of the blocks without
  // waiting for the op to go away.
  if (op->handed.size > 0) {
    op->handed.copy_to(outs);
    op->handed.clear();
  }
  if (op->outcome.error) co_return Result(std::unexpect, *op->outcome.error);
  if (op->outcome.fin) co_return Result(std::nullopt);
  co_return Result(op->outcome.size);
}

// Shrinks `out` by what each read gave: 10 bytes may come as 4 and then 6. An empty `out` succeeds
// without touching the stream, and an end before the last byte is an error.
Task<std::expected<void, std::string>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto got = co_await read_into(out);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return std::unexpected("finished early");
    out = out.subspan(**got);
  }
  co_return std::expected<void, std::string>{};
}

Task<std::expected<std::vector<std::uint8_t>, std::string>> RecvStream::read_to_end(
    std::size_t limit) {
  std::vector<std::uint8_t> all;
  for (;;) {
    // Asks for one byte beyond the limit, to tell a stream that just fits from one too long. With
    // a limit of 10 and 10 bytes held it asks for 1: the end returns them, a byte fails. `all`
    // never exceeds the limit, so the subtraction cannot wrap.
    auto chunk = co_await read_chunk(limit - all.size() + 1);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return all;
    if (all.size() + (*chunk)->size() > limit) co_return std::unexpected("stream too long");
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

// Marked done first, so the destructor does not stop the half again with code 0.
void RecvStream::stop(std::uint64_t code) {
  done_ = true;
  stopper()(code);
}

std::function<void(std::uint64_t)> RecvStream::stopper() const {
  // A stopper may outlive the connection by long (a finished stream's log keeps it); it must not
  // keep the connection's state alive, and a connection that is gone has nothing to stop.
  return [weak = std::weak_ptr<detail::ConnImpl>(conn_->impl), id = id_](std::uint64_t code) {
    auto c = weak.lock();
    if (!c) return;
    // The handler holds the strong pointer, so the connection's state lasts until the stop has
    // run.
    asio::post(c->ep->serial, [c, id, code] { c->stop_reading(id, code); });
  };
}

}  // namespace yav::quic
