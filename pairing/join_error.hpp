#pragma once

// Why a join of a subnet failed: what the joiner's ceremony gives the net host, which hands it to
// the broker's "pair-joined" reply.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pairing/ratelimit.hpp"
#include "quic/endpoint.hpp"

namespace yav::pairing {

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

  // The words for the user, made printable whole: what a join carries comes from the holder, a
  // rendezvous and the transport as much as from this node.
  [[nodiscard]] std::string display() const;
  // "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew" or "other".
  [[nodiscard]] std::string_view reply_class() const;
  // The responder's named wait; only a RetryIn refusal has one.
  [[nodiscard]] std::optional<std::uint64_t> retry_after_secs() const;
};

// What a joiner is told when the seed holder turned it away because it was pairing another node:
// these words, then the transport's own text in parentheses for the log.
inline constexpr std::string_view kHolderBusyWords =
    "seed holder busy pairing another node; try again";
[[nodiscard]] PairJoinError holder_busy(std::string_view transport_text);

// A dial the seed holder refused outright, with the reasons it gave (for one, too many connection
// attempts at once): the holder is there, and says why it took none. Each reason once, with the
// addresses that gave it: "seed holder refused the connection: <reason> (<address>, ...)".
// Class "other".
[[nodiscard]] PairJoinError dial_refused(std::span<const quic::ConnectError::Refusal> refusals);

// An attempt the seed holder ended by closing the connection, for one to make room for others:
// "seed holder closed the connection: <reason>". Class "other".
[[nodiscard]] PairJoinError holder_closed(std::string_view reason);

// A join's outcome: the success text ("joined subnet '<name>'") or why it failed.
using PairJoinOutcome = std::expected<std::string, PairJoinError>;

}  // namespace yav::pairing
