#pragma once

// Standard padded base64 (RFC 4648, section 4) for bytes carried inside JSON strings. Writing
// always pads; reading accepts only the canonical form that writing produces.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yav::base {

// Why a text is not canonical base64; `message()` gives the decoder's own words, to which callers
// add their prefix ("bad input base64: " and the like).
struct Base64Error {
  enum class Kind {
    invalid_symbol,       // "Invalid symbol <byte>, offset <offset>."
    invalid_length,       // "Invalid input length: <length>"
    invalid_padding,      // "Invalid padding"
    invalid_last_symbol,  // "Invalid last symbol <byte>, offset <offset>."
  };
  Kind kind = Kind::invalid_symbol;
  std::uint8_t byte = 0;   // the offending character (symbol kinds)
  std::size_t offset = 0;  // its byte offset in the text (symbol kinds)
  std::size_t length = 0;  // the text's length (invalid_length)

  [[nodiscard]] std::string message() const;
  bool operator==(const Base64Error&) const = default;
};

// Characters that `bytes` bytes encode to.
[[nodiscard]] constexpr std::size_t b64_encoded_len(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}
// The most bytes that a text of `chars` characters can decode to.
[[nodiscard]] constexpr std::size_t b64_decoded_max_len(std::size_t chars) {
  return (chars + 3) / 4 * 3;
}

[[nodiscard]] std::string encode_b64(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode_b64(std::string_view bytes);
// Appends the encoding of `bytes` to `out`, growing it once.
void append_b64(std::string& out, std::span<const std::uint8_t> bytes);
void append_b64(std::string& out, std::string_view bytes);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> decode_b64(
    std::string_view text);
// Decodes into `out`, which must hold at least b64_decoded_max_len(text.size()) bytes; gives the
// number of bytes written. On failure the contents of `out` are unspecified.
[[nodiscard]] std::expected<std::size_t, Base64Error> decode_b64_into(std::string_view text,
                                                                      std::span<std::uint8_t> out);
// Replaces the contents of `out` with the decoded bytes, in its own memory. Only the part past its
// present size is zeroed before it is overwritten, so a buffer that is reused for texts of one
// size is not zeroed at all. On failure the contents of `out` are unspecified.
[[nodiscard]] std::expected<void, Base64Error> decode_b64_replace(std::string_view text,
                                                                  std::vector<std::uint8_t>& out);

}  // namespace yav::base
