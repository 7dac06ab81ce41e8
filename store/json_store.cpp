/*
 * Puts a store's new text on disk without losing an old file that no longer loads: folders first,
 * then the rename aside, then the atomic write. A failing step returns its error and the later
 * ones do not run. Saving takes no lock itself; a caller gets one from `lock_store_file`
 * beforehand.
 */
#include "store/json_store.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "store/dirs.hpp"

namespace yav::store {

namespace fs = std::filesystem;

namespace {

base::IoResult<void> keep_unreadable_aside(const fs::path& path, FileMode mode,
                                           const std::function<bool(std::string_view)>& loads) {
  const auto text = read_text_file(path);
  if (!text && text.error().kind == base::IoErrorKind::not_found) return {};
  // A read that failed for any reason but a missing file goes on to the rename, like text that
  // `loads` refuses.
  if (text && loads(*text)) return {};
  fs::path aside = path;
  aside += ".corrupt";
  // rename replaces an earlier ".corrupt" file, so just the latest refused file is kept.
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return std::unexpected(
        base::last_os_error("keep unreadable " + path.string() + " as " + aside.string()));
  }
  if (mode == FileMode::owner_only) ::chmod(aside.c_str(), 0600);
  return {};
}

}  // namespace

base::IoResult<FileLock> lock_store_file(const fs::path& path, std::chrono::milliseconds bound) {
  if (auto made = create_parent_dirs(path, FileMode::owner_only); !made)
    return std::unexpected(std::move(made.error()));
  return FileLock::acquire(path.parent_path() / ("." + path.stem().string() + ".lock"), bound);
}

base::IoResult<void> replace_store_file(const fs::path& path, std::string_view text, FileMode mode,
                                        const std::function<bool(std::string_view)>& still_loads) {
  if (auto made = create_parent_dirs(path, FileMode::owner_only); !made) return made;
  if (auto kept = keep_unreadable_aside(path, mode, still_loads); !kept) return kept;
  return write_atomic(path, text, mode);
}

}  // namespace yav::store
