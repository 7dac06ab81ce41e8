/*
 * Sets SIGPIPE to ignored once per process; concurrent callers wait until it is done.
 */
#include "base/signals.hpp"

#include <csignal>
#include <mutex>

namespace yav::base {

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace yav::base
