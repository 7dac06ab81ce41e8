/*
 * Maps a join's outcome to its reply, whose last field holds the joined value on success and the
 * error text otherwise.
 */
#include "broker/pair_join.hpp"

namespace yav::broker {

wire::PairJoinReply pair_join_reply(const PairJoinOutcome& outcome) {
  if (outcome) return wire::PairJoinReply{true, std::nullopt, std::nullopt, *outcome};
  return wire::PairJoinReply{false, std::string(outcome.error().reply_class()),
                             outcome.error().retry_after_secs(), outcome.error().display()};
}

}  // namespace yav::broker
