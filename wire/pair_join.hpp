#pragma once

// The "pair-joined" reply built from a join's outcome.

#include <expected>
#include <string>

#include "proto/pair_join_error.hpp"
#include "wire/msg.hpp"

namespace yav::daemon {

using proto::PairJoinError;
using proto::RateLimitBusy;
using proto::RateLimitError;
using proto::RateLimitRetryIn;

// A join's outcome: the success text ("joined subnet '<name>'") or why it failed.
using PairJoinOutcome = std::expected<std::string, PairJoinError>;

[[nodiscard]] PairJoinReply pair_join_reply(const PairJoinOutcome& outcome);

}  // namespace yav::daemon
