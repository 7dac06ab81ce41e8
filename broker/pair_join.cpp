#include "broker/pair_join.hpp"

namespace yav::daemon {

PairJoinReply pair_join_reply(const PairJoinOutcome& outcome) {
  if (outcome) return PairJoinReply{true, std::nullopt, std::nullopt, *outcome};
  return PairJoinReply{false, std::string(outcome.error().reply_class()),
                       outcome.error().retry_after_secs(), outcome.error().display()};
}

}  // namespace yav::daemon
