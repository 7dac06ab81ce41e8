#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace yav::store {

// Two lowercase hexadecimal digits per byte, high digit first.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

// Reads `text` of exactly `out.size()` x 2 bytes as hexadecimal pairs of either case into `out`;
// false (with `out` unspecified) for any other length or any byte that is not a hex digit,
// which includes every byte of a character outside ASCII and any sign.
[[nodiscard]] bool parse_hex_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
[[nodiscard]] std::optional<std::array<std::uint8_t, N>> parse_hex_exact(std::string_view text) {
  std::array<std::uint8_t, N> bytes{};
  if (!parse_hex_into(text, bytes)) return std::nullopt;
  return bytes;
}

}  // namespace yav::store
