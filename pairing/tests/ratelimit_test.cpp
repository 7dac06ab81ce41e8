/*
 * Exercises the limits on pairing attempts: RateLimiter keeps one entry of failures, lock-out and
 * pending attempt per subnet, and PairingGate lets one holder at a time reach the limiter it owns.
 * The limiter tests pass the time in as plain seconds, so lock-outs of an hour and clocks near the
 * 64-bit maximum need no waiting. The gate tests run coroutines on a runtime with a single worker,
 * which makes the order of arrivals predictable. A check opens an attempt, and a recorded success,
 * failure or untested end closes it.
 */
#include "pairing/ratelimit.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pairing/gate.hpp"
#include "quic/task_set.hpp"
#include "quic/tests/test_support.hpp"

namespace yav::pairing {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(RateLimiter, BackoffDoublesToTheHour) {
  // From the first failure on, the wait is 2^(n-1) seconds: 12 failures give 2048, and 13 would
  // give 4096 but stop at 3600. The rows from 63 up guard the shift, since shifting a 64-bit value
  // by 64 or more is undefined in C++.
  const struct {
    std::uint32_t failures;
    std::uint64_t secs;
  } rows[] = {{0, 0},     {1, 1},     {2, 2},
              {3, 4},     {12, 2048}, {13, 3600},
              {63, 3600}, {64, 3600}, {std::numeric_limits<std::uint32_t>::max(), 3600}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failures);
    EXPECT_EQ(backoff_secs(row.failures), row.secs);
  }
}

enum class Op { Check, Success, Failure, Untested };
enum class Answer { None, Allowed, Busy, RetryIn };

struct Step {
  const char* name;
  Op op;
  std::uint64_t now;
  Answer answer;
  // Compared only when the answer is RetryIn; the three fields after it are compared after each
  // step, whatever the operation.
  std::uint64_t retry_in = 0;
  std::uint32_t failures = 0;  // after the step
  std::uint64_t locked_until = 0;
  bool pending = false;
};

// Runs the steps in order against one subnet, each building on the state the last one left. The
// first step has to be a Check, because records create no entry and a missing entry ends the run.
// An ASSERT in here leaves only this function, not the test that called it.
void play(RateLimiter& limiter, std::string_view subnet, std::span<const Step> steps) {
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.op == Op::Check) {
      const auto outcome = limiter.check_attempt(subnet, step.now);
      switch (step.answer) {
        case Answer::Allowed:
          EXPECT_TRUE(outcome.has_value());
          break;
        case Answer::Busy:
          ASSERT_FALSE(outcome.has_value());
          EXPECT_EQ(outcome.error(), RateLimitError{RateLimitError::Busy{}});
          break;
        case Answer::RetryIn:
          ASSERT_FALSE(outcome.has_value());
          EXPECT_EQ(outcome.error(), RateLimitError{RateLimitError::RetryIn{step.retry_in}});
          break;
        case Answer::None:
          ADD_FAILURE() << "a check always answers";
      }
    } else if (step.op == Op::Success) {
      // Success and Untested take no time, so the 0 in their rows is never read.
      limiter.record_success(subnet);
    } else if (step.op == Op::Untested) {
      limiter.record_untested(subnet);
    } else {
      limiter.record_failure(subnet, step.now);
    }
    const AttemptEntry* entry = limiter.entry(subnet);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->failures, step.failures);
    EXPECT_EQ(entry->locked_until, step.locked_until);
    EXPECT_EQ(entry->pending, step.pending);
  }
}

