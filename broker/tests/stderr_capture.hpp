#pragma once

// This process's stderr, taken into a pipe while a StderrCapture lives: a thread drains it, so no
// writer ever blocks on it, and a test waits for the line that tells it an event happened.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.hpp"

namespace yav::broker::testing {

class StderrCapture {
 public:
  StderrCapture() {
    int data[2], stop[2];
    if (::pipe2(data, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(data[1], STDERR_FILENO);
    ::close(data[1]);
    stop_.reset(stop[1]);
    reader_ = std::thread([this, in = base::UniqueFd(data[0]), stopped = base::UniqueFd(stop[0])] {
      // Children started meanwhile hold the pipe too, so its end is no sign to stop.
      for (char buffer[4096];;) {
        pollfd fds[2] = {{in.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
        grew_.notify_all();
      }
    });
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { restore(); }

  // Waits until what was written holds `needle`; false when it did not within `bound`.
  bool until(std::string_view needle, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, bound, [&] { return text_.find(needle) != std::string::npos; });
  }

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

  // Gives stderr back; the text stays readable.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    stop_.reset();
    if (reader_.joinable()) reader_.join();
  }

 private:
  int saved_ = -1;
  base::UniqueFd stop_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string text_;
};

}  // namespace yav::broker::testing
