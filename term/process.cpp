/*
 * Starts child processes with posix_spawn and tracks each through its pid and a pidfd until it is
 * reaped. A launch is checked, turned into spawn attributes and an ordered list of file actions,
 * and only then started; the resulting object owns the child. Waiting, polling and destruction
 * share one lock and one stored status, while killing goes through the pidfd without the lock. A
 * separate helper builds an environment list that can be used for a launch.
 */
#include "term/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <set>
#include <string_view>

extern char** environ;

namespace yav::term {

namespace {

using base::IoError;
using base::IoResult;

// glibc 2.36 has no wrappers for these two.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A child ended by SIGKILL (9) gives code 137 and signal 9; one that exits with 3 gives code 3 and
// no signal. waitpid is called without WUNTRACED, so a stopped child is not reported and the
// second return can rely on a normal exit.
ExitStatus exit_status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    return ExitStatus{static_cast<std::uint32_t>(128 + sig), sig};
  }
  return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(wait_status)), std::nullopt};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool launch_has_nul(const ProcessLaunch& launch) {
  if (has_nul(launch.path)) return true;
  if (launch.cwd && has_nul(*launch.cwd)) return true;
  if (launch.terminal && has_nul(*launch.terminal)) return true;
  for (const auto& arg : launch.argv) {
    if (has_nul(arg)) return true;
  }
  for (const auto& entry : launch.envp) {
    if (has_nul(entry)) return true;
  }
  return false;
}

// The pointers borrow from `texts`, which must stay alive and unchanged while the result is used.
// The closing null marks the end of the array for exec.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owners of the two posix_spawn descriptions, so every early return releases them.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ChildProcess::ChildProcess(pid_t pid, base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

// A child already reaped needs nothing more. Otherwise it is killed first, so that the blocking
// wait which collects it does not depend on the child ending by itself.
ChildProcess::~ChildProcess() {
  std::lock_guard lock(mutex_);
  if (status_) return;
  kill();
  int wait_status = 0;
  while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
}

// Takes no lock on purpose: a blocking reap holds the mutex until the child ends, and the
// destructor calls this with the mutex held.
void ChildProcess::kill() noexcept {
  // After the reap the pidfd refers to a dead process and the signal fails with ESRCH.
  if (pidfd_.valid()) (void)pidfd_send_signal(pidfd_.get(), SIGKILL);
}

IoResult<ExitStatus> ChildProcess::wait() {
  auto status = reap(true);
  if (!status) return std::unexpected(status.error());
  // The outer result was checked above, and a blocking reap succeeds only with a status, so the
  // inner optional is set.
  return **status;
}

IoResult<std::optional<ExitStatus>> ChildProcess::try_wait() { return reap(false); }

IoResult<std::optional<ExitStatus>> ChildProcess::reap(bool block) {
  std::lock_guard lock(mutex_);
  // A child can be waited for only once; later calls must answer from the stored status, because
  // its pid may since belong to another process.
  if (status_) return status_;
  int wait_status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &wait_status, block ? 0 : WNOHANG);
    if (got == pid_) break;
    // Zero comes back only with WNOHANG and means that the child is still running.
    if (got == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return std::unexpected(base::last_os_error("wait for the child"));
  }
  status_ = exit_status_of(wait_status);
  return status_;
}

IoResult<std::unique_ptr<ChildProcess>> spawn_process(const ProcessLaunch& launch) {
  // These strings are passed on as C strings, which would silently end at an embedded NUL and
  // start something other than what was asked for.
  if (launch_has_nul(launch)) {
    return base::io_fail(base::IoErrorKind::invalid_data, "nul byte found in provided data");
  }

  SpawnAttr attr;
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.terminal) flags |= POSIX_SPAWN_SETSID;
  if (int rc = posix_spawnattr_setflags(&attr.attr, flags); rc != 0) {
    return std::unexpected(base::io_error_from_errno(rc, "posix_spawnattr_setflags"));
  }
  posix_spawnattr_setsigdefault(&attr.attr, &all_signals);
  posix_spawnattr_setsigmask(&attr.attr, &no_signals);

  FileActions files;
  auto* actions = &files.actions;
  int rc = 0;
  if (launch.terminal) {
    // The session is new (POSIX_SPAWN_SETSID runs before the file actions), so opening the
    // terminal without O_NOCTTY makes it the controlling terminal of the child.
    rc = posix_spawn_file_actions_addopen(actions, 0, launch.terminal->c_str(), O_RDWR, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions, 0, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions, 0, 2);
  } else {
    if (launch.stdin_fd >= 0) rc = posix_spawn_file_actions_adddup2(actions, launch.stdin_fd, 0);
    if (rc == 0 && launch.stdout_fd >= 0) {
      rc = posix_spawn_file_actions_adddup2(actions, launch.stdout_fd, 1);
    }
  }
  // File actions run in the order they were added, so a relative terminal path is opened before
  // the directory changes.
  if (rc == 0 && launch.cwd)
    rc = posix_spawn_file_actions_addchdir_np(actions, launch.cwd->c_str());
  // Every descriptor of ours is close-on-exec already; this also covers any a library opened.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (rc != 0) return std::unexpected(base::io_error_from_errno(rc, "posix_spawn_file_actions"));

  auto argv = c_strings(launch.argv);
  auto envp = c_strings(launch.envp);
  pid_t pid = -1;
  rc = posix_spawn(&pid, launch.path.c_str(), actions, &attr.attr, argv.data(), envp.data());
  if (rc != 0) {
    // ENOENT can mean a missing program or a missing working directory. Checking the directory
    // afterwards lets the message name the right one.
    if (launch.cwd && rc == ENOENT && ::access(launch.cwd->c_str(), F_OK) != 0) {
      return std::unexpected(base::io_error_from_errno(rc, "working directory " + *launch.cwd));
    }
    return std::unexpected(base::io_error_from_errno(rc, launch.path));
  }

  // The child cannot be reaped before we do it, so its pid still names it here.
  base::UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    // The error is taken before the cleanup calls, which may overwrite errno. The child is already
    // running, so it has to be killed and reaped here, as no object owns it yet.
    IoError error = base::last_os_error("pidfd_open");
    ::kill(pid, SIGKILL);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::move(error));
  }
  return std::make_unique<ChildProcess>(pid, std::move(pidfd));
}

// With A=1 and B=2 inherited and overrides B=3 and C=4, the result is A=1, B=3, C=4.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  std::set<std::string_view> placed;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    // An entry without '=' makes `eq` npos, and the whole entry is then taken as the name.
    const std::string name(text.substr(0, eq));
    if (auto it = overrides.find(name); it != overrides.end()) {
      // If the inherited environment repeats an overridden name, the first entry takes the new
      // value and later ones are dropped. `placed` holds views of the keys in `overrides`, which
      // outlive it.
      if (placed.insert(it->first).second) out.push_back(it->first + "=" + it->second);
      continue;
    }
    out.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (!placed.contains(name)) out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace yav::term
