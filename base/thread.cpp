/*
 * Writes invariant violations to stderr and names the calling thread.
 */
#include "base/thread.hpp"

#include <pthread.h>

namespace yav::base {

void report_invariant_violation(const InvariantViolation& violation) noexcept {
  std::fprintf(stderr, "%s\n", violation.what());
  std::fflush(stderr);
}

void set_thread_name(const std::string& name) noexcept {
  // Linux limits a thread name to 16 bytes with its terminating zero and rejects longer ones, so
  // the name is cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace yav::base
