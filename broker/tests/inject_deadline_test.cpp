// Runs with YAV_INJECT_COMMIT_DEADLINE_MS=5000: an injection whose binary never commits holds
// the floor for 5 s. The binary answers the injection in one reply, so all it has to do before
// the deadline is answer once; what lands after it is ordered by the injector, not by time.

#include <gtest/gtest.h>

#include <chrono>

#include "broker/tests/inject_support.hpp"
#include "broker/tests/stderr_capture.hpp"
#include "session/session_config.hpp"

namespace yav::broker {
namespace {

using testing::at;
using testing::endpoint_input;
using testing::InjectedSession;
using testing::input_payload;

TEST(InjectDeadline, DeadlineComesFromTheEnvironment) {
  EXPECT_EQ(session::inject_commit_deadline(), std::chrono::milliseconds(5000));
}

TEST(InjectDeadline, AMissingCommitFaultsReleasesTheHeldInputAndLaterInjectionsTypeRaw) {
  // The fault is declared just after the held input is released: its line is the sign.
  testing::StderrCapture err;
  // Types BIN, waits a little so the operator's input can arrive meanwhile, types AFTER, and
  // never commits.
  InjectedSession session("inject-deadline", "late", R"(while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      printf '%s\n' '{"text":"BIN"}' '{"key":"enter"}' '{"delay_ms":200}' '{"text":"AFTER"}' \
        '{"key":"enter"}' ;;
  esac
done
)");
  auto& [running, brain, screen, id] = session;
  ASSERT_TRUE(screen.until_text("BIN"));
  brain.send("input", input_payload(id, "HELD\n"));
  // Released by the deadline, behind everything the binary typed.
  ASSERT_TRUE(screen.until_text("HELD"));
  ASSERT_TRUE(screen.until_text("AFTER"));
  EXPECT_LT(at(screen, "AFTER"), at(screen, "HELD")) << screen.text;
  ASSERT_TRUE(err.until("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE"));
  err.restore();

  // The fault is final: the binary is gone and text is typed as it comes.
  brain.send("endpoint-input", endpoint_input("late", "raw\n"));
  EXPECT_EQ(screen.until("endpoint-injected"),
            (base::Json{{"endpoint", "late"}, {"delivered", true}}));
  ASSERT_TRUE(screen.until_text("raw\r\n"));
  brain.send("input", input_payload(id, "direct\n"));
  ASSERT_TRUE(screen.until_text("direct\r\n"));
  EXPECT_EQ(testing::count_of(screen.text, "BIN"), 1u);
  EXPECT_EQ(testing::count_of(screen.text, "AFTER"), 1u);
}

}  // namespace
}  // namespace yav::broker
