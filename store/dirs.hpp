#pragma once

#include <filesystem>

#include "base/io_error.hpp"
#include "store/atomic.hpp"

namespace yav::store {

// Creates `dir` and every missing ancestor; folders that exist are left as they are. New folders
// get 0777 (`FileMode::standard`) or 0700 (`FileMode::owner_only`), less the umask. An empty path
// is nothing to do. Fails with the error of the first folder that could not be made, or with
// ENOTDIR when a component exists and is not a folder.
[[nodiscard]] base::IoResult<void> create_dirs(const std::filesystem::path& dir, FileMode mode);

// `create_dirs` of the folder that holds `file`, when it names one.
[[nodiscard]] base::IoResult<void> create_parent_dirs(const std::filesystem::path& file,
                                                      FileMode mode);

}  // namespace yav::store
