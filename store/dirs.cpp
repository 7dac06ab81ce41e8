/*
 * Creates a folder path from its first component down, so each parent is in place before its child
 * is tried.
 */
#include "store/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace yav::store {

namespace fs = std::filesystem;

base::IoResult<void> create_dirs(const fs::path& dir, FileMode mode) {
  const mode_t dir_mode = mode == FileMode::owner_only ? 0700 : 0777;
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (part.empty()) continue;  // a trailing separator
    if (::mkdir(prefix.c_str(), dir_mode) == 0) continue;
    // Saved at once, because the `stat` below may overwrite errno.
    const int code = errno;
    struct stat info;
    // Also covers a folder another process made meanwhile, and a link to a folder, since `stat`
    // follows links.
    if (code == EEXIST && ::stat(prefix.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return std::unexpected(
          base::io_error_from_errno(ENOTDIR, "create folder " + prefix.string()));
    }
    return std::unexpected(base::io_error_from_errno(code, "create folder " + prefix.string()));
  }
  return {};
}

base::IoResult<void> create_parent_dirs(const fs::path& file, FileMode mode) {
  return create_dirs(file.parent_path(), mode);
}

}  // namespace yav::store
