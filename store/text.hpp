#pragma once

#include "base/utf8.hpp"

#include <string_view>
#include <vector>

namespace yav::store {

using base::is_valid_utf8;

// `text` without the Unicode white space (White_Space property) at either end. `text` must be
// valid UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of Unicode white space, empty pieces dropped. `text` must be
// valid UTF-8.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace yav::store
