/*
 * Decodes and builds messages made of big-endian integers and length-prefixed fields. All reads go
 * through take_bytes, the one place that checks the bounds and advances the cursor, so a read past
 * the end gives none and a caller can stop there. The writers append to the caller's vector in the
 * same layout the readers expect.
 */
#include "mesh/wire.hpp"

#include "base/utf8.hpp"

namespace yav::mesh {

std::optional<std::span<const std::uint8_t>> MessageReader::take_bytes(std::size_t n) {
  // Compares with what is left instead of adding to pos_, so a huge length cannot wrap around.
  if (n > remaining()) return std::nullopt;
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::uint32_t> MessageReader::read_u32_be() {
  auto bytes = take_bytes(4);
  if (!bytes) return std::nullopt;
  std::uint32_t value = 0;
  for (std::uint8_t b : *bytes) value = (value << 8) | b;
  return value;
}

std::optional<std::uint64_t> MessageReader::read_u64_be() {
  auto bytes = take_bytes(8);
  if (!bytes) return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint8_t b : *bytes) value = (value << 8) | b;
  return value;
}

std::optional<std::span<const std::uint8_t>> MessageReader::read_lp_bytes() {
  const std::size_t start = pos_;
  auto len = read_u32_be();
  if (!len) return std::nullopt;
  auto bytes = take_bytes(*len);
  // The length was already consumed; stepping back keeps a failed read from moving the cursor, as
  // when a length of 5 is followed by 3 bytes.
  if (!bytes) pos_ = start;
  return bytes;
}

std::optional<std::string> MessageReader::read_lp_string() {
  const std::size_t start = pos_;
  auto bytes = read_lp_bytes();
  if (!bytes) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::is_valid_utf8(text)) {
    // Bad text rewinds over both the length and the bytes.
    pos_ = start;
    return std::nullopt;
  }
  return text;
}

void write_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void write_u64_be(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_lp_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  write_u32_be(out, static_cast<std::uint32_t>(bytes.size()));
  write_bytes(out, bytes);
}

void write_lp_string(std::vector<std::uint8_t>& out, std::string_view text) {
  write_lp_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace yav::mesh
