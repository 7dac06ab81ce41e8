// Runs with YAV_INPUT_QUEUE_DEPTH=1: a session's input queue has one place.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "broker/tests/session_support.hpp"
#include "session/session_config.hpp"
#include "session/tests/info_file.hpp"

namespace yav::broker {
namespace {

using testing::input_payload;
using testing::Screen;
using testing::sh_spawn;
using testing::TestBrain;

ino_t inode_of(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_ino;
}

TEST(InputQueue, DepthComesFromTheEnvironment) { EXPECT_EQ(session::input_queue_depth(), 1u); }

TEST(InputQueue, BackpressureIsWrittenOncePerChangeAndDroppedInputIsNotApplied) {
  auto running = testing::start_session_broker("backpressure");
  const auto folder = session::testing::make_info_file("bp");
  const auto fifo = testing::fresh_dir("backpressure-fifo") / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  TestBrain brain(running.socket);
  Screen screen(brain);
  // The program reads nothing until the test writes to the fifo, and then echoes only what is
  // not an 'x'.
  brain.send("spawn",
             sh_spawn("stty raw -echo; echo READY; read go < '" + fifo.string() + "'; exec tr -d x",
                      "bp"));
  const auto id = screen.until("spawned")["session_id"].get<std::uint64_t>();
  ASSERT_TRUE(screen.until_text("READY"));

  // A megabyte the terminal cannot take: the writer thread is stuck in it.
  brain.send("input", input_payload(id, std::string(1 << 20, 'x'), 1));
  EXPECT_EQ(screen.until("applied")["applied_now"], true);
  // Until the writer has taken the megabyte a small chunk finds the queue full for a moment;
  // once one has been queued behind the stuck megabyte, the queue stays full.
  std::uint64_t op = 2;
  std::string refused;
  bool queued_behind = false;
  const auto filling = std::chrono::steady_clock::now() + testing::kAnswerBound;
  for (; refused.empty() && std::chrono::steady_clock::now() < filling; ++op) {
    brain.send("input", input_payload(id, "x", op));
    const wire::Envelope answer = screen.until_one_of({"applied", "error"});
    if (answer.kind == "applied") queued_behind = true;
    if (answer.kind == "error" && queued_behind) refused = answer.payload["message"];
  }
  const std::uint64_t dropped_op = op - 1;
  ASSERT_EQ(refused, "input not applied: the session's input queue is full");
  EXPECT_EQ(
      session::testing::read_info_text(folder),
      R"({"id":"x","started":"t","pid":1,"session_id":"s","state":"running","input_backpressure":true})");
  const ino_t set = inode_of(folder / "info.json");

  // Still full: refused again, silently without an op_id, and the file is not written again.
  brain.send("input", input_payload(id, "x", 100));
  EXPECT_EQ(screen.until("error")["message"], refused);
  brain.send("input", input_payload(id, "x"));
  brain.send("sessions");
  screen.until("sessions-reply");
  EXPECT_EQ(inode_of(folder / "info.json"), set);

  // Let the program read: the queue drains, and the dropped input typed under its op_id now.
  {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
  bool applied = false;
  const auto deadline = std::chrono::steady_clock::now() + testing::kAnswerBound;
  while (!applied && std::chrono::steady_clock::now() < deadline) {
    brain.send("input", input_payload(id, "MARK\n", dropped_op));
    brain.send("sessions");
    base::Json answer = screen.until("sessions-reply");
    for (const auto& frame : screen.others) {
      if (frame.kind == "applied" && frame.payload["op_id"] == dropped_op) {
        applied = true;
        EXPECT_EQ(frame.payload["applied_now"], true);
      }
    }
    screen.others.clear();
  }
  ASSERT_TRUE(applied);
  EXPECT_EQ(session::testing::read_info_text(folder), session::testing::kFiveKeys);
  const ino_t cleared = inode_of(folder / "info.json");
  EXPECT_NE(cleared, set);

  // MARK took the queue's one place; once it is on the screen the writer has written it and the
  // place is free again, however long the megabyte before it took to go through.
  ASSERT_TRUE(screen.until_text("MARK"));
  brain.send("input", input_payload(id, "END\n", 200));
  EXPECT_EQ(screen.until("applied")["applied_now"], true);
  ASSERT_TRUE(screen.until_text("END"));
  EXPECT_EQ(testing::count_of(screen.text, "MARK"), 1u) << screen.text;
  EXPECT_EQ(inode_of(folder / "info.json"), cleared);
  brain.send("kill", base::Json{{"session_id", id}});
}

}  // namespace
}  // namespace yav::broker
