/*
 * Decodes, checks and repairs UTF-8. decode_utf8_at assembles a code point first and tests its
 * range afterwards, and is_valid_utf8 walks a text by the lengths it returns. utf8_lossy takes
 * another path through lead_of, which limits the second byte up front, because it must know how
 * many bytes of a broken sequence belong together.
 */
#include "base/utf8.hpp"

namespace yav::base {

std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Utf8Char{lead, 1};
  std::size_t length;
  char32_t value;
  char32_t smallest;
  // C0 and C1 could start only overlong forms, and leads from F5 up only values beyond U+10FFFF,
  // so both fall through to the refusal.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  // Relies on at < text.size(); a larger `at` would wrap the unsigned subtraction.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // `smallest` catches overlong forms: E0 80 AF decodes to 0x2F, far below the 0x800 that needs
  // three bytes.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Char{value, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_utf8_at(text, at);
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

struct Lead {
  std::size_t length;  // 0: not a lead byte
  std::uint8_t second_min;
  std::uint8_t second_max;
};

// What a lead byte promises; the second byte's range excludes overlong forms, surrogates and
// values above U+10FFFF.
Lead lead_of(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  // Must come before the E1 to EF range, which contains ED; a second byte of A0 or more would give
  // a surrogate.
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t byte = bytes[i];
    if (byte < 0x80) {
      text += static_cast<char>(byte);
      ++i;
      continue;
    }
    const Lead lead = lead_of(byte);
    if (lead.length == 0) {
      text += kReplacement;
      ++i;
      continue;
    }
    // Starts at 1 so that the loop moves on even when the second byte does not fit.
    std::size_t good = 1;  // bytes of the sequence that fit so far
    if (i + 1 < bytes.size() && bytes[i + 1] >= lead.second_min &&
        bytes[i + 1] <= lead.second_max) {
      good = 2;
      // Only the second byte has a narrowed range; later ones may be any continuation byte.
      while (good < lead.length && i + good < bytes.size() && (bytes[i + good] & 0xC0) == 0x80) {
        ++good;
      }
    }
    if (good == lead.length) {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), good);
    } else {
      // The byte that broke the sequence is not consumed: for E2 82 7A, `good` is 2, one mark is
      // written, and "z" is then read on its own.
      text += kReplacement;
    }
    i += good;
  }
  return text;
}

}  // namespace yav::base
