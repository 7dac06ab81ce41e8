#pragma once

// The binary layout the membership messages share: unsigned big-endian integers, and fields and
// lists carrying a u32 byte count or element count in front.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yav::mesh {

// A cursor over the bytes of one message. Every read either takes its bytes and advances or
// takes nothing and reports none; a reader that failed once is left where it stood.
class MessageReader {
 public:
  explicit MessageReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }
  [[nodiscard]] bool at_end() const { return pos_ == bytes_.size(); }

  // The next n bytes, or none when fewer remain.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> take_bytes(std::size_t n);
  [[nodiscard]] std::optional<std::uint32_t> read_u32_be();
  [[nodiscard]] std::optional<std::uint64_t> read_u64_be();
  // A u32 length, then that many bytes.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> read_lp_bytes();
  // read_lp_bytes whose bytes must be well-formed UTF-8.
  [[nodiscard]] std::optional<std::string> read_lp_string();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Appenders; counts and lengths are written as u32 without a check.
void write_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value);
void write_u64_be(std::vector<std::uint8_t>& out, std::uint64_t value);
void write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void write_lp_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void write_lp_string(std::vector<std::uint8_t>& out, std::string_view text);

// How many elements of at least `min_element_bytes` each the rest of `reader` can hold: the most
// a decoder reserves for a list, whatever its count field claims.
[[nodiscard]] inline std::size_t capacity_for(std::uint32_t count, const MessageReader& reader,
                                              std::size_t min_element_bytes) {
  const std::size_t fit = reader.remaining() / min_element_bytes;
  return count < fit ? count : fit;
}

}  // namespace yav::mesh
