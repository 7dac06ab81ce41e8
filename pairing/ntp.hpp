#pragma once

// The ceremony clock: the system clock plus an offset measured with one SNTP query, so two
// machines whose clocks disagree can still agree on a TOTP step. The operating system's clock is
// never changed. The on/off switch and the offset cache are process-wide and shared by every net
// host of the process; any thread may call these.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/runtime.hpp"

namespace yav::pairing {

inline constexpr std::chrono::milliseconds kSntpTimeout{1500};
inline constexpr std::chrono::seconds kNtpOffsetValidity{900};
// Seconds from 1900-01-01 (the NTP era) to the UNIX epoch.
inline constexpr std::uint64_t kNtpToUnixSecs = 2'208'988'800;
inline constexpr std::size_t kSntpPacketLen = 48;
inline constexpr std::size_t kSntpMinReplyLen = 44;

// The process-wide switch, initially on; a net host sets it at start (off for loopback binds).
// The last store wins.
void set_ntp_enabled(bool on);
[[nodiscard]] bool ntp_enabled();

// Whole UNIX seconds of the ceremony clock: the system clock plus the cached offset, 0 when
// that sum is negative. Never blocks a runtime worker (see cached_ntp_offset).
[[nodiscard]] std::uint64_t ceremony_now();
// ceremony_now for a task on a runtime worker: the same reading, except that while the first
// measurement of the process is under way it waits for it without holding the worker, as a
// plain thread would (see await_ntp_offset).
[[nodiscard]] quic::Task<std::uint64_t> await_ceremony_now();
// Whole UNIX seconds of the system clock; 0 before 1970.
[[nodiscard]] std::uint64_t system_unix_secs();

// The offset of the last measurement while it is less than 900 s old. Otherwise a measurement
// starts on a thread of its own (an unanswered one counts as 0) and, for an offset other than 0,
// writes the one line "NTP_TOTP_OFFSET: ceremony clock corrected by <n>s (system clock skewed;
// OS clock untouched)". On a plain thread the caller waits, at most kNtpMeasurementBound, for
// the measurement it started and for the first one of the process; every other caller, and
// every caller on a runtime worker, has the last known offset (0 before the first) at once.
[[nodiscard]] std::int64_t cached_ntp_offset();
// cached_ntp_offset for a task on a runtime worker, which waits (without blocking the worker,
// at most kNtpMeasurementBound) where a plain thread would.
[[nodiscard]] quic::Task<std::int64_t> await_ntp_offset();

// Starts a measurement when one is due and returns at once, so the offset is known by the time
// a ceremony first reads the clock.
void prime_ntp_offset();

// True while a measurement started by cached_ntp_offset has not ended.
[[nodiscard]] bool ntp_measurement_under_way();

// The longest a measurement takes by its own time-outs: for each of the two built-in servers a
// name lookup and an answer of kSntpTimeout each. A waiter gives up after it.
inline constexpr std::chrono::milliseconds kNtpMeasurementBound = 4 * kSntpTimeout;

// An offset cache: the offset of the last measurement, valid for kNtpOffsetValidity after it
// started, and the measurement under way, which runs on a thread of its own. The process has one
// (the functions above); tests build their own. A measurement that ends without an offset (an
// invariant violation on its thread, or a thread that could not start) leaves the cache as it
// was before, so the next read measures again. Thread-safe; the measurement thread keeps what
// it needs alive, so the cache may go before it ends.
class NtpOffsetCache {
 public:
  // One measurement, blocking: the offset, or none when no server answered (cached as 0).
  using Measure = std::function<std::optional<std::int64_t>()>;
  // False when there is nothing to ask (switch off, no server): 0 is cached without a thread.
  using Asks = std::function<bool()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  NtpOffsetCache(Asks asks, Measure measure, Clock clock,
                 std::chrono::steady_clock::duration wait_bound);

  // The cached offset, starting a measurement when one is due; with `may_block`, waits (at most
  // the bound) for the measurement this call started or for a first one under way.
  [[nodiscard]] std::int64_t offset(bool may_block);
  // The same without blocking: a first measurement under way is awaited, at most the bound.
  [[nodiscard]] quic::Task<std::int64_t> awaited_offset();
  // Starts a measurement when one is due.
  void prime();
  [[nodiscard]] bool measuring() const;

  // Shared with the measurement thread; its fields are ntp.cpp's alone.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One measurement: nothing while the switch is off, else measure_ntp_offset over the servers
// that YAV_NTP_SERVER names.
[[nodiscard]] std::optional<std::int64_t> ntp_offset();

// The servers to ask for a value of YAV_NTP_SERVER (null: unset): the two built-in public
// servers when unset or not UTF-8, none for exactly "off", else that one "host:port".
[[nodiscard]] std::vector<std::string> ntp_servers_for(const char* env_value);

// Asks each server in turn (kSntpTimeout each); the first answer gives its UNIX seconds minus
// the system clock's (positive when the system clock is behind).
[[nodiscard]] std::optional<std::int64_t> measure_ntp_offset(std::span<const std::string> servers);

// One SNTP client query to "host:port" (IPv4; names resolved) from a socket connected to the
// server, so a datagram from any other address is never taken as the answer. None on any
// failure or when `timeout` passes first, for the name lookup, the send or the answer.
[[nodiscard]] std::optional<std::uint64_t> sntp_query(std::string_view server,
                                                      std::chrono::milliseconds timeout);

// The transmit seconds of a reply as UNIX seconds; none for fewer than 44 bytes or a time before
// 1970. Nothing else of the reply is examined.
[[nodiscard]] std::optional<std::uint64_t> parse_sntp_reply(std::span<const std::uint8_t> reply);

}  // namespace yav::pairing
