#pragma once

// UTF-8 as every library of the system reads it: well-formed means no stray continuation bytes,
// no overlong forms, no surrogates and nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace yav::base {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes, 1 to 4
};

// The code point that starts at `text[at]` (at < text.size()); none when the bytes there do not
// begin a well-formed sequence.
[[nodiscard]] std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text: every well-formed sequence is kept, and every maximal ill-formed
// subpart (a stray byte, or the start of a sequence that breaks off) becomes one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace yav::base
