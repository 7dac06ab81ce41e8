#pragma once

// The "pair-joined" reply built from a join's outcome.

#include "pairing/join_error.hpp"
#include "wire/msg.hpp"

namespace yav::broker {

using pairing::PairJoinError;
using pairing::PairJoinOutcome;

[[nodiscard]] wire::PairJoinReply pair_join_reply(const PairJoinOutcome& outcome);

}  // namespace yav::broker
