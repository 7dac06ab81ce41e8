/*
 * Runs real shells under a broker and checks what its clients see over the socket. Most tests
 * start a broker of their own, connect one or more TestBrains and read through a Screen, which
 * files output under `text` and `seqs` and the other frames under `others`. Frames read with
 * `expect` or `next` directly on the brain bypass the Screen, so a test that later looks for them
 * there will not find them. Output arrives on its own schedule, so checks wait for a marker text
 * or search `others` where frames may come in either order. Sessions left running by a test are
 * killed at its end.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "broker/session_ops.hpp"
#include "broker/tests/session_support.hpp"
#include "session/tests/info_file.hpp"
#include "wire/tests/frame_peer.hpp"

namespace yav::broker {
namespace {

using testing::b64;
using testing::count_of;
using testing::input_payload;
using testing::Screen;
using testing::sh_spawn;
using testing::start_session_broker;
using testing::TestBrain;

// "sessions" until `session` is no longer listed (its exit watcher removes it just after
// sending "exit"); false when it stays past the bound.
bool unlisted_soon(TestBrain& brain, Screen& screen, std::uint64_t session) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kAnswerBound;
  // There is no sleep between polls; the round trip to the broker paces the loop. Reading through
  // `screen` matters, because output that arrives between replies is kept for the caller's later
  // checks.
  while (std::chrono::steady_clock::now() < deadline) {
    brain.send("sessions");
    base::Json reply = screen.until("sessions-reply");
    bool listed = false;
    for (const auto& row : reply["sessions"]) listed |= row["session_id"] == session;
    if (!listed) return true;
  }
  return false;
}

TEST(Sessions, SpawnStreamsOutputFromSeqZeroThenExitsAndLeavesTheListing) {
  auto running = start_session_broker("spawn-exit");
  TestBrain brain(running.socket);
  Screen screen(brain);
  brain.send("sessions");
  EXPECT_EQ(brain.expect("sessions-reply"), (base::Json{{"sessions", base::Json::array()}}));

  // The odd exit code 7 shows that the program's own status is passed on, not just a success flag.
  brain.send("spawn", sh_spawn("printf hello; exit 7"));
  base::Json exit = screen.until("exit");
  EXPECT_EQ(exit, (base::Json{{"session_id", 1}, {"code", 7}}));
  // The reply and the output may come in either order around the exit.
  bool spawned = false;
  // `until("exit")` has consumed the frames before the exit, so a "spawned" that came early is in
  // `others` now. Waiting for it again without this search would run into the bound and fail.
  for (const auto& frame : screen.others) {
    if (frame.kind != "spawned") continue;
    spawned = true;
    EXPECT_EQ(frame.payload["session_id"], 1);
    EXPECT_TRUE(frame.payload["pid"].is_number_unsigned());
  }
  if (!spawned) {
    EXPECT_EQ(screen.until("spawned")["session_id"], 1);
  }
  EXPECT_TRUE(unlisted_soon(brain, screen, 1));
  // Output drained after the program's end may follow its exit.
  EXPECT_TRUE(screen.until_text("hello"));
  ASSERT_FALSE(screen.seqs.empty());
  EXPECT_EQ(screen.seqs.front(), 0u);
  // Each seq must equal its index, so a gap, a duplicate or a swap fails: three chunks have to
  // carry 0, 1, 2.
  for (std::size_t i = 0; i < screen.seqs.size(); ++i) EXPECT_EQ(screen.seqs[i], i);
}

TEST(Sessions, IdsCountFromOneAndASpawnThatFailsToStartTakesNone) {
  auto running = start_session_broker("ids");
  TestBrain brain(running.socket);
  Screen screen(brain);
  brain.send("spawn", sh_spawn("exec cat"));
  EXPECT_EQ(screen.until("spawned")["session_id"], 1);

  base::Json missing = sh_spawn("");
  // Replacing the program after building the payload leaves the request well formed, so the
  // failure comes from starting the program and not from parsing.
  missing["program"] = "/nonexistent/yav-no-such-program";
  brain.send("spawn", missing);
  const std::string message = screen.until("error")["message"].get<std::string>();
  // `rfind` with position 0 tests for a prefix. The rest of the message gives the cause and is
  // left open.
  EXPECT_EQ(message.rfind("spawn failed: failed to spawn a child under the pty: ", 0), 0u)
      << message;

  brain.send("spawn", sh_spawn("exec cat"));
  // Id 2 directly after id 1 shows that the failed spawn between them did not use up a number.
  EXPECT_EQ(screen.until("spawned")["session_id"], 2);

  // Ids start at 1, so 0 names no session.
  brain.send("kill", base::Json{{"session_id", 0}});
  EXPECT_EQ(screen.until("error")["message"], "no such session 0");
  // A kill answers nothing; the exit follows with the code of a program ended by SIGKILL.
  brain.send("kill", base::Json{{"session_id", 1}});
  // SIGKILL is 9, so the code expected here is 137, the way a shell reports a program ended by a
  // signal.
  EXPECT_EQ(screen.until("exit"), (base::Json{{"session_id", 1}, {"code", 128 + SIGKILL}}));
  EXPECT_TRUE(unlisted_soon(brain, screen, 1));
  brain.send("kill", base::Json{{"session_id", 2}});
  EXPECT_EQ(screen.until("exit")["session_id"], 2);
}

TEST(Sessions, CommandErrors) {
  auto running = start_session_broker("errors");
  TestBrain brain(running.socket);
  struct Case {
    const char* kind;
    base::Json payload;
    const char* error;
  };
  // No session exists in this test, so the rows also fix the order of the checks: the payload's
  // shape first, then the base64, then the session. Session 9 with data "!!" is refused for the
  // symbol 33, which is '!', while "aGk=" decodes to "hi" and gets as far as the missing session.
  const Case cases[] = {
      {"spawn", base::Json::object(), "bad spawn payload: missing field `program`"},
      {"spawn", base::Json{{"program", "sh"}, {"rows", -1}, {"cols", 80}},
       "bad spawn payload: invalid value: integer `-1`, expected u16"},
      {"kill", base::Json::object(), "bad kill payload: missing field `session_id`"},
      {"kill", base::Json{{"session_id", 9}}, "no such session 9"},
      {"resize", base::Json{{"session_id", 9}, {"rows", 1}},
       "bad resize payload: missing field `cols`"},
      {"resize", base::Json{{"session_id", 9}, {"rows", 1}, {"cols", 1}}, "no such session 9"},
      {"subscribe", base::Json{{"session_id", 9}},
       "bad subscribe payload: missing field `from_seq`"},
      {"subscribe", base::Json{{"session_id", 9}, {"from_seq", 0}, {"intent", "steal"}},
       "bad subscribe payload: unknown variant `steal`, expected one of `viewer`, `control`, "
       "`take`"},
      {"subscribe", base::Json{{"session_id", 9}, {"from_seq", 0}}, "no such session 9"},
      {"unsubscribe", base::Json::array(),
       "bad unsubscribe payload: invalid length 0, expected struct "
       "UnsubscribeReq with 1 element"},
      {"input", base::Json{{"session_id", 9}}, "bad input payload: missing field `data_b64`"},
      {"input", base::Json{{"session_id", 9}, {"data_b64", "!!"}},
       "bad input base64: Invalid symbol 33, offset 0."},
      {"input", base::Json{{"session_id", 9}, {"data_b64", "aGk="}}, "no such session 9"},
      {"endpoint-input", base::Json{{"endpoint", "e"}},
       "bad endpoint-input payload: missing field `data_b64`"},
      {"endpoint-input", base::Json{{"endpoint", "e"}, {"data_b64", "a"}},
       "bad endpoint-input base64: Invalid input length: 1"},
  };
  for (const auto& c : cases) {
    // The trace names the row, since the failing line is the same for all of them.
    SCOPED_TRACE(std::string(c.kind) + " " + base::dump_compact(c.payload));
    // The rows share one connection, so each row after the first also shows that the error before
    // it left the connection usable.
    brain.send(c.kind, c.payload);
    EXPECT_EQ(brain.expect_error(), c.error);
  }
}

TEST(Sessions, UnsubscribeOfAnUnknownSessionAndEndpointInputOfAnUnknownEndpointSucceed) {
  auto running = start_session_broker("unknowns");
  TestBrain brain(running.socket);
  brain.send("unsubscribe", base::Json{{"session_id", 42}});
  // No answer to the unsubscribe: the next frame is the listing's.
  brain.send("sessions");
  EXPECT_EQ(brain.expect("sessions-reply"), (base::Json{{"sessions", base::Json::array()}}));
  // An endpoint nobody holds is a normal answer with `delivered` false, not an "error" frame.
  brain.send("endpoint-input", base::Json{{"endpoint", "nobody"}, {"data_b64", b64("x")}});
  EXPECT_EQ(brain.expect("endpoint-injected"),
            (base::Json{{"endpoint", "nobody"}, {"delivered", false}}));
}

TEST(Sessions, ReplayFromASeqAfterTheRingWrapped) {
  auto running = start_session_broker("replay", /*ring_capacity=*/4);
  TestBrain spawner(running.socket);
  Screen screen(spawner);
  spawner.send("spawn", sh_spawn("exec cat"));
  const auto id = screen.until("spawned")["session_id"].get<std::uint64_t>();
  // Each round trip is at least one chunk: the terminal's echo, then cat's copy.
  for (int i = 0; i < 8; ++i) {
    const std::string line = "round" + std::to_string(i);
    spawner.send("input", input_payload(id, line + "\n"));
    // The terminal turns the newline into "\r\n" in both copies. Waiting for the second copy means
    // cat has nothing left to print, so `last` below stays the final seq while the viewers attach.
    ASSERT_TRUE(screen.until_text(line + "\r\n", 2));
  }
  const std::uint64_t last = screen.seqs.back();
  // Eight rounds of at least one chunk give seqs 0 to 7 or more. That is enough to overflow the
  // four-chunk ring, and it keeps `last - 3` from wrapping below zero.
  ASSERT_GE(last, 7u);
  for (std::size_t i = 0; i < screen.seqs.size(); ++i) EXPECT_EQ(screen.seqs[i], i);

  struct Case {
    std::uint64_t from;
    std::uint64_t first;  // the first seq replayed
  };
  // With `last` at 7 the ring holds 4, 5, 6 and 7. Asking from 0 starts at 4, the oldest chunk
  // kept; asking from 6 gives 6 and 7; asking from 7 gives 7 alone.
  const Case cases[] = {{0, last - 3}, {last - 1, last - 1}, {last, last}};
  for (const auto& c : cases) {
    SCOPED_TRACE("from seq " + std::to_string(c.from));
    TestBrain viewer(running.socket);
    viewer.send("subscribe",
                base::Json{{"session_id", id}, {"from_seq", c.from}, {"intent", "viewer"}});
    Screen seen(viewer);
    EXPECT_EQ(seen.until("subscribed"), (base::Json{{"session_id", id}, {"role", "viewer"}}));
    bool sized = false;  // the backlog opens with the size, before any output
    // The size may have been read on the way to "subscribed", in which case it is in `others` and
    // the loop below will not see it.
    for (const auto& frame : seen.others) sized |= frame.kind == "size";
    // Reading stops at `last`, because an idle session sends nothing after it and another read
    // would wait in vain.
    while (seen.seqs.empty() || seen.seqs.back() < last) {
      auto frame = viewer.next();
      ASSERT_TRUE(frame) << frame.error().text;
      if (frame->kind == "size") {
        EXPECT_TRUE(seen.seqs.empty());
        sized = true;
        continue;
      }
      ASSERT_EQ(frame->kind, "output");
      // The seq is stored by hand because the frame came from `viewer.next()`, not through the
      // Screen.
      seen.seqs.push_back(frame->payload["seq"].get<std::uint64_t>());
    }
    EXPECT_TRUE(sized);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t s = c.first; s <= last; ++s) expected.push_back(s);
    EXPECT_EQ(seen.seqs, expected);
  }

  spawner.send("sessions");
  const base::Json reply = spawner.expect("sessions-reply");
  ASSERT_EQ(reply["sessions"].size(), 1u);
  // The listing gives the seq the next chunk will get, so it counts the chunks the ring has
  // dropped too.
  EXPECT_EQ(reply["sessions"][0]["resume_seq"], last + 1);
  spawner.send("kill", base::Json{{"session_id", id}});
}

