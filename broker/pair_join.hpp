#pragma once

// The "pair-joined" reply built from a join's outcome.

#include "pairing/join_error.hpp"
#include "wire/msg.hpp"

namespace yav::daemon {

using pairing::PairJoinError;
using pairing::PairJoinOutcome;

[[nodiscard]] PairJoinReply pair_join_reply(const PairJoinOutcome& outcome);

}  // namespace yav::daemon
