/*
 * Trims and splits UTF-8 text on Unicode white space by decoding one code point at a time. Both
 * functions share one white space test and return views into the caller's text, so that text must
 * outlive the results.
 */
#include "store/text.hpp"

#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace yav::store {
namespace {

// The 0x2000 range stops at 0x200A, which leaves the zero-width space U+200B as ordinary content.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = base::decode_utf8_at(text, begin);
    if (!decoded || !is_white_space(decoded->code_point)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  // For "x" followed by U+3000 (e3 80 80), end is 4 and start moves from 3 back to 1. The three
  // decoded bytes reach end exactly, so end becomes 1 and the loop stops at "x".
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const auto decoded = base::decode_utf8_at(text, start);
    if (!decoded || start + decoded->length != end || !is_white_space(decoded->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = base::decode_utf8_at(text, at);
    // A byte that does not decode counts as one byte of content, so the loop always advances.
    const std::size_t length = decoded ? decoded->length : 1;
    const bool white = decoded && is_white_space(decoded->code_point);
    if (white && in_piece) pieces.push_back(text.substr(start, at - start));
    if (!white && !in_piece) start = at;
    in_piece = !white;
    at += length;
  }
  // A piece is stored when white space follows it, so one that runs to the end of the text is
  // still open here.
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace yav::store