TEST(RateLimiter, Timeline) {
  using enum Op;
  // Locks end inclusively: a failure at 1070 as the second in a row locks until 1070 + 2 = 1072,
  // so 1071 is told to retry in 1 s and 1072 is let in. An allowed check keeps the old count and
  // locked_until and only sets pending. An attempt left open for 60 s counts as a failure at the
  // moment of the next check, hence 1060 + 1 = 1061. With the clock back at 900, an unsigned 900 -
  // 1084 would wrap to a huge age; the expected Busy rules that out.
  const Step steps[] = {
      {"first attempt", Check, 1000, Answer::Allowed, 0, 0, 0, true},
      {"59 s later, nothing recorded", Check, 1059, Answer::Busy, 0, 0, 0, true},
      {"60 s: abandoned, first failure", Check, 1060, Answer::RetryIn, 1, 1, 1061, false},
      {"a second later", Check, 1061, Answer::Allowed, 0, 1, 1061, true},
      {"second failure", Failure, 1070, Answer::None, 0, 2, 1072, false},
      {"still locked", Check, 1071, Answer::RetryIn, 1, 2, 1072, false},
      {"unlocked", Check, 1072, Answer::Allowed, 0, 2, 1072, true},
      {"third failure at t", Failure, 1080, Answer::None, 0, 3, 1084, false},
      {"t + 1", Check, 1081, Answer::RetryIn, 3, 3, 1084, false},
      {"t + 4", Check, 1084, Answer::Allowed, 0, 3, 1084, true},
      {"clock went back while pending", Check, 900, Answer::Busy, 0, 3, 1084, true},
      {"success clears the history", Success, 0, Answer::None, 0, 0, 0, false},
      {"next attempt", Check, 2000, Answer::Allowed, 0, 0, 0, true},
      {"next failure locks for 1 s again", Failure, 2001, Answer::None, 0, 1, 2002, false},
      {"an attempt once unlocked", Check, 2002, Answer::Allowed, 0, 1, 2002, true},
      {"ends before testing a code", Untested, 0, Answer::None, 0, 1, 2002, false},
      {"the next is neither busy nor locked longer", Check, 2002, Answer::Allowed, 0, 1, 2002,
       true},
  };
  RateLimiter limiter;
  play(limiter, "lab", steps);
  EXPECT_EQ(limiter.size(), 1u);
}

TEST(RateLimiter, LockOutsGrowToTheCap) {
  RateLimiter limiter;
  std::uint64_t now = 10'000;
  for (std::uint32_t n = 1; n <= 14; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(limiter.check_attempt("lab", now).has_value());
    limiter.record_failure("lab", now);
    const std::uint64_t expected = n <= 12 ? std::uint64_t{1} << (n - 1) : 3600;
    EXPECT_EQ(limiter.entry("lab")->locked_until, now + expected);
    // The next attempt comes in the very second the lock ends: 10000 locks until 10001, then 10001
    // until 10003, and so on. A lock-out one second too long would fail the check above.
    now += expected;
  }
}

TEST(RateLimiter, CountersSaturate) {
  RateLimiter limiter;
  ASSERT_TRUE(limiter.check_attempt("lab", kU64Max - 10).has_value());
  limiter.record_failure("lab", kU64Max - 10);
  EXPECT_EQ(limiter.entry("lab")->locked_until, kU64Max - 9);
  // These failures come without a check between them and still count. The fifth in all would add
  // 16 s with only 10 left before the maximum, so from there on locked_until stays pinned instead
  // of wrapping to a time long past, which would unlock the subnet.
  for (int i = 0; i < 12; ++i) limiter.record_failure("lab", kU64Max - 10);
  EXPECT_EQ(limiter.entry("lab")->locked_until, kU64Max) << "the lock-out saturates";
  const auto refused = limiter.check_attempt("lab", kU64Max - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), RateLimitError{RateLimitError::RetryIn{1}});
}

TEST(RateLimiter, RegisteringAFailureSaturates) {
  constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  const struct {
    const char* name;
    std::uint32_t failures_before;
    std::uint64_t now;
    std::uint32_t failures_after;
    std::uint64_t locked_until;
  } rows[] = {
      {"first", 0, 50, 1, 51},
      {"count just below its maximum", kU32Max - 1, 50, kU32Max, 3650},
      {"count at its maximum stays", kU32Max, 50, kU32Max, 3650},
      {"lock-out past the last second", 12, kU64Max - 100, 13, kU64Max},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // register_failure works on a bare entry, so the count can start next to its maximum without
    // billions of calls. A count that wrapped to 0 would wipe out the lock-out.
    AttemptEntry entry{.failures = row.failures_before};
    register_failure(entry, row.now);
    EXPECT_EQ(entry.failures, row.failures_after);
    EXPECT_EQ(entry.locked_until, row.locked_until);
  }
}

