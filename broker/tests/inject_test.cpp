// Runs with YAV_INJECT_COMMIT_DEADLINE_MS=5000: an injection may hold the floor for 5 s. The
// binaries below answer each record at once; the deadline leaves them room on a loaded machine,
// and the waits for what it releases (10 s each) leave room past it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "broker/tests/session_support.hpp"
#include "broker/tests/stderr_capture.hpp"
#include "session/session_config.hpp"

namespace yav::broker {
namespace {

using testing::b64;
using testing::input_payload;
using testing::Screen;
using testing::sh_spawn;
using testing::TestBrain;

// Writes an executable translation binary: a shell script that reads the broker's records line
// by line and answers with key commands.
std::string write_binary(std::string_view test, std::string_view body) {
  const auto path = testing::fresh_dir(std::string(test) + "-binary") / "xlate";
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

base::Json endpoint_input(std::string_view endpoint, std::string_view text) {
  return base::Json{{"endpoint", std::string(endpoint)}, {"data_b64", b64(text)}};
}

// A cat session on a broker of its own whose translation binary is the script `body`, with
// one injection of "hello" under way once it is made.
struct InjectedSession {
  InjectedSession(std::string_view test, std::string_view endpoint, std::string_view body)
      : running(testing::start_session_broker(test)), brain(running.socket), screen(brain) {
    base::Json spawn = sh_spawn("stty -echo; echo READY; exec cat", endpoint);
    spawn["translation_binary"] = write_binary(test, body);
    brain.send("spawn", spawn);
    id = screen.until("spawned")["session_id"].get<std::uint64_t>();
    EXPECT_TRUE(screen.until_text("READY"));
    brain.send("endpoint-input", endpoint_input(endpoint, "hello"));
    EXPECT_EQ(screen.until("endpoint-injected"),
              (base::Json{{"endpoint", std::string(endpoint)}, {"delivered", true}}));
  }
  ~InjectedSession() { brain.send("kill", base::Json{{"session_id", id}}); }

  testing::RunningBroker running;
  TestBrain brain;
  Screen screen;
  std::uint64_t id = 0;
};

// Where `needle` first stands in the screen, or npos.
std::size_t at(const Screen& screen, std::string_view needle) { return screen.text.find(needle); }

TEST(Inject, DeadlineComesFromTheEnvironment) {
  EXPECT_EQ(session::inject_commit_deadline(), std::chrono::milliseconds(5000));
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

TEST(Inject, AMissingCommitFaultsReleasesTheHeldInputAndLaterInjectionsTypeRaw) {
  // The fault is declared just after the held input is released: its line is the sign.
  testing::StderrCapture err;
  // Types BIN for the injection and AFTER when told of operator input, and never commits.
  InjectedSession session("inject-deadline", "late", R"(while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*) printf '%s\n' '{"text":"BIN"}' '{"key":"enter"}' ;;
    *'"type":"input"'*) printf '%s\n' '{"text":"AFTER"}' '{"key":"enter"}' ;;
  esac
done
)");
  auto& [running, brain, screen, id] = session;
  ASSERT_TRUE(screen.until_text("BIN"));
  brain.send("input", input_payload(id, "HELD\n"));
  // Released by the deadline, behind what the binary typed meanwhile.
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
