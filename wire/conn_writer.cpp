/*
 * Turns envelopes into frames and puts them on the connection's socket. Encoding comes first,
 * outside the lock; the write calls then meet in one private function, which checks in turn for a
 * poisoned lock, a broken writer and a withdrawn frame before it touches the socket. The first
 * failed socket write marks the shared state broken, and later calls stop at that check.
 */
#include "wire/conn_writer.hpp"

#include <span>
#include <string>

#include "wire/codec.hpp"

namespace yav::wire {

ConnWriter::ConnWriter(IpcWriteHalf half)
    : state_("connection writer lock poisoned", State{std::move(half)}) {}

base::IoResult<std::shared_ptr<ConnWriter>> ConnWriter::create(
    IpcWriteHalf half, std::chrono::milliseconds send_timeout) {
  // Set before `half` moves into the writer, so no writer comes out of here without a bound on its
  // sends.
  if (auto set = half.set_send_timeout(static_cast<unsigned>(send_timeout.count())); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // The constructor is private, so `std::make_shared` could not reach it.
  return std::shared_ptr<ConnWriter>(new ConnWriter(std::move(half)));
}

FrameWrite ConnWriter::write(const Envelope& envelope) { return write_if(envelope, nullptr); }

FrameWrite ConnWriter::write_if(const Envelope& envelope,
                                const std::function<bool()>& still_wanted) {
  // Encoded before the lock is taken: the lock covers the socket write and nothing else.
  auto frame = encode_frame(envelope);
  if (!frame) return FrameWrite::failed;
  return write_bytes_if(std::as_bytes(std::span(frame->data(), frame->size())), still_wanted);
}

FrameWrite ConnWriter::write_encoded(std::span<const std::byte> frame) {
  return write_bytes_if(frame, nullptr);
}

FrameWrite ConnWriter::write_bytes_if(std::span<const std::byte> frame,
                                      const std::function<bool()>& still_wanted) {
  auto state = state_.lock_unless_poisoned();
  if (!state) return FrameWrite::skipped;
  State& s = **state;
  if (s.broken) return FrameWrite::failed;
  // Asked after the broken check, so a broken writer answers `failed` even for a frame no longer
  // wanted. A null function means no condition.
  if (still_wanted && !still_wanted()) return FrameWrite::withdrawn;
  if (!s.half.write_all(frame)) {
    // Set under the lock, so the next holder sees it before it could append a frame to a
    // half-written one.
    s.broken = true;
    s.half.shutdown();
    return FrameWrite::failed;
  }
  return FrameWrite::written;
}

bool ConnWriter::broken() {
  auto state = state_.lock_unless_poisoned();
  return !state || (*state)->broken;
}

void send_event(ConnWriter& writer, const Envelope& envelope) {
  // Encoded here rather than in `write`, whose `failed` would not tell an oversized envelope from
  // a dead socket.
  auto frame = encode_frame(envelope);
  if (!frame) {
    // Too large for a frame: the brain hears why instead of waiting for an answer that never comes.
    (void)writer.write(error_envelope(envelope.kind + " not sent: " + frame.error().text));
    return;
  }
  (void)writer.write_encoded(std::as_bytes(std::span(frame->data(), frame->size())));
}

void send_error_event(ConnWriter& writer, std::string_view message) {
  send_event(writer, error_envelope(message));
}

}  // namespace yav::wire
