#pragma once

// IPC frames: a 4-byte big-endian length, then that many bytes of an envelope's compact JSON.
// Frames follow each other with nothing in between and carry no way to resynchronise: after any
// error the caller gives the connection up.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "wire/frame.hpp"

namespace yav::wire {

// The largest text a frame may carry; one byte more is refused on both sides.
inline constexpr std::size_t kMaxFrameLen = 16 * 1024 * 1024;
inline constexpr std::size_t kFrameHeaderLen = 4;

template <class R>
concept ByteReader = requires(R& reader, std::span<std::byte> out) {
  { reader.read_exact(out) } -> std::same_as<IoResult<void>>;
};

template <class W>
concept ByteWriter = requires(W& writer, std::span<const std::byte> bytes) {
  { writer.write_all(bytes) } -> std::same_as<IoResult<void>>;
};

// The whole frame of `envelope`, header included; "frame too large: {} bytes" (invalid data)
// when its text is over the limit.
[[nodiscard]] IoResult<std::string> encode_frame(const Envelope& envelope);

// The text length a header announces; "frame too large: {} bytes" when it is over the limit.
[[nodiscard]] IoResult<std::size_t> frame_text_len(
    std::span<const std::byte, kFrameHeaderLen> header);

// The envelope of a frame's text, read in text mode (a declared member given twice is refused);
// invalid data with the JSON reader's message otherwise.
[[nodiscard]] IoResult<Envelope> parse_envelope(std::string_view text);

// Writes one frame with a single write of header and text. A failure mid-way leaves a partial
// frame on the stream; callers that share a writer hold one lock for the whole call.
template <ByteWriter W>
[[nodiscard]] IoResult<void> write_frame(W& writer, const Envelope& envelope) {
  auto frame = encode_frame(envelope);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return writer.write_all(std::as_bytes(std::span(frame->data(), frame->size())));
}

// Reads one frame's text into `text`, reusing its memory. The length is checked before anything
// else is read or allocated, so an oversized frame leaves the stream just past its header. A
// stream that ends early gives the reader's unexpected-end error.
template <ByteReader R>
[[nodiscard]] IoResult<void> read_frame_text(R& reader, std::string& text) {
  std::array<std::byte, kFrameHeaderLen> header;
  if (auto got = reader.read_exact(header); !got) return std::unexpected(std::move(got.error()));
  auto len = frame_text_len(header);
  if (!len) return std::unexpected(std::move(len.error()));
  // Every byte is overwritten by the read below, so none is zeroed first.
  text.resize_and_overwrite(*len, [n = *len](char*, std::size_t) { return n; });
  return reader.read_exact(std::as_writable_bytes(std::span(text.data(), text.size())));
}

// Reads one frame and parses its envelope (see read_frame_text).
template <ByteReader R>
[[nodiscard]] IoResult<Envelope> read_frame(R& reader) {
  std::string text;
  if (auto got = read_frame_text(reader, text); !got)
    return std::unexpected(std::move(got.error()));
  return parse_envelope(text);
}

// The brain's first frame: hello with its role. No answer is read.
template <ByteWriter W>
[[nodiscard]] IoResult<void> send_hello(W& writer, Role role) {
  return write_frame(writer, hello_envelope(role));
}

// Reads the first frame and checks it is a hello from a peer of role `expected`.
template <ByteReader R>
[[nodiscard]] IoResult<Hello> accept_hello(R& reader, Role expected) {
  auto envelope = read_frame(reader);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return check_hello(*envelope, expected);
}

}  // namespace yav::wire
