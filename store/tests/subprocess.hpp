#pragma once

// Runs a helper process for a test with an environment of the test's choosing, capturing its
// output. Every wait is bounded: a child that outlives its deadline is killed and reported.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace yav::store::testing {

struct Outcome {
  bool finished = false;  // false: killed at the deadline
  int exit_code = -1;     // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts `argv[0]` with exactly `env` as its environment (nothing is inherited).
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
    out_.reset(out_pipe[0]);
    err_.reset(err_pipe[0]);
    base::UniqueFd out_write(out_pipe[1]), err_write(err_pipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0 && pidfd_.valid(); }

  // Collects the output until both streams end and the child exits, or the deadline passes.
  Outcome finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Outcome outcome;
    if (!started()) return outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    base::UniqueFd* streams[2] = {&out_, &err_};
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> fds;
      std::vector<int> which;
      for (int i = 0; i < 2; ++i) {
        if (streams[i]->valid()) fds.push_back({streams[i]->get(), POLLIN, 0}), which.push_back(i);
      }
      if (fds.empty() && exited) break;
      if (!exited) fds.push_back({pidfd_.get(), POLLIN, 0}), which.push_back(-1);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
        continue;
      }
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        if (which[k] < 0) {
          exited = true;
          continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[which[k]]->append(buffer, static_cast<std::size_t>(n));
        } else {
          streams[which[k]]->reset();
        }
      }
    }
    if (!exited) return outcome;  // the destructor kills it
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    outcome.finished = true;
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  base::UniqueFd pidfd_, out_, err_;
};

inline Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child child(argv, env);
  return child.finish();
}

}  // namespace yav::store::testing
