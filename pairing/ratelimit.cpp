/*
 * Keeps one entry per subnet, which check_attempt marks pending and one of the record calls
 * settles. A ceremony nobody settles becomes a failure only when a later check_attempt finds it
 * expired. Failures add up until a success, and each one sets the lock-out afresh from the time it
 * is counted.
 */
#include "pairing/ratelimit.hpp"

#include <limits>

namespace yav::pairing {

std::string RateLimitError::display() const {
  if (const auto* retry = std::get_if<RetryIn>(&error)) {
    return "pairing rate-limited — retry in " + std::to_string(retry->secs) + "s";
  }
  return "a pairing ceremony is already active for this subnet";
}

std::uint64_t backoff_secs(std::uint32_t failures) {
  if (failures == 0) return 0;
  // 2^12 already passes the cap, so no shift below can overflow.
  if (failures > 12) return kMaxBackoffSecs;
  // One failure gives 1 s, two give 2 s and twelve give 2048 s.
  const std::uint64_t doubled = std::uint64_t{1} << (failures - 1);
  return doubled < kMaxBackoffSecs ? doubled : kMaxBackoffSecs;
}

void register_failure(AttemptEntry& entry, std::uint64_t now) {
  // Wrapping to 0 would make backoff_secs return no lock-out at all, so the count stops at its
  // maximum.
  if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
  const std::uint64_t backoff = backoff_secs(entry.failures);
  entry.locked_until = now > std::numeric_limits<std::uint64_t>::max() - backoff
                           ? std::numeric_limits<std::uint64_t>::max()
                           : now + backoff;
}

std::expected<void, RateLimitError> RateLimiter::check_attempt(std::string_view subnet,
                                                               std::uint64_t now) {
  auto found = entries_.find(subnet);
  if (found == entries_.end()) found = entries_.emplace(std::string(subnet), AttemptEntry{}).first;
  AttemptEntry& entry = found->second;
  if (entry.pending) {
    // Unsigned subtraction with a clock that went back would wrap to a huge age and expire the
    // ceremony at once.
    const std::uint64_t age = now > entry.started ? now - entry.started : 0;
    if (age < kPendingSecs) return std::unexpected(RateLimitError{RateLimitError::Busy{}});
    entry.pending = false;
    // The lock-out runs from now, not from the expiry: a first ceremony started at 100 and checked
    // at 160 is locked until 161, so this very call is refused with 1 s to wait.
    register_failure(entry, now);
  }
  if (now < entry.locked_until) {
    return std::unexpected(RateLimitError{RateLimitError::RetryIn{entry.locked_until - now}});
  }
  entry.pending = true;
  entry.started = now;
  return {};
}

void RateLimiter::record_success(std::string_view subnet) {
  if (auto found = entries_.find(subnet); found != entries_.end()) found->second = AttemptEntry{};
}

void RateLimiter::record_failure(std::string_view subnet, std::uint64_t now) {
  if (auto found = entries_.find(subnet); found != entries_.end()) {
    found->second.pending = false;
    register_failure(found->second, now);
  }
}

void RateLimiter::record_untested(std::string_view subnet) {
  if (auto found = entries_.find(subnet); found != entries_.end()) found->second.pending = false;
}

// No method erases an entry and map nodes stay put on insertion, so the pointer outlasts later
// calls and shows their changes.
const AttemptEntry* RateLimiter::entry(std::string_view subnet) const {
  const auto found = entries_.find(subnet);
  return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace yav::pairing
