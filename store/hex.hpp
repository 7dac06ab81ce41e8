#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <sodium.h>

#include "proto/identity.hpp"

namespace yav::store {

// Exactly N x 2 hexadecimal digits of either case, read as N bytes; none for any other length
// or any byte that is not a hex digit (every byte of a character outside ASCII, any sign).
template <std::size_t N>
[[nodiscard]] std::optional<std::array<std::uint8_t, N>> parse_hex_exact(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = proto::from_hex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  sodium_memzero(bytes->data(), bytes->size());  // it may be a secret
  return out;
}

}  // namespace yav::store
