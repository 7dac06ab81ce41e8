/*
 * Builds IoError values from two sources, errno codes and waits that ran out. An errno is mapped
 * to a coarse kind, while the raw code stays in os_code, so codes that fall into `other` can still
 * be told apart. Expired waits carry os_code 0.
 */
#include "base/io_error.hpp"

#include <string.h>
#include <cerrno>

namespace yav::base {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::invalid_data:
      return "InvalidData";
    case IoErrorKind::timed_out:
      return "TimedOut";
    case IoErrorKind::unexpected_eof:
      return "UnexpectedEof";
    case IoErrorKind::not_found:
      return "NotFound";
    case IoErrorKind::already_exists:
      return "AlreadyExists";
    case IoErrorKind::permission_denied:
      return "PermissionDenied";
    case IoErrorKind::would_block:
      return "WouldBlock";
    case IoErrorKind::other:
      return "Other";
  }
  return "Other";
}

namespace {

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::not_found;
    case EEXIST:
      return IoErrorKind::already_exists;
    case EACCES:
    case EPERM:
      return IoErrorKind::permission_denied;
    case ETIMEDOUT:
      return IoErrorKind::timed_out;
    // On Linux EWOULDBLOCK has the same value, so this case covers both; a second label would not
    // compile.
    case EAGAIN:
      return IoErrorKind::would_block;
    case EPIPE:
    case ECONNRESET:
      return IoErrorKind::unexpected_eof;
    default:
      return IoErrorKind::other;
  }
}

}  // namespace

IoError io_error_from_errno(int code, std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  // Gives null for a code it does not know, hence the fallback below.
  const char* desc = strerrordesc_np(code);
  text += desc ? desc : "unknown error";
  return IoError{kind_of_errno(code), std::move(text), code};
}

// Call it straight after the failure, as later library calls may overwrite errno.
IoError last_os_error(std::string_view what) { return io_error_from_errno(errno, what); }

IoError timed_out_waiting(std::chrono::milliseconds waited, std::string_view what) {
  const auto ms = static_cast<unsigned long long>(waited.count() < 0 ? 0 : waited.count());
  std::string seconds = std::to_string(ms / 1000);
  if (const auto frac = ms % 1000; frac != 0) {
    // Adding 1000 keeps leading zeros: 50 ms gives "1050", then "050", trimmed to "05". The trim
    // stops because frac is nonzero.
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    seconds += "." + digits;
  }
  return IoError{IoErrorKind::timed_out,
                 "timed out after " + seconds + " s waiting for " + std::string(what), 0};
}

}  // namespace yav::base
