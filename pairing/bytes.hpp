#pragma once

// Byte views of text, and the big-endian integers that the pairing protocols write.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace yav::pairing {

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view bytes_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The low N bytes of `value`, most significant first.
template <std::size_t N>
std::array<std::uint8_t, N> be_bytes(std::uint64_t value) {
  static_assert(N <= 8);
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
  return out;
}

// At most 8 bytes, most significant first.
inline std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

inline void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  append_bytes(out, be_bytes<4>(value));
}

inline void append_be64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  append_bytes(out, be_bytes<8>(value));
}

}  // namespace yav::pairing
