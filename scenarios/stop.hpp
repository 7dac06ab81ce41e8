#pragma once

// How a scenario fails: it stops at its first failed step with "<label>: <description>", or at a
// failed check with the check's own message. A stop unwinds the scenario's thread only; the
// runner catches it and reports the scenario as failed with that message.

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.hpp"

namespace yav::scenarios {

class ScenarioStop : public std::runtime_error {
 public:
  explicit ScenarioStop(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void stop(const std::string& message) { throw ScenarioStop(message); }

// The value of a step that succeeded; a failed step stops the scenario under its label.
template <class T, class E>
T step(std::string_view label, std::expected<T, E> result) {
  if (!result) {
    if constexpr (std::is_same_v<E, base::IoError>) {
      stop(std::string(label) + ": " + result.error().text);
    } else {
      stop(std::string(label) + ": " + std::string(result.error()));
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline void check(bool ok, const std::string& message) {
  if (!ok) stop(message);
}

// Stops with both compared values shown, for checks without a message of their own.
template <class A, class B>
void check_eq(const A& left, const B& right) {
  if (left == right) return;
  std::ostringstream out;
  out << "assertion `left == right` failed\n  left: " << left << "\n right: " << right;
  stop(out.str());
}

}  // namespace yav::scenarios
