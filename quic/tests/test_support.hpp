#pragma once

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "quic/runtime.hpp"

namespace yav::quic::testing {

// Lets other handlers run until `done` holds; gives up after a bounded number of turns.
inline Task<bool> yield_until(std::function<bool()> done, int turns = 100000) {
  for (int i = 0; i < turns; ++i) {
    if (done()) co_return true;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return done();
}

// Threads of this process named `name`, leaving out those on their way out. A joined thread can
// stay listed a little after its join returned: the kernel wakes the joiner when the thread lets go
// of its memory, and takes it off the list later; by then it is marked as exiting.
inline int live_threads_named(const std::string& name) {
  constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "tid (name) state ppid pgrp session tty tpgid flags ...": the name may hold blanks and
    // parentheses, so it ends at the last one.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (line.compare(open + 1, close - open - 1, name) != 0) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    unsigned long flags = 0;
    if (!(fields >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags)) continue;
    if ((flags & kExiting) == 0) ++count;
  }
  return count;
}

}  // namespace yav::quic::testing
