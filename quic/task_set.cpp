/*
 * Turns the exception that ended a task into text by rethrowing it and matching its type, with
 * asio's abort code reported as a cancellation and everything else as a panic.
 */
#include "quic/task_set.hpp"

#include <asio/error.hpp>
#include <system_error>

#include "base/invariant.hpp"

namespace yav::quic::detail {

std::string describe_task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return "task was cancelled";
    return std::string("task panicked: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace yav::quic::detail
