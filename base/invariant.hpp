#pragma once

#include <stdexcept>
#include <string>

namespace yav::base {

// A broken invariant: fatal to the thread or task that meets it, never to the process. Thrown
// only through `invariant_violation` and caught only by the entry helpers of thread.hpp.
class InvariantViolation : public std::runtime_error {
 public:
  explicit InvariantViolation(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void invariant_violation(const std::string& message) {
  throw InvariantViolation(message);
}

}  // namespace yav::base
