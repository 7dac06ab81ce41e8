#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "base/invariant.hpp"

namespace yav::base {

// Prints the message of an invariant violation as one line on stderr.
void report_invariant_violation(const InvariantViolation& violation) noexcept;

// Gives the calling thread a name the system shows (at most 15 bytes are kept).
void set_thread_name(const std::string& name) noexcept;

// Runs `body` as the whole life of a thread or task: an invariant violation ends only this run,
// with its message on stderr, and whatever the body held is released by unwinding. Returns true
// when the body ran to its end.
template <class F>
bool run_guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const InvariantViolation& violation) {
    report_invariant_violation(violation);
    return false;
  }
}

// Starts a detached thread named `name` whose body runs through `run_guarded`.
template <class F>
void spawn_detached(std::string name, F body) {
  std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_thread_name(name);
    run_guarded(body);
  }).detach();
}

// Starts a joinable thread named `name` whose body runs through `run_guarded`.
template <class F>
std::thread spawn_thread(std::string name, F body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_thread_name(name);
    run_guarded(body);
  });
}

}  // namespace yav::base
