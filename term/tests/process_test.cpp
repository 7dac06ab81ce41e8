#include "term/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/signals.hpp"

namespace yav::term {
namespace {

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Everything up to the end of `fd`.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return out;
    }
  }
}

// Runs /bin/sh -c `script` with its stdout on a pipe and returns what it printed.
std::string run_shell(const std::string& script) {
  auto out = make_pipe();
  ProcessLaunch launch{
      .path = "/bin/sh", .argv = {"sh", "-c", script}, .envp = environment_with({})};
  launch.stdout_fd = out.write.get();
  auto child = spawn_process(launch);
  EXPECT_TRUE(child) << child.error().text;
  out.write.reset();
  auto text = read_all(out.read.get());
  if (child) {
    EXPECT_TRUE((*child)->wait());
  }
  return text;
}

TEST(ChildProcess, PipesCarryStdinAndStdout) {
  auto in = make_pipe();
  auto out = make_pipe();
  ProcessLaunch launch{.path = "/bin/cat", .argv = {"cat"}, .envp = environment_with({})};
  launch.stdin_fd = in.read.get();
  launch.stdout_fd = out.write.get();
  auto child = spawn_process(launch);
  ASSERT_TRUE(child) << child.error().text;
  in.read.reset();
  out.write.reset();

  auto running = (*child)->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);  // cat waits for its input

  ASSERT_EQ(::write(in.write.get(), "ping\n", 5), 5);
  in.write.reset();
  EXPECT_EQ(read_all(out.read.get()), "ping\n");
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, std::nullopt}));
  EXPECT_EQ((*child)->wait(), status);  // a reaped child answers the same status again
}

TEST(ChildProcess, KillEndsTheChildWithSigkill) {
  auto in = make_pipe();
  ProcessLaunch launch{.path = "/bin/cat", .argv = {"cat"}, .envp = environment_with({})};
  launch.stdin_fd = in.read.get();
  auto child = spawn_process(launch);
  ASSERT_TRUE(child);
  (*child)->kill();
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{137, 9}));
  (*child)->kill();  // reaped: nothing to hit
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndNoStrayDescriptors) {
  base::ignore_sigpipe();
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 50);
  ASSERT_GE(stray, 50);
  const auto text =
      run_shell("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status; [ -e /proc/$$/fd/" +
                std::to_string(stray) + " ] && echo stray-open || echo stray-closed");
  ::close(stray);
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  // Signals 1 to 31 (SIGPIPE among them) are at their defaults; glibc's posix_spawn leaves its own
  // internal signals 32 and 33 ignored, which no program relies on.
  const auto ignored = std::stoull(text.substr(0, newline), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << text;
  EXPECT_EQ(text.substr(newline + 1), "stray-closed\n");
}

TEST(EnvironmentWith, OverridesReplaceInPlaceAndNewNamesFollowInOrder) {
  const auto env = environment_with({{"YAV_HOME", "/x"}, {"ZZ_YAV_B", "2"}, {"ZZ_YAV_A", "1"}});
  int home_entries = 0;
  for (const auto& entry : env) {
    if (entry.starts_with("YAV_HOME=")) {
      ++home_entries;
      EXPECT_EQ(entry, "YAV_HOME=/x");
    }
  }
  EXPECT_EQ(home_entries, 1);
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "ZZ_YAV_A=1");
  EXPECT_EQ(env.back(), "ZZ_YAV_B=2");
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_NE(std::find(env.begin(), env.end(), std::string("PATH=") + path), env.end());
}

}  // namespace
}  // namespace yav::term
