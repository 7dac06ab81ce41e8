/*
 * Turns envelopes into length-prefixed frames and back. Encoding builds header and text in one
 * string; decoding takes two calls, one for the length in the header and one for the text the
 * caller then reads.
 */
#include "wire/codec.hpp"

#include "base/json_codec.hpp"

namespace yav::wire {

using base::IoErrorKind;

namespace {

std::unexpected<base::IoError> frame_too_large(std::size_t len) {
  return base::io_fail(IoErrorKind::invalid_data,
                       "frame too large: " + std::to_string(len) + " bytes");
}

}  // namespace

IoResult<std::string> encode_frame(const Envelope& envelope) {
  // The envelope's members are written by hand so the payload is dumped in place, never copied
  // into a temporary object first.
  std::string frame(kFrameHeaderLen, '\0');
  frame += "{\"protocol_version\":";
  frame += std::to_string(envelope.protocol_version);
  frame += ",\"kind\":";
  // Dumped as JSON so that quotes and control characters in the kind are escaped.
  frame += base::dump_compact(Json(envelope.kind));
  frame += ",\"payload\":";
  frame += base::dump_compact(envelope.payload);
  frame += '}';
  const std::size_t len = frame.size() - kFrameHeaderLen;
  // Must come before the header is filled in: a length within the limit fits its four bytes. A
  // text of 300 bytes gives 00 00 01 2C.
  if (len > kMaxFrameLen) return frame_too_large(len);
  frame[0] = static_cast<char>(len >> 24);
  frame[1] = static_cast<char>(len >> 16);
  frame[2] = static_cast<char>(len >> 8);
  frame[3] = static_cast<char>(len);
  return frame;
}

IoResult<std::size_t> frame_text_len(std::span<const std::byte, kFrameHeaderLen> header) {
  // Each byte is widened before its shift, so no high bit is lost.
  const std::size_t len = (std::to_integer<std::size_t>(header[0]) << 24) |
                          (std::to_integer<std::size_t>(header[1]) << 16) |
                          (std::to_integer<std::size_t>(header[2]) << 8) |
                          std::to_integer<std::size_t>(header[3]);
  if (len > kMaxFrameLen) return frame_too_large(len);
  return len;
}

IoResult<Envelope> parse_envelope(std::string_view text) {
  auto envelope = base::decode_text<Envelope>(text);
  if (!envelope) return base::io_fail(IoErrorKind::invalid_data, envelope.error().message);
  return std::move(*envelope);
}

}  // namespace yav::wire
