#include "daemon/lossy_text.hpp"

#include <cstdint>

namespace yav::daemon {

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
    std::size_t good = 1;  // bytes of the sequence that fit so far
    if (i + 1 < bytes.size() && bytes[i + 1] >= lead.second_min &&
        bytes[i + 1] <= lead.second_max) {
      good = 2;
      while (good < lead.length && i + good < bytes.size() && (bytes[i + good] & 0xC0) == 0x80) {
        ++good;
      }
    }
    if (good == lead.length) {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), good);
    } else {
      text += kReplacement;
    }
    i += good;
  }
  return text;
}

}  // namespace yav::daemon
