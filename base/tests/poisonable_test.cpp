/*
 * Checks what later takers of a locked value meet after a holder was unwound, and that run_guarded
 * contains the violation.
 */
#include "base/poisonable.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/thread.hpp"

namespace yav::base {
namespace {

TEST(Poisonable, HolderThatUnwindsPoisonsTheNextTaker) {
  Poisonable<int> value("value lock poisoned", 1);
  EXPECT_FALSE(run_guarded([&] {
    auto guard = value.lock();
    *guard = 2;
    invariant_violation("stopped while holding");
  }));
  // Once poisoned, this call returns nothing and lock() throws the constructor's message, while
  // lock_ignoring_poison still reaches the 2 written before the unwinding.
  EXPECT_FALSE(value.lock_unless_poisoned().has_value());
  try {
    (void)value.lock();
    FAIL() << "lock of a poisoned value succeeded";
  } catch (const InvariantViolation& v) {
    EXPECT_STREQ(v.what(), "value lock poisoned");
  }
  EXPECT_EQ(*value.lock_ignoring_poison(), 2);
}

TEST(Poisonable, OrdinaryReleaseLeavesItUsable) {
  Poisonable<int> value("unused", 0);
  { *value.lock() += 1; }
  // An exception that began before the guard was taken does not poison it.
  try {
    // The guard is taken and released while this exception is being handled; that must count as an
    // ordinary release, so 0 + 1 + 1 gives 2.
    throw std::runtime_error("outer");
  } catch (...) {
    *value.lock() += 1;
  }
  EXPECT_EQ(*value.lock(), 2);
}

TEST(RunGuarded, ViolationEndsOnlyTheGuardedBody) {
  bool after = false;
  EXPECT_FALSE(run_guarded([] { invariant_violation("SizeEvent serializes"); }));
  EXPECT_TRUE(run_guarded([&] { after = true; }));
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace yav::base
