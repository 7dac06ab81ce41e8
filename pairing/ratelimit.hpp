#pragma once

// Per-subnet limit on pairing ceremonies: one at a time, and after each failure a lock-out that
// doubles up to an hour. The limiter has no lock of its own: it lives inside the node's
// PairingGate (pairing/gate.hpp), whose single holder is the only one that may touch it. Times are
// ceremony-clock UNIX seconds passed in by the caller. Nothing is persisted: a restart forgets
// every lock-out.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace yav::pairing {

// An abandoned ceremony (allowed, never recorded) holds its subnet this long before it counts
// as a failure.
inline constexpr std::uint64_t kPendingSecs = 60;
inline constexpr std::uint64_t kMaxBackoffSecs = 3600;

struct AttemptEntry {
  bool pending = false;
  std::uint64_t started = 0;  // meaningful only while pending
  std::uint64_t locked_until = 0;
  std::uint32_t failures = 0;  // since the last success

  bool operator==(const AttemptEntry&) const = default;
};

struct RateLimitError {
  struct Busy {
    bool operator==(const Busy&) const = default;
  };
  struct RetryIn {
    std::uint64_t secs = 0;
    bool operator==(const RetryIn&) const = default;
  };
  std::variant<Busy, RetryIn> error;

  // "a pairing ceremony is already active for this subnet" or
  // "pairing rate-limited — retry in <secs>s"
  [[nodiscard]] std::string display() const;
  bool operator==(const RateLimitError&) const = default;
};

// 0 for no failure, then 1, 2, 4, ... seconds, at most kMaxBackoffSecs.
[[nodiscard]] std::uint64_t backoff_secs(std::uint32_t failures);

// One more failure at `now`: the count goes up (stopping at its maximum) and the entry is locked
// for backoff_secs of the new count (until the largest second on overflow).
void register_failure(AttemptEntry& entry, std::uint64_t now);

class RateLimiter {
 public:
  // Allowed (the subnet's ceremony is now pending), or Busy, or RetryIn. Creates the subnet's
  // entry on first sight. A ceremony pending for kPendingSecs or more is counted as a failure
  // first; a clock that went back gives a pending ceremony the age 0.
  [[nodiscard]] std::expected<void, RateLimitError> check_attempt(std::string_view subnet,
                                                                  std::uint64_t now);
  // Ends the pending ceremony and forgets the subnet's failures. Nothing for an unknown subnet.
  void record_success(std::string_view subnet);
  // Ends the pending ceremony as a failure. Nothing for an unknown subnet.
  void record_failure(std::string_view subnet, std::uint64_t now);
  // Ends the pending ceremony with no outcome: it ended before the joiner offered anything that
  // tests a code, so it is no failed guess and leaves the failures and lock-out as they were.
  // Nothing for an unknown subnet.
  void record_untested(std::string_view subnet);

  [[nodiscard]] const AttemptEntry* entry(std::string_view subnet) const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, AttemptEntry, std::less<>> entries_;
};

}  // namespace yav::pairing
