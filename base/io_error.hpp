#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace yav::base {

// What the caller should do next follows from the kind; the text is for people.
enum class IoErrorKind {
  invalid_data,    // bad bytes from a peer or a file: drop or report, do not retry as is
  timed_out,       // a deadline passed; the operation may be retried
  unexpected_eof,  // the other side ended early
  not_found,       // no such file, row or id
  already_exists,
  permission_denied,
  would_block,
  other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
  int os_code = 0;  // errno when the error came from the operating system, else 0

  bool operator==(const IoError&) const = default;
};

// The error for an errno value: its kind derived from the code, the text "<what>: <strerror>".
[[nodiscard]] IoError io_error_from_errno(int code, std::string_view what);
// Same for the current errno.
[[nodiscard]] IoError last_os_error(std::string_view what);

// The error of a wait that gave up: timed out, "timed out after {} s waiting for {}", the span in
// seconds as short as it is exact ("30", "0.25") and `what` in the braces.
[[nodiscard]] IoError timed_out_waiting(std::chrono::milliseconds waited, std::string_view what);

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string text) {
  return std::unexpected(IoError{kind, std::move(text), 0});
}

}  // namespace yav::base
