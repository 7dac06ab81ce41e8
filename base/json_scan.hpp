#pragma once

// Pieces for writing and reading a JSON text of one fixed layout in place, for the few hot texts
// whose layout the system itself writes. A reader built from them answers "not this layout" for
// anything else and leaves the text to the general parser, so they need not understand JSON as a
// whole.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yav::base {

// Removes `expected` from the front of `text` when it stands there.
[[nodiscard]] inline bool take_literal(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

// Removes a JSON unsigned integer spelt in plain decimal (no sign, no leading zero, no fraction,
// no exponent) that fits 64 bits from the front of `text`.
[[nodiscard]] inline std::optional<std::uint64_t> take_plain_u64(std::string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
  if (error != std::errc() || end != text.data() + digits) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

// Removes everything up to the next double quote, and that quote, from the front of `text`
// (which starts just past an opening quote); gives what stood before the quote, unread. It is the
// string's value only when it holds no escape and no control character. A reader that takes it
// for base64 need not look: the base64 decoder refuses a backslash and a control character alike,
// and the reader then leaves the text to the general parser, which tells an escape from bad data.
// A single search, so that the long strings of the hot texts are not walked twice.
[[nodiscard]] inline std::optional<std::string_view> take_unread_string(std::string_view& text) {
  const std::size_t len = text.find('"');
  if (len == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(0, len);
  text.remove_prefix(len + 1);
  return body;
}

// Removes the body of a JSON string of printable ASCII that needs no escape, and its closing
// quote, from the front of `text`; gives the body.
[[nodiscard]] inline std::optional<std::string_view> take_plain_string(std::string_view& text) {
  std::size_t len = 0;
  for (; len < text.size(); ++len) {
    const char c = text[len];
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
  }
  if (len == text.size() || text[len] != '"') return std::nullopt;
  const std::string_view body = text.substr(0, len);
  text.remove_prefix(len + 1);
  return body;
}

// Appends `value` in plain decimal, the way the JSON writer spells an unsigned integer.
inline void append_plain_u64(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace yav::base
