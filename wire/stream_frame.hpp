#pragma once

// The two frames that carry a transfer's bytes between a brain and its broker, "net-stream-send"
// and "net-stream-data", written and read by hand. Each carries up to ~117 KB of base64 text, and
// a transfer moves thousands of them, so neither side builds or walks a JSON tree for them: the
// writer puts the text down in the one layout the general encoder gives, and the reader takes a
// text of exactly the layout the net host writes apart in place, leaving every other text to the
// general envelope reader. Both give the same bytes and the same values as the general codec.
//
// The reader does not look inside the base64 string: its `data_b64` is the raw text between the
// quotes. Decoding it is the one pass over it, and its check: when it decodes, it was plain base64
// and is the frame's data; when it does not (bad base64, or an escape, which the general reader
// would undo), the caller must read the text the general way, which gives the frame's own answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace yav::wire {

// Replaces `frame` with the whole frame (header included) of the "net-stream-send" request
// {stream_id, data_b64: base64 of `data`, op_id (left out when absent), finish}, reusing the
// string's memory. A text over the frame limit is "frame too large: {} bytes" (invalid data).
[[nodiscard]] base::IoResult<void> encode_stream_send_frame(std::string& frame,
                                                            std::uint64_t stream_id,
                                                            std::span<const std::uint8_t> data,
                                                            std::optional<std::uint64_t> op_id,
                                                            bool finish);

// The parts of a "net-stream-send" request, viewed in the frame's text.
struct StreamSendView {
  std::uint64_t stream_id = 0;
  std::string_view data_b64;  // the string's raw text: the data only if it decodes
  std::optional<std::uint64_t> op_id;
  bool finish = false;
};

// The parts of a frame's text when it is exactly the layout encode_stream_send_frame writes
// (any protocol version that fits 32 bits), its data unchecked; none for any other text. For the
// broker's side.
[[nodiscard]] std::optional<StreamSendView> parse_stream_send_text(std::string_view text);

// Replaces `frame` with the whole frame of the "net-stream-data" event {stream_id, seq,
// data_b64: base64 of `data`}, the same bytes as the general encoder gives. For the net host's
// side; an event of one stream chunk is always far below the frame limit.
void encode_stream_data_frame(std::string& frame, std::uint64_t stream_id, std::uint64_t seq,
                              std::span<const std::uint8_t> data);

// The parts of a "net-stream-data" envelope, viewed in the frame's text.
struct StreamDataView {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string_view data_b64;  // the string's raw text: the data only if it decodes
};

// The parts of a frame's text when it is exactly
// {"protocol_version":<u32>,"kind":"net-stream-data","payload":{"stream_id":<u64>,"seq":<u64>,
// "data_b64":"<raw text>"}} with integers in plain decimal, its data unchecked; none for any
// other text.
[[nodiscard]] std::optional<StreamDataView> parse_stream_data_text(std::string_view text);

}  // namespace yav::wire
