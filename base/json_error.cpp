/*
 * Builds the sentences that tell why a JSON value did not decode and wraps them as the error half
 * of a DecodeResult. The functions at the top turn a found value, a float, a string or a list of
 * names into text; the error functions at the end join such pieces with the wanted text and pass
 * the result to decode_fail. No state is kept between calls, so they can be called in any order.
 * Codecs return these errors unchanged, so the wording here is what their callers receive.
 */
#include "base/json_error.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace yav::base {

namespace {

// Separate signed and unsigned overloads keep both ranges exact: 18446744073709551615 prints as
// itself, not as -1.
std::string found_integer(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string found_integer(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }

}  // namespace

std::string float_text(double value) {
  // The shortest digits that read back as the same double, then laid out without an exponent.
  if (std::isnan(value)) return "NaN";
  // NaN and the infinities must leave before the conversion, which would write them as words with
  // no exponent to split at.
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Ample room: the shortest scientific form of a double takes at most 24 characters, as in
  // -2.2250738585072014e-308.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Splits the digits from the exponent: 1234.5 arrives as 1.2345e+03 and becomes digits 12345 and
  // exponent 3.
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars takes a minus sign but no plus; left in place, the plus would make the parse fail
  // and the exponent stay 0.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The value is 0.<digits> times ten to the power of `point`.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  // All digits lie behind the decimal point: 5e-02 gives point -1, so one zero is put in and the
  // text is 0.05.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point < count) {
    // The decimal point falls inside the digits: 12345 with point 4 becomes 1234.5.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    // No fraction: 1e+03 has one digit and point 4, so three zeros and .0 follow. Zero also lands
    // here, as 0.0, its sign already written.
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8_at(text, i);
    if (!decoded) {
      // Each undecodable byte gives one U+FFFD, and stepping by a single byte lets decoding resume
      // at the next valid character.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const auto [cp, len] = *decoded;
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      // The cast makes the overload choice exact, whatever integer type the library uses.
      return found_integer(static_cast<std::int64_t>(value.get<Json::number_integer_t>()));
    case Json::value_t::number_unsigned:
      return found_integer(static_cast<std::uint64_t>(value.get<Json::number_unsigned_t>()));
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quoted_text(value.get_ref<const Json::string_t&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::discarded:
      break;
  }
  return "unit";
}

std::string struct_wanted(std::string_view name) { return "struct " + std::string(name); }

std::string struct_elements_wanted(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

std::string variant_list(std::span<const std::string_view> names) {
  const auto ticked = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  switch (names.size()) {
    case 0:
      return "no variant";
    case 1:
      return ticked(names[0]);
    case 2:
      return ticked(names[0]) + " or " + ticked(names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += ticked(names[i]);
      }
      return out;
    }
  }
}

std::unexpected<DecodeError> invalid_type(const Json& found, std::string_view wanted) {
  return decode_fail("invalid type: " + found_text(found) + ", expected " + std::string(wanted));
}

std::unexpected<DecodeError> invalid_value(std::string_view found, std::string_view wanted) {
  return decode_fail("invalid value: " + std::string(found) + ", expected " + std::string(wanted));
}

std::unexpected<DecodeError> invalid_integer(std::int64_t n, std::string_view wanted) {
  return invalid_value(found_integer(n), wanted);
}

std::unexpected<DecodeError> invalid_integer(std::uint64_t n, std::string_view wanted) {
  return invalid_value(found_integer(n), wanted);
}

std::unexpected<DecodeError> missing_field(std::string_view name) {
  return decode_fail("missing field `" + std::string(name) + "`");
}

std::unexpected<DecodeError> duplicate_field(std::string_view name) {
  return decode_fail("duplicate field `" + std::string(name) + "`");
}

// For a short array, decode_array passes the position of the first required field without an
// element, not the array's size. If fields 0 and 2 of five are required and field 1 is defaulted,
// a one-element array reports length 2.
std::unexpected<DecodeError> invalid_length(std::size_t len, std::string_view wanted) {
  return decode_fail("invalid length " + std::to_string(len) + ", expected " + std::string(wanted));
}

std::unexpected<DecodeError> unknown_variant(std::string_view name,
                                             std::span<const std::string_view> names) {
  return decode_fail("unknown variant `" + std::string(name) + "`, expected " +
                     variant_list(names));
}

std::unexpected<DecodeError> untagged_mismatch(std::string_view enum_name) {
  return decode_fail("data did not match any variant of untagged enum " + std::string(enum_name));
}

}  // namespace yav::base
