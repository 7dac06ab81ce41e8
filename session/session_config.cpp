/*
 * Turns two environment variables into settings, with a strict decimal parser under both. Text
 * that does not parse is treated like an unset variable, and each reader then applies its own
 * fallback.
 */
#include "session/session_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace yav::session {

namespace {

std::optional<std::uint64_t> env_u64(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_decimal_u64(value);
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could wrap. With 1844674407370955161 read so
    // far, a 5 gives exactly 2^64 - 1 and passes, while a 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t input_queue_depth() {
  const auto depth = env_u64("YAV_INPUT_QUEUE_DEPTH");
  return depth && *depth > 0 ? *depth : kDefaultInputQueueDepth;
}

std::chrono::milliseconds inject_commit_deadline() {
  const auto millis = env_u64("YAV_INJECT_COMMIT_DEADLINE_MS");
  if (!millis) return kDefaultInjectCommitDeadline;
  // Capped so that now + deadline stays inside the clock's range; that long is as good as never.
  constexpr auto kLongest = static_cast<std::uint64_t>(kLongestInjectCommitDeadline.count());
  // The minimum is taken while still unsigned, so the cast cannot turn a huge value negative.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*millis, kLongest)));
}

}  // namespace yav::session
