#pragma once

#include <filesystem>
#include <string>

#include "base/io_error.hpp"

namespace yav::store {

// The whole content of `path`, whatever its bytes. Fails with the OS error of the open or read
// (`not_found` for a missing file).
[[nodiscard]] base::IoResult<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole content of `path` as UTF-8 text. Fails with the OS error of the open or read
// (`not_found` for a missing file), or with `invalid_data` when the bytes are not UTF-8.
[[nodiscard]] base::IoResult<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace yav::store
