/*
 * Moves bytes between coroutines through two rings, one for each direction. Reader and writer of a
 * ring share its mutex: each copies what it can, takes the other side's Wakeup and fires it after
 * unlocking. A side that can't go on leaves its own Wakeup in the ring, waits, and then checks the
 * state afresh. Closing either half sets a flag and wakes the other, which finds the flag on its
 * next pass.
 */
#include "quic/pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "quic/wakeup.hpp"

namespace yav::quic {

namespace detail {

// One direction: a ring of bytes, one waiting reader and one waiting writer at most.
struct PipeRing {
  // A capacity of 0 becomes 1: an empty buffer would make the index arithmetic divide by zero and
  // leave a writer no room.
  explicit PipeRing(std::size_t capacity) : buffer(capacity == 0 ? 1 : capacity) {}

  std::mutex mutex;
  std::vector<std::uint8_t> buffer;
  std::size_t head = 0;  // index of the oldest unread byte
  std::size_t size = 0;  // unread bytes
  bool writer_closed = false;
  bool reader_closed = false;
  // Set by the side about to wait and moved out under the mutex by the side that wakes it.
  std::shared_ptr<Wakeup> reader_waiting;
  std::shared_ptr<Wakeup> writer_waiting;
};

}  // namespace detail

namespace {

void wake(std::shared_ptr<Wakeup> wakeup) {
  if (wakeup) wakeup->claim_and_fire();
}

base::IoError broken_pipe() { return base::io_error_from_errno(EPIPE, "pipe write"); }

}  // namespace

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    // The old ring is closed first, so that a writer waiting on it wakes and fails instead of
    // hanging.
    close();
    ring_ = std::move(other.ring_);
  }
  return *this;
}

PipeReader::~PipeReader() { close(); }

void PipeReader::close() {
  if (!ring_) return;
  std::shared_ptr<Wakeup> writer;
  {
    std::lock_guard lock(ring_->mutex);
    ring_->reader_closed = true;
    // Unread bytes are discarded, as no one is left to read them.
    ring_->size = 0;
    writer = std::move(ring_->writer_waiting);
  }
  wake(std::move(writer));
  ring_.reset();
}

Task<base::IoResult<std::size_t>> PipeReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) co_return std::size_t{0};
  auto& ring = *ring_;
  for (;;) {
    std::shared_ptr<Wakeup> wakeup;
    std::shared_ptr<Wakeup> writer;
    std::size_t n = 0;
    {
      std::lock_guard lock(ring.mutex);
      if (ring.size > 0) {
        const std::size_t cap = ring.buffer.size();
        n = std::min(out.size(), ring.size);
        // The copy wraps at the end of the buffer. With cap 8, head 6 and 4 bytes to take, first
        // is 2, the other 2 come from index 0, and head becomes 2.
        const std::size_t first = std::min(n, cap - ring.head);
        std::memcpy(out.data(), ring.buffer.data() + ring.head, first);
        std::memcpy(out.data() + first, ring.buffer.data(), n - first);
        ring.head = (ring.head + n) % cap;
        ring.size -= n;
        writer = std::move(ring.writer_waiting);
      } else if (ring.writer_closed) {
        // Reached only with an empty ring, so buffered bytes are delivered before end of stream.
        co_return std::size_t{0};
      } else {
        // Registered under the lock that saw the ring empty, so a write or shutdown right after it
        // finds this Wakeup.
        wakeup = Wakeup::make();
        ring.reader_waiting = wakeup;
      }
    }
    if (n > 0) {
      wake(std::move(writer));
      co_return n;
    }
    co_await wakeup->wait();
  }
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    (void)shutdown();
    ring_ = std::move(other.ring_);
  }
  return *this;
}

PipeWriter::~PipeWriter() { (void)shutdown(); }

base::IoResult<void> PipeWriter::shutdown() {
  if (!ring_) return {};
  std::shared_ptr<Wakeup> reader;
  {
    std::lock_guard lock(ring_->mutex);
    // ring_ is kept, so a later write_all finds this flag and reports a broken pipe.
    ring_->writer_closed = true;
    reader = std::move(ring_->reader_waiting);
  }
  wake(std::move(reader));
  return {};
}

Task<base::IoResult<void>> PipeWriter::write_all(std::span<const std::uint8_t> data) {
  if (!ring_) co_return std::unexpected(broken_pipe());
  auto& ring = *ring_;
  while (true) {
    std::shared_ptr<Wakeup> wakeup;
    std::shared_ptr<Wakeup> reader;
    {
      std::lock_guard lock(ring.mutex);
      // Checked on every pass and before the empty test, so even an empty write fails on a closed
      // pipe.
      if (ring.reader_closed || ring.writer_closed) co_return std::unexpected(broken_pipe());
      if (data.empty()) co_return base::IoResult<void>{};
      const std::size_t cap = ring.buffer.size();
      const std::size_t space = cap - ring.size;
      if (space > 0) {
        const std::size_t n = std::min(space, data.size());
        std::size_t tail = (ring.head + ring.size) % cap;
        // With cap 8, head 6, size 1 and 10 bytes to write, tail is 7 and n is 7: 1 byte goes to
        // index 7, 6 to the start, and 3 wait for a read.
        const std::size_t first = std::min(n, cap - tail);
        std::memcpy(ring.buffer.data() + tail, data.data(), first);
        std::memcpy(ring.buffer.data(), data.data() + first, n - first);
        ring.size += n;
        data = data.subspan(n);
        reader = std::move(ring.reader_waiting);
      }
      if (!data.empty() && ring.size == cap) {
        wakeup = Wakeup::make();
        ring.writer_waiting = wakeup;
      }
    }
    wake(std::move(reader));
    if (wakeup) co_await wakeup->wait();
  }
}

std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t capacity) {
  // Each ring is shared by the writer of one end and the reader of the other, and lives until both
  // let go.
  auto a_to_b = std::make_shared<detail::PipeRing>(capacity);
  auto b_to_a = std::make_shared<detail::PipeRing>(capacity);
  return {PipeEnd{PipeReader(b_to_a), PipeWriter(a_to_b)},
          PipeEnd{PipeReader(a_to_b), PipeWriter(b_to_a)}};
}

}  // namespace yav::quic