TEST(RateLimiter, RecordsForUnknownSubnetsCreateNothing) {
  RateLimiter limiter;
  // Only check_attempt makes entries, so a record for a name never checked leaves the map as it
  // was.
  limiter.record_failure("ghost", 5);
  limiter.record_success("ghost");
  limiter.record_untested("ghost");
  EXPECT_EQ(limiter.size(), 0u);
  EXPECT_EQ(limiter.entry("ghost"), nullptr);
  ASSERT_TRUE(limiter.check_attempt("lab", 5).has_value());
  EXPECT_EQ(limiter.entry("ghost"), nullptr) << "subnets are counted apart";
  EXPECT_TRUE(limiter.check_attempt("other", 5).has_value());
}

TEST(RateLimitError, Texts) {
  EXPECT_EQ(RateLimitError{RateLimitError::Busy{}}.display(),
            "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(RateLimitError{RateLimitError::RetryIn{17}}.display(),
            "pairing rate-limited — retry in 17s");
}

TEST(PairingGate, OneHolderAtATimeAndTheLimiterOutlivesHolds) {
  PairingGate gate;
  {
    auto held = gate.try_enter();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(gate.try_enter().has_value());
    EXPECT_TRUE(held->limiter().check_attempt("lab", 100).has_value());
    // Moving out of *held leaves the optional engaged with a moved-from hold, so the reset below
    // runs that hold's destructor. The gate must stay closed until moved goes out of scope at the
    // end of the block.
    auto moved = std::move(*held);
    held.reset();
    EXPECT_FALSE(gate.try_enter().has_value()) << "a moved-from hold releases nothing";
  }
  auto again = gate.try_enter();
  ASSERT_TRUE(again.has_value());
  ASSERT_NE(again->limiter().entry("lab"), nullptr);
  // The attempt was never recorded, and letting go of the gate does not close it: entry and
  // pending flag live in the gate's limiter, not in the hold.
  EXPECT_TRUE(again->limiter().entry("lab")->pending);
}

TEST(PairingGate, AWaiterGoesInBeforeANewcomerAndGivesUpAtItsBound) {
  quic::Runtime rt{1, "yav-gate-test"};
  PairingGate gate;
  rt.block_on([](PairingGate& gate) -> quic::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    // Checks inside the coroutines are EXPECT, since a fatal ASSERT expands to a plain return,
    // which a coroutine may not contain.
    auto held = gate.try_enter();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE((co_await gate.enter_within(std::chrono::milliseconds(20))).has_value())
        << "the bound passed while the gate was held";
    // The waiter parks first; the newcomer then finds it waiting and does not pass it.
    auto waiter = [](PairingGate& gate) -> quic::Task<bool> {
      // The hold is a temporary that dies with this statement, so the gate is free again by the
      // time both tasks are done.
      co_return (co_await gate.enter_within(std::chrono::seconds(30))).has_value();
    };
    auto releaser = [](PairingGate& gate,
                       std::optional<PairingGate::Held>& held) -> quic::Task<bool> {
      const bool passed = gate.try_enter().has_value();
      held.reset();
      co_return passed;
    };
    // The && awaits both tasks and hands back both results. The operands' order matters: the
    // waiter is started first.
    auto [entered, passed] = co_await (waiter(gate) && releaser(gate, held));
    EXPECT_TRUE(entered);
    EXPECT_FALSE(passed);
    EXPECT_TRUE(gate.try_enter().has_value()) << "the waiter's hold went back";
  }(gate));
}