TEST(Sessions, ResizeIsTheControllersAndReachesTheProgramAndTheViewers) {
  auto running = start_session_broker("resize");
  TestBrain controller(running.socket);
  Screen screen(controller);
  // `read x` holds the shell until a newline is typed, so `stty size` runs after the resize. `read
  // y` then keeps the program alive until the kill.
  controller.send("spawn", sh_spawn("read x; stty size; read y", "", 24, 80));
  const auto id = screen.until("spawned")["session_id"].get<std::uint64_t>();

  TestBrain viewer(running.socket);
  // `intent` "viewer" leaves control with the spawner, which holds it without having subscribed.
  viewer.send("subscribe", base::Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  Screen watched(viewer);
  watched.until("subscribed");
  TestBrain stranger(running.socket);

  const base::Json resize{{"session_id", id}, {"rows", 40}, {"cols", 100}};
  const char* const exclusive =
      "resize is controller-exclusive: only the interactive controller may resize";
  viewer.send("resize", resize);
  EXPECT_EQ(watched.until("error")["message"], exclusive);
  // A connection with no subscription gets the same refusal as a viewer.
  stranger.send("resize", resize);
  EXPECT_EQ(stranger.expect_error(), exclusive);

  controller.send("resize", resize);
  // This newline releases `read x` and has to follow the resize; sent earlier, it could let stty
  // print 24 80.
  controller.send("input", input_payload(id, "\n"));
  // `stty size` prints rows before columns.
  EXPECT_TRUE(screen.until_text("40 100"));
  // The new size is queued for the viewer ahead of the output that follows the resize.
  EXPECT_TRUE(watched.until_text("40 100"));
  std::vector<base::Json> sizes;
  for (const auto& frame : watched.others) {
    if (frame.kind == "size") sizes.push_back(frame.payload);
  }
  // The viewer's backlog starts with the size at its attach; the resize sends the new one.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], (base::Json{{"session_id", id}, {"rows", 24}, {"cols", 80}}));
  EXPECT_EQ(sizes[1], (base::Json{{"session_id", id}, {"rows", 40}, {"cols", 100}}));
  // The controller is not sent sizes.
  for (const auto& frame : screen.others) EXPECT_NE(frame.kind, "size");
  controller.send("kill", base::Json{{"session_id", id}});
}

TEST(Sessions, InputWithOneOpIdIsTypedOnceAcrossAReconnect) {
  auto running = start_session_broker("input-once");
  std::uint64_t id = 0;
  {
    TestBrain first(running.socket);
    Screen screen(first);
    // With echo off, a typed line shows up once, as cat's copy, so counting it in the output
    // counts how often it was typed. READY tells the test that echo is already off.
    first.send("spawn", sh_spawn("stty -echo; echo READY; exec cat"));
    id = screen.until("spawned")["session_id"].get<std::uint64_t>();
    ASSERT_TRUE(screen.until_text("READY"));
    first.send("input", input_payload(id, "MARK\n", 7));
    EXPECT_EQ(screen.until("applied"),
              (base::Json{{"session_id", id}, {"op_id", 7}, {"applied_now", true}}));
  }
  TestBrain second(running.socket);
  Screen screen(second);
  // Op id 7 comes again from a different connection, so it has to be remembered beyond the
  // connection that first used it. The repeat is still answered, with `applied_now` false.
  second.send("input", input_payload(id, "MARK\n", 7));
  EXPECT_EQ(screen.until("applied"),
            (base::Json{{"session_id", id}, {"op_id", 7}, {"applied_now", false}}));
  // Without an acknowledgement nothing is answered: the next frame is the listing's.
  second.send("input", input_payload(id, "END\n", 8, /*ack=*/false));
  // The same op id 8 again, to show that a repeat is dropped without an acknowledgement as well.
  second.send("input", input_payload(id, "END\n", 8, /*ack=*/false));
  second.send("sessions");
  const base::Json listing = second.expect("sessions-reply");
  ASSERT_EQ(listing["sessions"].size(), 1u);
  // The spawner has gone: the session runs on without a controller, and anyone may take it.
  EXPECT_TRUE(listing["sessions"][0]["controller_by"].is_null());
  // No `intent` is given, and the free session makes this connection its controller. Starting from
  // seq 0 replays what was printed before it attached, including the first MARK.
  second.send("subscribe", base::Json{{"session_id", id}, {"from_seq", 0}, {"by", "second"}});
  EXPECT_EQ(screen.until("subscribed"), (base::Json{{"session_id", id}, {"role", "controller"}}));
  // END was typed after both MARK requests, so once it is on the screen a second MARK would be
  // there too.
  ASSERT_TRUE(screen.until_text("END"));
  EXPECT_EQ(count_of(screen.text, "MARK"), 1u) << screen.text;
  EXPECT_EQ(count_of(screen.text, "END"), 1u) << screen.text;
  second.send("kill", base::Json{{"session_id", id}});
}

TEST(Sessions, TheSpawnersDisconnectLeavesTheSessionRunningWithoutAController) {
  auto running = start_session_broker("spawner-leaves");
  const auto folder = session::testing::make_info_file("left-alone");
  std::uint64_t id = 0;
  {
    TestBrain spawner(running.socket);
    Screen screen(spawner);
    spawner.send("spawn", sh_spawn("exec cat", "left-alone"));
    id = screen.until("spawned")["session_id"].get<std::uint64_t>();
    // Labelled now, so that the listing and info.json show who drives it.
    spawner.send("subscribe", base::Json{{"session_id", id}, {"from_seq", 0}, {"by", "spawner"}});
    screen.until("subscribed");
    spawner.send("sessions");
    EXPECT_EQ(screen.until("sessions-reply")["sessions"][0]["controller_by"], "spawner");
    EXPECT_EQ(
        session::testing::read_info_text(folder),
        R"({"id":"x","started":"t","pid":1,"session_id":"s","state":"running","driven_by":"spawner"})");
  }
  TestBrain other(running.socket);
  Screen screen(other);
  // The end of the spawner's connection is noticed on the broker's side a moment later.
  const auto deadline = std::chrono::steady_clock::now() + testing::kAnswerBound;
  base::Json row;
  // The loop polls until the controller is gone or the bound passes. On a timeout the last row
  // still names a controller, and the comparison below fails and prints it.
  do {
    other.send("sessions");
    row = other.expect("sessions-reply")["sessions"][0];
  } while (!row["controller_by"].is_null() && std::chrono::steady_clock::now() < deadline);
  // `resume_seq` is 0 because cat has been given no input yet and so has printed nothing.
  EXPECT_EQ(row, (base::Json{{"session_id", id},
                             {"endpoint", "left-alone"},
                             {"resume_seq", 0},
                             {"controller_by", nullptr}}));
  EXPECT_EQ(session::testing::read_info_text(folder), session::testing::kFiveKeys);

  other.send("subscribe", base::Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  screen.until("subscribed");
  // Input from a viewer is accepted, unlike a resize, which belongs to the controller. Echo is on
  // here, so the line appears twice: the terminal's echo and cat's copy.
  other.send("input", input_payload(id, "still here\n"));
  EXPECT_TRUE(screen.until_text("still here", 2));
  other.send("kill", base::Json{{"session_id", id}});
  EXPECT_EQ(screen.until("exit")["session_id"], id);
}

TEST(Sessions, EndpointInputWithoutATranslationBinaryTypesTheBytesRaw) {
  auto running = start_session_broker("endpoint-raw");
  TestBrain brain(running.socket);
  Screen screen(brain);
  brain.send("spawn", sh_spawn("stty -echo; echo READY; exec cat", "raw-ep"));
  const auto id = screen.until("spawned")["session_id"].get<std::uint64_t>();
  ASSERT_TRUE(screen.until_text("READY"));
  // The endpoint is addressed by the name given at the spawn; no session id is sent.
  brain.send("endpoint-input", base::Json{{"endpoint", "raw-ep"}, {"data_b64", b64("typed\n")}});
  EXPECT_EQ(screen.until("endpoint-injected"),
            (base::Json{{"endpoint", "raw-ep"}, {"delivered", true}}));
  EXPECT_TRUE(screen.until_text("typed\r\n"));
  brain.send("kill", base::Json{{"session_id", id}});
}

TEST(Sessions, ATranslationBinaryThatCannotStartLeavesASessionThatInjectsRaw) {
  auto running = start_session_broker("no-binary");
  TestBrain brain(running.socket);
  Screen screen(brain);
  base::Json spawn = sh_spawn("stty -echo; echo READY; exec cat", "no-binary");
  // The spawn itself must still succeed: "spawned" arrives below although this program does not
  // exist.
  spawn["translation_binary"] = "/nonexistent/yav-translator";
  brain.send("spawn", spawn);
  const auto id = screen.until("spawned")["session_id"].get<std::uint64_t>();
  ASSERT_TRUE(screen.until_text("READY"));
  brain.send("endpoint-input", base::Json{{"endpoint", "no-binary"}, {"data_b64", b64("plain\n")}});
  EXPECT_EQ(screen.until("endpoint-injected")["delivered"], true);
  EXPECT_TRUE(screen.until_text("plain\r\n"));
  brain.send("kill", base::Json{{"session_id", id}});
}

TEST(Sessions, AProgramWhoseOutputCannotBeReadIsKilledAndReapedAndItsIdIsUsedUp) {
  auto running = start_session_broker("drain-failed");
  // The test starts the program itself, because it must spoil the pty before `start_session` sees
  // it. Thirty seconds is long enough that the process can't plausibly have ended by itself when
  // it is checked.
  auto pty = term::spawn_pty_command("sleep", {"30"}, term::pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(pty) << pty.error().message();
  ASSERT_TRUE((*pty)->take_reader());  // the session's reader can no longer start
  // The pid is noted while the child is still running, for the check after it is gone.
  const auto pid = static_cast<pid_t>(*(*pty)->pid());

  auto peer = wire::testing::FramePeer::make();
  wire::SpawnReq request;
  request.program = "sleep";
  request.rows = 24;
  request.cols = 80;
  // A direct call with a peer's connection in place of a brain's, since a "spawn" request gives no
  // way to pass in a prepared pty.
  auto started = start_session(*running.broker, *pty, request, peer.conn);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "drain failed: the surface reader was already taken");
  // Reaped, not a zombie: the pid names no process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 delivers nothing and just looks the pid up. A zombie would still be found, so ESRCH
  // means the child was waited for.
  EXPECT_EQ(errno, ESRCH);

  TestBrain brain(running.socket);
  brain.send("sessions");
  EXPECT_EQ(brain.expect("sessions-reply"), (base::Json{{"sessions", base::Json::array()}}));
  Screen screen(brain);
  brain.send("spawn", sh_spawn("exec cat"));
  // The failed start took id 1, unlike a spawn whose program could not start, which takes none.
  EXPECT_EQ(screen.until("spawned")["session_id"], 2);
  brain.send("kill", base::Json{{"session_id", 2}});
}

}  // namespace
}  // namespace yav::broker
