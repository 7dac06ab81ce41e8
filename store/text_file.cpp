/*
 * Reads a whole file into memory, either as raw bytes or as text that must be valid UTF-8. The
 * text reader builds on the byte reader and passes its errors on unchanged.
 */
#include "store/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"
#include "store/text.hpp"

namespace yav::store {

base::IoResult<std::string> read_file_bytes(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::last_os_error("open " + path.string()));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error("read " + path.string()));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

base::IoResult<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_file_bytes(path);
  if (!text) return text;
  // Checked on the whole content, since a multi-byte character may straddle two 16384-byte reads.
  if (!is_valid_utf8(*text)) {
    return base::io_fail(base::IoErrorKind::invalid_data,
                         "stream did not contain valid UTF-8: " + path.string());
  }
  return text;
}

}  // namespace yav::store