TEST(PairingGate, ASourceWithAHelloAheadWaitsBehindEveryOtherSources) {
  // The gate is held from "a" while Hellos come from these sources, one after the other.
  struct Row {
    std::string name;
    std::vector<std::string> arrivals;
    std::vector<std::string> let_in;
  };
  // The expected order fits ranking each Hello by how many of its source are ahead, the holder
  // included, with ties in order of arrival. In the second row b and c have none ahead, the first
  // a and the second b have one, and the last a has two: b, c, a, b, a.
  const Row rows[] = {
      {"other sources, in the order they came", {"b", "c", "d"}, {"b", "c", "d"}},
      {"the holder's source, and a second Hello of one source, after the others",
       {"a", "a", "b", "c", "b"},
       {"b", "c", "a", "b", "a"}},
  };
  quic::Runtime rt{1, "yav-gate-test"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PairingGate gate;
    std::vector<std::string> let_in;
    bool awaited = false;
    rt.block_on([](PairingGate& gate, const Row& row, std::vector<std::string>& let_in,
                   bool& awaited) -> quic::Task<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto held = gate.try_enter("a");
      EXPECT_TRUE(held.has_value());
      quic::TaskSet<bool> hellos(ex);
      // Runs before any Hello comes (the one worker takes tasks in turn), so it waits for one.
      hellos.spawn([](PairingGate& gate, bool& awaited) -> quic::Task<bool> {
        co_await gate.until_awaited();
        awaited = true;
        co_return true;
      }(gate, awaited));
      for (std::size_t i = 0; i < row.arrivals.size(); ++i) {
        // The closure is gone once spawn returns while the coroutine lives on, so everything comes
        // in as parameters instead of captures. The source is taken by value and lives in the
        // coroutine's frame.
        hellos.spawn([](PairingGate& gate, std::string source,
                        std::vector<std::string>& let_in) -> quic::Task<bool> {
          auto turn = co_await gate.enter_within(std::chrono::seconds(30), source);
          // Noted while the turn is still held, so let_in shows the true order of entry. The end
          // of the coroutine gives up the turn and lets the next one in.
          if (turn) let_in.push_back(source);
          co_return turn.has_value();
        }(gate, row.arrivals[i], let_in));
        // The next Hello is spawned only once this one is counted as waiting; otherwise the
        // arrival order the row relies on would not be certain.
        EXPECT_TRUE(co_await quic::testing::yield_until([&] { return gate.waiting() == i + 1; }));
      }
      EXPECT_TRUE(co_await quic::testing::yield_until([&] { return awaited; }))
          << "the holder learns that a Hello waits";
      held.reset();
      // Draining the set keeps the gate and let_in alive for the tasks that refer to them, and
      // completes let_in before it is compared.
      while (co_await hellos.next()) {
      }
    }(gate, row, let_in, awaited));
    EXPECT_EQ(let_in, row.let_in);
  }
}

// The port is dropped, and an IPv4 address mapped into IPv6 counts as the same source as the plain
// one. For IPv6 the first four groups decide, padded to four digits: hosts aaaa::1 and bbbb::9
// share a source, while 1:2 and 1:3 are apart.
TEST(PairingGate, ASourceIsAnIpv4AddressOrAnIpv6Slash64) {
  const struct {
    const char* from;
    const char* source;
  } rows[] = {
      {"10.1.2.3:5", "10.1.2.3"},
      {"[::ffff:10.1.2.3]:7", "10.1.2.3"},
      {"[2001:db8:1:2:aaaa::1]:5", "2001:0db8:0001:0002::/64"},
      {"[2001:db8:1:2:bbbb::9]:9", "2001:0db8:0001:0002::/64"},
      {"[2001:db8:1:3::1]:5", "2001:0db8:0001:0003::/64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from);
    const auto from = quic::SocketAddr::parse(row.from);
    ASSERT_TRUE(from.has_value());
    EXPECT_EQ(gate_source(*from), row.source);
  }
}

}  // namespace
}  // namespace yav::pairing
