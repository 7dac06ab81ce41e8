#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace yav::quic {

// QUIC transport settings of an endpoint's connections. Flow-control windows and stream counts
// are explicit: the QUIC library's own defaults are zero. The windows start large and may grow
// (auto-tuning) up to the maxima so one stream runs at the speed of the machine.
struct TransportConfig {
  // A quiet connection sends a keep-alive after this long; zero turns keep-alives off.
  std::chrono::milliseconds keep_alive_interval{0};
  // A connection without traffic for this long is closed; zero means no idle time-out.
  std::chrono::milliseconds max_idle_timeout{30'000};
  std::uint64_t connection_window = 32ull << 20;
  std::uint64_t stream_window = 16ull << 20;
  std::uint64_t max_connection_window = 128ull << 20;
  std::uint64_t max_stream_window = 64ull << 20;
  // Bidirectional streams a peer may have open at once; replenished as they close.
  std::uint64_t max_concurrent_bidi_streams = 256;
  // Bytes a send stream holds (queued or unacknowledged) before a write waits.
  std::size_t send_buffer_bytes = 16u << 20;

  // The largest idle time-out QUIC can carry (a 62-bit count of milliseconds). False, and no
  // change, when `timeout` is negative or beyond it.
  [[nodiscard]] bool set_max_idle_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0 || static_cast<std::uint64_t>(timeout.count()) >= (1ull << 62)) {
      return false;
    }
    max_idle_timeout = timeout;
    return true;
  }
};

}  // namespace yav::quic
