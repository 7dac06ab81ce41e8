/*
 * Runs real children under pseudo-terminals and checks what they print, how they end, and how
 * input, resizing and kill reach them. The usual path is to spawn a session, attach an Output
 * whose reader thread gathers the text, then wait for the end of output or the exit status within
 * a bound. Expected text includes the terminal's own work: a newline arrives as "\r\n" and typed
 * input is echoed, unless the child switches that off.
 */
#include "term/pty.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "term/tests/test_support.hpp"

namespace yav::term {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::Output;
using testing::wait_bounded;

// An upper limit, not a delay: a wait returns as soon as its event comes, so only a failing test
// takes this long.
constexpr auto kBound = 20s;

// The ASSERT macros need a function returning void, so a failed spawn is recorded here and null is
// returned. Callers must check the pointer before using it.
std::shared_ptr<PtySession> shell(const std::string& script,
                                  const std::map<std::string, std::string>& env = {},
                                  const std::optional<std::string>& cwd = std::nullopt,
                                  PtySize size = pty_size(24, 80)) {
  auto session = spawn_pty_command("/bin/sh", {"-c", script}, size, cwd, env);
  if (!session) ADD_FAILURE() << session.error().message();
  return session ? *session : nullptr;
}

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "yav-pty-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

TEST(PtySize, IsRowsColsAndNoPixels) { EXPECT_EQ(pty_size(24, 80), (PtySize{24, 80, 0, 0})); }

TEST(PtySession, ExitCodeAndOutputReachTheCaller) {
  struct Case {
    const char* script;
    std::uint32_t code;
    // Tells a signalled child from one that merely exits with a high code: SIGTERM gives code 143
    // and signal 15, while `exit 255` gives 255 and no signal.
    std::optional<int> signal;
    const char* output;
  };
  const Case cases[] = {
      {"printf hello; exit 0", 0, std::nullopt, "hello"},
      {"printf x; exit 7", 7, std::nullopt, "x"},
      {"exit 255", 255, std::nullopt, ""},
      {"kill -TERM $$", 128 + 15, 15, ""},
      {"kill -KILL $$", 128 + 9, 9, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto session = shell(c.script);
    ASSERT_TRUE(session);
    Output output(*session);
    ASSERT_TRUE(output.started());
    // The status is awaited before the text is checked; the reader thread gathers output in the
    // meantime.
    auto status = wait_bounded(session, kBound);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
    ASSERT_TRUE(output.until_end(kBound));  // EIO after the child is gone is the end
    EXPECT_EQ(output.text, c.output);
  }
}

TEST(PtySession, EnvironmentIsLaidOverTheInheritedOneAndCwdIsApplied) {
  const auto dir = make_temp_dir();
  const char* inherited = std::getenv("PATH");
  ASSERT_NE(inherited, nullptr);
  // PATH is not among the overrides, so it must come through from this process. The final grep
  // counts the YAV_HOME entries: 1 shows that an override replaces an inherited entry and does not
  // add a second one.
  auto session = shell(
      "printf '[%s][%s][%s][%s]' \"$YAV_TEST_VALUE\" \"$YAV_HOME\" \"$PATH\" \"$(pwd -P)\"; "
      "printf '[%s]' \"$(env | grep -c '^YAV_HOME=')\"",
      {{"YAV_HOME", "/overridden"}, {"YAV_TEST_VALUE", "one two"}}, dir.string());
  ASSERT_TRUE(session);
  Output output(*session);
  ASSERT_TRUE(output.until_end(kBound));
  // `pwd -P` prints the path with symbolic links resolved, so the expected path needs the same
  // treatment in case the temporary directory lies behind a link.
  const auto real_dir = std::filesystem::canonical(dir).string();
  EXPECT_EQ(output.text,
            "[one two][/overridden][" + std::string(inherited) + "][" + real_dir + "][1]");
  std::filesystem::remove_all(dir);
}

// Inside `$(...)`, `$$` is still the pid of the outer shell, so cat reads the stat line of the
// pty's own child. Each word is printed only if its check holds, so a word missing from the output
// points at the check that failed.
TEST(PtySession, TerminalIsTheControllingTerminalOfANewSession) {
  // Fields 6, 7 and 8 of /proc/<pid>/stat: session, tty_nr and the terminal's foreground group.
  auto session = shell(
      "set -- $(cat /proc/$$/stat); "
      "[ \"$6\" = $$ ] && echo leader; [ \"$7\" != 0 ] && echo has-tty; "
      "[ \"$8\" = $$ ] && echo foreground; echo x > /dev/tty && echo dev-tty");
  ASSERT_TRUE(session);
  Output output(*session);
  ASSERT_TRUE(output.until_end(kBound));
  EXPECT_EQ(output.text, "leader\r\nhas-tty\r\nforeground\r\nx\r\ndev-tty\r\n");
}

TEST(PtySession, InterruptCharacterSignalsTheForegroundChild) {
  // Only a child whose controlling terminal this is gets SIGINT from ^C.
  auto session = spawn_pty_command("cat", {}, pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(session) << session.error().message();
  Output output(**session);
  // The terminal turns byte 3 into SIGINT for its foreground group instead of passing it to cat as
  // input.
  ASSERT_TRUE((*session)->write_input(bytes_of("\x03")));
  auto status = wait_bounded(*session, kBound);
  ASSERT_TRUE(status);
  // 128 + 2, the number of SIGINT.
  EXPECT_EQ(status->code, 130u);
  EXPECT_EQ(status->signal, 2);
}

TEST(PtySession, ResizeReachesTheChild) {
  // `read line` holds the second `stty size` back until the test sends a line. The steps must keep
  // their order: see the first size, resize, then send "go"; a line sent earlier could let the
  // child print the old size again.
  auto session = shell("stty size; read line; stty size", {}, std::nullopt, pty_size(24, 80));
  ASSERT_TRUE(session);
  Output output(*session);
  ASSERT_TRUE(output.until_contains("24 80\r\n", kBound)) << output.text;
  ASSERT_TRUE(session->resize(pty_size(50, 132)));
  ASSERT_TRUE(session->write_input(bytes_of("go\n")));
  ASSERT_TRUE(output.until_end(kBound));
  // Searched for, not compared whole, because the terminal also echoes the "go" line into the
  // output.
  EXPECT_NE(output.text.find("50 132\r\n"), std::string::npos) << output.text;
}

TEST(PtySession, KillEndsARunningChildAndSucceedsAfterExit) {
  auto session = spawn_pty_command("cat", {}, pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(session);
  auto running = *session;
  ASSERT_TRUE(running->pid());
  EXPECT_GT(*running->pid(), 0u);

  // A wait in progress does not hold the kill back.
  auto [tx, rx] = base::bounded_channel<ExitStatus>(1);
  // The thread holds its own reference, so the session outlives a test that returns early on a
  // failed assertion.
  base::spawn_detached("test-wait", [running, tx]() mutable {
    if (auto status = running->wait()) tx.send(*status);
  });
  running->kill();
  auto status = rx.recv_timeout(kBound).item;
  ASSERT_TRUE(status);
  // 128 + 9: the child ended by SIGKILL.
  EXPECT_EQ(status->code, 137u);

  // After the child has been reaped a kill is still a success and hits nothing.
  running->kill();
  auto again = wait_bounded(running, kBound);
  ASSERT_TRUE(again);
  // A later wait must give the kept status, as the child can be reaped only once.
  EXPECT_EQ(*again, *status);
}

TEST(PtySession, SecondTakeOfTheReaderFails) {
  auto session = shell("exit 0");
  ASSERT_TRUE(session);
  auto first = session->take_reader();
  ASSERT_TRUE(first);
  // Two readers on one terminal would each get part of the bytes, so the second take is an error
  // even while the first reader is still held.
  auto second = session->take_reader();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, PtyErrorKind::reader_taken);
  EXPECT_EQ(second.error().message(), "the surface reader was already taken");
}

TEST(PtySession, FailuresToStartAreReportedAtSpawn) {
  const auto dir = make_temp_dir();
  const auto no_shebang = (dir / "no-shebang").string();
  // With the execute bit set below, this file passes the file test and fails only when it is
  // executed. The expected error shows that no shell is tried as a fallback.
  std::ofstream(no_shebang) << "echo hi\n";
  ::chmod(no_shebang.c_str(), 0755);
  // Gets no chmod: a newly created file has no execute bit.
  const auto not_executable = (dir / "plain").string();
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    const char* reason;  // what the message says after the prefix
  };
  // The nul-byte argument gives its length, 3, because a plain literal would end at the "a" and
  // the nul would never reach the spawn call.
  const Case cases[] = {
      {"bare name found nowhere", "yav-no-such-program", {}, std::nullopt, {}, "No such file"},
      {"missing path", "/nonexistent/yav-prog", {}, std::nullopt, {}, "No such file"},
      {"missing working directory",
       "/bin/sh",
       {},
       "/nonexistent-yav-dir",
       {},
       "working directory /nonexistent-yav-dir"},
      {"script without #! line", no_shebang, {}, std::nullopt, {}, "Exec format error"},
      {"file without execute bit", not_executable, {}, std::nullopt, {}, "Permission denied"},
      {"nul byte in an argument",
       "/bin/sh",
       {std::string("a\0b", 3)},
       std::nullopt,
       {},
       "nul byte"},
      {"environment name with '='",
       "/bin/sh",
       {},
       std::nullopt,
       {{"A=B", "c"}},
       "invalid environment variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = spawn_pty_command(c.program, c.args, pty_size(24, 80), c.cwd, c.env);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, PtyErrorKind::spawn);
    const auto message = session.error().message();
    EXPECT_TRUE(message.starts_with("failed to spawn a child under the pty: ")) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
  std::filesystem::remove_all(dir);
}

TEST(PtySession, ScriptsRunByTheirShebangLine) {
  const auto dir = make_temp_dir();
  const auto script = (dir / "hello").string();
  std::ofstream(script) << "#!/bin/sh\nprintf 'args:%s' \"$*\"\n";
  ::chmod(script.c_str(), 0755);
  auto session = spawn_pty_command(script, {"a", "b"}, pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(session) << session.error().message();
  Output output(**session);
  ASSERT_TRUE(output.until_end(kBound));
  // The kernel starts /bin/sh with the script's path followed by the arguments, so "$*" joins a
  // and b with a space.
  EXPECT_EQ(output.text, "args:a b");
  std::filesystem::remove_all(dir);
}

TEST(PtySession, LargePasteIntoAnEchoingChildCompletes) {
  // The child echoes everything it reads and the paste itself carries cursor-position requests,
  // so the reader must answer through the writer while the paste still owns it. A writer that
  // waited for room while holding its lock would deadlock here: the child blocks on output that
  // the reader no longer drains.
  auto session = shell("stty raw -echo; printf READY; exec cat");
  ASSERT_TRUE(session);
  Output output(*session);
  // READY is printed after stty, so once it is seen the terminal is raw and the paste can neither
  // be echoed by the terminal nor altered by its line handling.
  ASSERT_TRUE(output.until_contains("READY", kBound));

  // Shared with the writing thread, which may still be using the bytes if an assertion ends the
  // test early.
  auto shared_paste = std::make_shared<std::string>();
  std::string& paste = *shared_paste;
  paste.reserve(1 << 20);
  for (std::size_t i = 0; paste.size() < (1u << 20); ++i) {
    // One four-byte request for every 4095 letters: 4099 bytes per round, so a mebibyte holds 256
    // requests.
    if (i % 4096 == 100) {
      paste += "\x1b[6n";
    } else {
      paste += static_cast<char>('a' + i % 26);
    }
  }
  paste.resize(1 << 20);

  auto [tx, rx] = base::bounded_channel<bool>(1);
  base::spawn_detached("test-paste", [session, shared_paste, tx]() mutable {
    tx.send(session->write_input(bytes_of(*shared_paste)).has_value());
  });

  const std::string reply = "\x1b[1;1R";
  // Needs READY in the text already; the 5 skips that word. After an erase the search goes on from
  // the same index, since the following text has moved down to it.
  auto echoed = [&](const std::string& text) {
    std::string out = text.substr(text.find("READY") + 5);
    for (auto at = out.find(reply); at != std::string::npos; at = out.find(reply, at)) {
      out.erase(at, reply.size());
    }
    return out;
  };
  // Complete once the whole paste is back and so is every reply the reader sent: the last ones
  // go in after the paste's last bytes, and their echo may still be on its way.
  const auto replies_in = [&](const std::string& text) {
    std::uint64_t count = 0;
    for (auto at = text.find(reply); at != std::string::npos; at = text.find(reply, at + 1)) {
      ++count;
    }
    return count;
  };
  // The reply count settles because a reply ends in R and not n: when cat echoes it back, the
  // reader does not take it for another request.
  const bool complete = output.until(
      [&](const std::string& text) {
        // The plain length first: taking the replies out of a mebibyte for every block read
        // costs more than the paste.
        return text.size() >= paste.size() && echoed(text).size() >= paste.size() &&
               replies_in(text) == output.handle().cursor_replies();
      },
      60s);
  auto wrote = rx.recv_timeout(kBound).item;
  ASSERT_TRUE(complete) << "echoed " << echoed(output.text).size() << " of " << paste.size();
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a mebibyte each.
  EXPECT_TRUE(echoed(output.text) == paste);
  EXPECT_GT(output.handle().cursor_replies(), 0u);
  // In raw mode no input character means end of file, so cat would go on reading until killed.
  session->kill();
  EXPECT_TRUE(wait_bounded(session, kBound));
}

}  // namespace
}  // namespace yav::term
