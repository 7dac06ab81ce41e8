#pragma once

#include <string_view>
#include <vector>

namespace yav::store {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` without the Unicode white space (White_Space property) at either end. `text` must be
// valid UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of Unicode white space, empty pieces dropped. `text` must be
// valid UTF-8.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace yav::store
