// Runs with YAV_WEDGE_TRACE set (to the empty value): the gated trace lines are on.

#include <gtest/gtest.h>

#include <string>

#include "base/trace.hpp"
#include "broker/tests/session_support.hpp"

namespace yav::broker {
namespace {

using testing::Screen;
using testing::sh_spawn;
using testing::TestBrain;

TEST(SessionTrace, DrainedChunksAreCountedAndSubscribeAndInjectNarrate) {
  // An assertion, since with the switch off the checks below would fail for a reason that has
  // nothing to do with sessions.
  ASSERT_TRUE(base::wedge_trace_enabled());
  auto running = testing::start_session_broker("trace");
  TestBrain brain(running.socket);
  Screen screen(brain);
  // The counter is shared by the whole process, so the test compares it with its own starting
  // value instead of a fixed number.
  const std::uint64_t before = base::drain_appends.load();

  ::testing::internal::CaptureStderr();
  brain.send("spawn", sh_spawn("echo traced; exec cat", "traced"));
  const auto id = screen.until("spawned")["session_id"].get<std::uint64_t>();
  ASSERT_TRUE(screen.until_text("traced"));
  brain.send("subscribe", base::Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  screen.until("subscribed");
  // No session has the endpoint "nowhere", so the injection takes the undelivered path whose lines
  // are checked below.
  brain.send("endpoint-input", base::Json{{"endpoint", "nowhere"}, {"data_b64", ""}});
  screen.until("endpoint-injected");
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_GT(base::drain_appends.load(), before);
  // The closing space ends the number, so that a search for sid=1 cannot match sid=10.
  const std::string sid = "WEDGE_TRACE subscribe sid=" + std::to_string(id) + " ";
  for (const std::string& needle :
       {sid + "sessions_lock_wait_us=", sid + "log_lock_wait_us=", sid + "reply_send_us=",
        std::string("WEDGE_TRACE inject ENTER endpoint=nowhere drain_appends="),
        std::string("WEDGE_TRACE inject LOCK endpoint=nowhere sessions_lock_wait_us="),
        std::string("WEDGE_TRACE inject ACK delivered=false endpoint=nowhere (None-branch: "
                    "endpoint NOT resolved → registration/visibility race or reaped)")}) {
    EXPECT_NE(err.find(needle), std::string::npos) << needle;
  }
  // One session is listed, under the endpoint "traced", so the lookup of "nowhere" counts it and
  // still finds nothing.
  EXPECT_NE(err.find(" sessions_n=1 endpoint_present=false\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" resolve_us="), std::string::npos);
  EXPECT_NE(err.find(" drain_appends_so_far="), std::string::npos);
  brain.send("kill", base::Json{{"session_id", id}});
}

}  // namespace
}  // namespace yav::broker
