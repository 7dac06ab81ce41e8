#pragma once

// JSON texts: the strict parse that every text of the system goes through, with the duplicated
// keys it saw, and the two layouts in which the system writes JSON.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

namespace yav::base {

// The deepest nesting of arrays and objects a text may have; deeper texts are refused before any
// value is built, so no later recursive walk can run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The keys that a parsed text gave more than once, per object of the tree built from it. Objects
// are known by the address of their member table, which stays put as long as the tree lives and
// is not copied; the values a repeated key replaced are kept here so that no later object can
// take over their address.
class DuplicateKeys {
 public:
  [[nodiscard]] bool empty() const { return keys_.empty(); }
  // Whether `key` stood more than once in `object`, an object of the tree these keys belong to.
  [[nodiscard]] bool contains(const Json& object, std::string_view key) const;

 private:
  friend class JsonTreeBuilder;
  std::unordered_map<const Json::object_t*, std::vector<std::string>> keys_;
  std::vector<Json> replaced_;
};

// A parsed text: its value, in which a repeated key holds its last value at the place of its
// first, and the keys that were repeated. Move-only: a copy of the value would not be the tree
// the duplicates point into.
class ParsedText {
 public:
  ParsedText(Json value, DuplicateKeys duplicates)
      : value_(std::move(value)), duplicates_(std::move(duplicates)) {}
  ParsedText(ParsedText&&) noexcept = default;
  ParsedText& operator=(ParsedText&&) noexcept = default;
  ParsedText(const ParsedText&) = delete;
  ParsedText& operator=(const ParsedText&) = delete;

  [[nodiscard]] const Json& value() const { return value_; }
  [[nodiscard]] const DuplicateKeys& duplicates() const { return duplicates_; }
  // The value alone, for a caller that does not care which keys were repeated.
  [[nodiscard]] Json take_value() && { return std::move(value_); }

 private:
  Json value_;
  DuplicateKeys duplicates_;
};

// Parses a whole text as exactly one JSON value with nothing but JSON whitespace (space, tab,
// carriage return, newline) around it. Refused: a leading byte-order mark, bytes that are not
// UTF-8, nesting deeper than kMaxJsonDepth, numbers too large for a double, trailing data. The
// error messages carry the reader's own words.
[[nodiscard]] DecodeResult<ParsedText> parse_json_text(std::string_view text);

// Compact JSON (no whitespace between tokens) and pretty JSON (two-space indentation, one member
// or element per line, no final newline). Bytes of strings that are not UTF-8 are written as
// U+FFFD; neither ever fails.
[[nodiscard]] std::string dump_compact(const Json& value);
[[nodiscard]] std::string dump_pretty(const Json& value);

}  // namespace yav::base
