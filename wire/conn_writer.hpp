#pragma once

// The one event writer of a brain connection. Everyone who writes to a brain goes through it: the
// connection thread, the session writer threads, the exit watchers and the net host's stream and
// presence subscriptions. It is shared by `std::shared_ptr`, and a connection is known by the
// identity of that shared object, never by what it holds: two handles are the same subscriber
// exactly when they point at the same `ConnWriter`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/io_error.hpp"
#include "base/poisonable.hpp"
#include "wire/frame.hpp"
#include "wire/transport.hpp"

namespace yav::wire {

// How one frame fared.
enum class FrameWrite {
  written,    // the whole frame went out
  failed,     // nothing or part of it went out; the writer is broken from now on
  skipped,    // a former holder stopped while writing; the frame was not tried
  withdrawn,  // the caller's condition no longer held once the lock was taken; nothing was tried
};

class ConnWriter {
 public:
  // How long a write may wait for a brain that does not read before the writer gives it up.
  static constexpr std::chrono::milliseconds kSendTimeout{5000};

  // Takes over the write half of a connection and bounds its writes by `send_timeout`.
  [[nodiscard]] static base::IoResult<std::shared_ptr<ConnWriter>> create(
      IpcWriteHalf half, std::chrono::milliseconds send_timeout = kSendTimeout);

  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Writes `envelope` as one whole frame under the writer's lock, so frames of different writers
  // never interleave. Blocks while the brain does not read, for at most the send time-out. A write
  // that fails or times out leaves a partial frame behind, so it breaks the writer: the socket is
  // shut down in both directions (the connection thread then sees its end) and every later write
  // fails at once. An envelope too large for a frame fails without breaking anything. Any thread.
  [[nodiscard]] FrameWrite write(const Envelope& envelope);

  // As `write`, but once the lock is held and before anything is written, asks `still_wanted`
  // (which must not block or take a lock); when it answers false nothing is written. For a
  // writer that a newer one may replace while it waits for the lock.
  [[nodiscard]] FrameWrite write_if(const Envelope& envelope,
                                    const std::function<bool()>& still_wanted);

  // Writes one frame whose bytes the caller laid out (header and text, as encode_frame lays them
  // out) exactly as `write` writes an envelope's. For hot paths that build frames by hand.
  [[nodiscard]] FrameWrite write_encoded(std::span<const std::byte> frame);

  // True once a write has failed, or a former holder stopped while writing.
  [[nodiscard]] bool broken();

 private:
  struct State {
    IpcWriteHalf half;
    bool broken = false;
  };
  explicit ConnWriter(IpcWriteHalf half);
  FrameWrite write_bytes_if(std::span<const std::byte> frame,
                            const std::function<bool()>& still_wanted);

  base::Poisonable<State> state_;
};

// Writes one frame to the brain; never fails: a lost frame is noticed by the brain, and a dead
// brain by its connection thread on the next read. An envelope too large for a frame is answered
// with an "error" event that names its kind and size instead.
void send_event(ConnWriter& writer, const Envelope& envelope);

// Sends an "error" event with `message`.
void send_error_event(ConnWriter& writer, std::string_view message);

}  // namespace yav::wire
