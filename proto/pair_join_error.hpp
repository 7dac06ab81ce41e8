#pragma once

// Why a join of a subnet failed. The joiner's ceremony produces it, the net host hands it on and
// the broker turns it into its "pair-joined" reply, so it lives below all three.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace yav::proto {

// A responder's refusal of a ceremony.
struct RateLimitBusy {};
struct RateLimitRetryIn {
  std::uint64_t secs = 0;
};
using RateLimitError = std::variant<RateLimitBusy, RateLimitRetryIn>;

struct PairJoinError {
  struct NoSeedHolder {
    std::string text;
  };
  struct WrongCode {};
  struct Refused {
    RateLimitError reason;
  };
  struct UnknownSubnet {
    std::string subnet;
  };
  struct ClockSkew {};
  struct Other {
    std::string text;
  };
  std::variant<NoSeedHolder, WrongCode, Refused, UnknownSubnet, ClockSkew, Other> error;

  [[nodiscard]] std::string display() const;
  // "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew" or "other".
  [[nodiscard]] std::string_view reply_class() const;
  // The responder's named wait; only a RetryIn refusal has one.
  [[nodiscard]] std::optional<std::uint64_t> retry_after_secs() const;
};

}  // namespace yav::proto
