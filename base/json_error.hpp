#pragma once

// The texts of decoding errors, shared by the generic record codec and by hand-written codecs so
// that every record of the system reports a bad value in the same words.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace yav::base {

// How a value met where another was wanted is named: null; boolean `true`; integer `-1`;
// floating point `1.0`; string "a\"b"; sequence; map.
[[nodiscard]] std::string found_text(const Json& value);

// A floating-point number in its shortest round-trip digits, laid out without an exponent and
// with ".0" when it has no fraction: 1.0, 1000.0, 0.0000001, 18446744073709552000.0, -0.0.
[[nodiscard]] std::string float_text(double value);

// The text in double quotes, with a backslash before '"' and '\', \t, \r and \n, and every other
// control character (C0, DEL, C1) as \u{hex}. Bytes that are not UTF-8 show as U+FFFD.
[[nodiscard]] std::string quoted_text(std::string_view text);

// "struct <Name>" and "struct <Name> with <n> elements" ("with 1 element").
[[nodiscard]] std::string struct_wanted(std::string_view name);
[[nodiscard]] std::string struct_elements_wanted(std::string_view name, std::size_t fields);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string variant_list(std::span<const std::string_view> names);

// The errors themselves, ready to be returned from a function that gives a DecodeResult.
// "invalid type: <found>, expected <wanted>"
[[nodiscard]] std::unexpected<DecodeError> invalid_type(const Json& found, std::string_view wanted);
// "invalid value: <found>, expected <wanted>", for a found text the caller words itself.
[[nodiscard]] std::unexpected<DecodeError> invalid_value(std::string_view found,
                                                         std::string_view wanted);
// "invalid value: integer `<n>`, expected <wanted>"
[[nodiscard]] std::unexpected<DecodeError> invalid_integer(std::int64_t n, std::string_view wanted);
[[nodiscard]] std::unexpected<DecodeError> invalid_integer(std::uint64_t n,
                                                           std::string_view wanted);
// "missing field `<name>`"
[[nodiscard]] std::unexpected<DecodeError> missing_field(std::string_view name);
// "duplicate field `<name>`": a declared key given twice in a text read in text mode.
[[nodiscard]] std::unexpected<DecodeError> duplicate_field(std::string_view name);
// "invalid length <len>, expected <wanted>"
[[nodiscard]] std::unexpected<DecodeError> invalid_length(std::size_t len, std::string_view wanted);
// "unknown variant `<name>`, expected <variant_list(names)>"
[[nodiscard]] std::unexpected<DecodeError> unknown_variant(std::string_view name,
                                                           std::span<const std::string_view> names);
// "data did not match any variant of untagged enum <Name>"
[[nodiscard]] std::unexpected<DecodeError> untagged_mismatch(std::string_view enum_name);

}  // namespace yav::base
