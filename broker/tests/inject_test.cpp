// Runs with YAV_INJECT_COMMIT_DEADLINE_MS=600000: the floor is released by the binary's commit
// alone, however slowly a loaded machine lets the binary answer.

#include <gtest/gtest.h>

#include <chrono>

#include "broker/tests/inject_support.hpp"
#include "session/session_config.hpp"

namespace yav::broker {
namespace {

using testing::at;
using testing::endpoint_input;
using testing::InjectedSession;
using testing::input_payload;

TEST(Inject, DeadlineComesFromTheEnvironment) {
  EXPECT_EQ(session::inject_commit_deadline(), std::chrono::milliseconds(600000));
}

TEST(Inject, OperatorInputWaitsForTheCommitAndLandsAfterTheInjectedKeys) {
  // Types INJ for the injection, MORE when told of the first operator input, and commits when
  // told of the second.
  InjectedSession session("inject-commit", "inj", R"(inputs=0
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*) printf '%s\n' '{"text":"INJ"}' '{"key":"enter"}' ;;
    *'"type":"input"'*)
      inputs=$((inputs + 1))
      if [ "$inputs" = 1 ]; then printf '%s\n' '{"text":"MORE"}' '{"key":"enter"}'; fi
      if [ "$inputs" = 2 ]; then printf '%s\n' '{"commit":true}'; fi ;;
  esac
done
)");
  auto& [running, brain, screen, id] = session;
  // The injection has started, so the floor is open: OP1 is held back.
  ASSERT_TRUE(screen.until_text("INJ"));
  brain.send("input", input_payload(id, "OP1\n"));
  brain.send("input", input_payload(id, "OP2\n"));
  ASSERT_TRUE(screen.until_text("OP2"));
  EXPECT_LT(at(screen, "INJ"), at(screen, "MORE"));
  EXPECT_LT(at(screen, "MORE"), at(screen, "OP1")) << screen.text;
  EXPECT_LT(at(screen, "OP1"), at(screen, "OP2"));

  // The injector is still usable: the next injection goes through the binary again.
  brain.send("endpoint-input", endpoint_input("inj", "again"));
  screen.until("endpoint-injected");
  EXPECT_TRUE(screen.until_text("INJ", 2));
}

}  // namespace
}  // namespace yav::broker
