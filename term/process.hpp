#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace yav::term {

// How a child ended. `code` is the exit status, or 128 + the signal that ended it (the shell's
// convention), so one number reads the same for either end.
struct ExitStatus {
  std::uint32_t code = 0;
  std::optional<int> signal;  // set when a signal ended the child

  bool operator==(const ExitStatus&) const = default;
};

// What to start. Everything is built before the child exists, so nothing but async-signal-safe
// work happens between fork and exec.
struct ProcessLaunch {
  std::string path;                // executed as given: no search, relative to the daemon's cwd
  std::vector<std::string> argv;   // argv[0] included
  std::vector<std::string> envp;   // "NAME=value" entries, the child's whole environment
  std::optional<std::string> cwd;  // the child's working directory; inherited when absent
  // A terminal opened as fd 0 (and duplicated onto 1 and 2) in a new session, so that it becomes
  // the child's controlling terminal and the child leads its foreground process group.
  std::optional<std::string> terminal;
  // Otherwise descriptors duplicated onto the child's stdin / stdout; -1 inherits the daemon's.
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// A started child. The pid is held through a pidfd, so a kill can never reach another process
// that got the same pid after this child was reaped. Only this object reaps the child.
//
// Thread safety: `kill` may run at any time on any thread, also while another thread waits; `wait`
// and `try_wait` serialise on an internal lock. Dropping a child that was never reaped kills it
// and reaps it, so no zombie is left behind.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, base::UniqueFd pidfd);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Sends SIGKILL. Has no effect once the child has been reaped.
  void kill() noexcept;

  // Blocks until the child ends; every later call answers the same status.
  [[nodiscard]] base::IoResult<ExitStatus> wait();

  // The status when the child has ended, none while it runs; never blocks.
  [[nodiscard]] base::IoResult<std::optional<ExitStatus>> try_wait();

 private:
  [[nodiscard]] base::IoResult<std::optional<ExitStatus>> reap(bool block);

  const pid_t pid_;
  const base::UniqueFd pidfd_;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;  // guarded by mutex_
};

// Starts `launch` with posix_spawn. Signal dispositions and the signal mask are reset to the
// defaults in the child (the daemon ignores SIGPIPE; its children must not), and every descriptor
// above 2 is closed. A missing program or working directory fails here, synchronously.
[[nodiscard]] base::IoResult<std::unique_ptr<ChildProcess>> spawn_process(
    const ProcessLaunch& launch);

// The daemon's environment with `overrides` laid over it: an inherited entry whose name is
// overridden takes the new value in its place; new names follow in ascending order.
[[nodiscard]] std::vector<std::string> environment_with(
    const std::map<std::string, std::string>& overrides);

}  // namespace yav::term
