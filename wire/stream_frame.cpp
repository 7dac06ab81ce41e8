/*
 * Builds the two stream frames by appending text to one string, and takes such texts apart by
 * matching fixed literals from front to back. Both encoders first append a blank header, then the
 * JSON, and call put_header last because the length is known only then. Both parsers expect the
 * text without its header and eat their own copy of the view, so the caller's view is unchanged.
 * The views they return point into the caller's buffer and must not outlive it.
 */
#include "wire/stream_frame.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "base/base64.hpp"
#include "base/json_scan.hpp"
#include "wire/codec.hpp"

namespace yav::wire {

namespace {

constexpr std::string_view kSendHead =
    R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":)";
// The readers match the text on either side of the version separately, so the number between can
// vary, while kSendHead fixes it at 1 for writing.
constexpr std::string_view kVersionHead = R"({"protocol_version":)";
constexpr std::string_view kSendKind = R"(,"kind":"net-stream-send","payload":{"stream_id":)";
constexpr std::string_view kDataKind = R"(,"kind":"net-stream-data","payload":{"stream_id":)";

// Stores the text length big-endian, header excluded: 300 bytes give 00 00 01 2C. The frame must
// already hold the blank header, or the subtraction wraps.
void put_header(std::string& frame) {
  const std::size_t len = frame.size() - kFrameHeaderLen;
  frame[0] = static_cast<char>(len >> 24);
  frame[1] = static_cast<char>(len >> 16);
  frame[2] = static_cast<char>(len >> 8);
  frame[3] = static_cast<char>(len);
}

}  // namespace

base::IoResult<void> encode_stream_send_frame(std::string& frame, std::uint64_t stream_id,
                                              std::span<const std::uint8_t> data,
                                              std::optional<std::uint64_t> op_id, bool finish) {
  frame.clear();
  // The spare 96 bytes cover what follows the head besides the base64: at most 80 characters, with
  // two 20-digit numbers and "finish":false.
  frame.reserve(kFrameHeaderLen + kSendHead.size() + base::b64_encoded_len(data.size()) + 96);
  frame.append(kFrameHeaderLen, '\0');
  frame += kSendHead;
  base::append_plain_u64(frame, stream_id);
  frame += R"(,"data_b64":")";
  base::append_b64(frame, data);
  frame += '"';
  if (op_id) {
    frame += R"(,"op_id":)";
    base::append_plain_u64(frame, *op_id);
  }
  frame += finish ? R"(,"finish":true}})" : R"(,"finish":false}})";
  const std::size_t len = frame.size() - kFrameHeaderLen;
  // On failure the header is still zeros, so the frame must not be sent.
  if (len > kMaxFrameLen) {
    return base::io_fail(base::IoErrorKind::invalid_data,
                         "frame too large: " + std::to_string(len) + " bytes");
  }
  put_header(frame);
  return {};
}

void encode_stream_data_frame(std::string& frame, std::uint64_t stream_id, std::uint64_t seq,
                              std::span<const std::uint8_t> data) {
  frame.clear();
  frame.reserve(kFrameHeaderLen + 96 + base::b64_encoded_len(data.size()));
  frame.append(kFrameHeaderLen, '\0');
  frame += R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":)";
  base::append_plain_u64(frame, stream_id);
  frame += R"(,"seq":)";
  base::append_plain_u64(frame, seq);
  frame += R"(,"data_b64":")";
  base::append_b64(frame, data);
  frame += "\"}}";
  put_header(frame);
}

std::optional<StreamSendView> parse_stream_send_text(std::string_view text) {
  using base::take_literal;
  using base::take_plain_u64;
  if (!take_literal(text, kVersionHead)) return std::nullopt;
  const auto version = take_plain_u64(text);
  // The number is read as 64 bits, so the 32-bit range needs its own check: 4294967295 passes,
  // 4294967296 does not.
  if (!version || *version > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (!take_literal(text, kSendKind)) return std::nullopt;
  StreamSendView view;
  const auto stream_id = take_plain_u64(text);
  if (!stream_id || !take_literal(text, R"(,"data_b64":")")) return std::nullopt;
  const auto data = base::take_unread_string(text);
  if (!data) return std::nullopt;
  view.stream_id = *stream_id;
  view.data_b64 = *data;
  if (take_literal(text, R"(,"op_id":)")) {
    // Once the key is there, a missing number rejects the text; it is not taken as an absent
    // op_id.
    view.op_id = take_plain_u64(text);
    if (!view.op_id) return std::nullopt;
  }
  // Comparing the whole remainder also rejects trailing bytes and members in another order.
  if (text == R"(,"finish":true}})") {
    view.finish = true;
  } else if (text != R"(,"finish":false}})") {
    return std::nullopt;
  }
  return view;
}

std::optional<StreamDataView> parse_stream_data_text(std::string_view text) {
  using base::take_literal;
  using base::take_plain_u64;
  if (!take_literal(text, kVersionHead)) return std::nullopt;
  const auto version = take_plain_u64(text);
  if (!version || *version > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (!take_literal(text, kDataKind)) return std::nullopt;
  const auto stream_id = take_plain_u64(text);
  if (!stream_id || !take_literal(text, R"(,"seq":)")) return std::nullopt;
  const auto seq = take_plain_u64(text);
  if (!seq || !take_literal(text, R"(,"data_b64":")")) return std::nullopt;
  const auto data = base::take_unread_string(text);
  if (!data || text != "}}") return std::nullopt;
  return StreamDataView{*stream_id, *seq, *data};
}

}  // namespace yav::wire
