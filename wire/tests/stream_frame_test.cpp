/*
 * Holds the direct encoders and parsers for stream frames to the general codec. What the direct
 * encoders write must equal, byte for byte, what encode_frame makes of the same record. The direct
 * parsers read the text after the frame header and accept one exact layout; anything else yields
 * an empty result, which sends the reader to the general decoder. A change to the layout on either
 * side therefore shows up here as a mismatch.
 */
#include "wire/stream_frame.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "base/base64.hpp"
#include "wire/codec.hpp"
#include "wire/msg.hpp"

namespace yav::wire {
namespace {

TEST(StreamSendFrame, SameBytesAsTheGeneralEncoder) {
  std::vector<std::uint8_t> data(300);
  // The values wrap at 256, so the 300 bytes run from 0 to 255 and then from 0 to 43, and every
  // byte value gets encoded.
  std::iota(data.begin(), data.end(), 0);
  // One string serves all calls, so the encoder must replace what the previous frame left in it;
  // leftovers would break the comparison.
  std::string frame;
  // Lengths 0 to 3 cover each case of base64 padding: nothing, two `=`, one `=` and none. 300
  // bytes make 400 characters.
  for (const std::size_t n : {0, 1, 2, 3, 300}) {
    // An id of 0 must still be written, unlike an absent one, and the last value is the largest
    // u64, with 20 digits.
    for (const auto op_id : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                             std::optional<std::uint64_t>(18446744073709551615u)}) {
      for (const bool finish : {false, true}) {
        SCOPED_TRACE(std::to_string(n) + " " + (op_id ? std::to_string(*op_id) : "-") +
                     (finish ? " finish" : ""));
        const std::span<const std::uint8_t> part(data.data(), n);
        ASSERT_TRUE(encode_stream_send_frame(frame, 42, part, op_id, finish));
        const auto general = encode_frame(record_envelope(
            "net-stream-send", NetStreamSendReq{42, base::encode_b64(part), op_id, finish}));
        ASSERT_TRUE(general);
        EXPECT_EQ(frame, *general);
      }
    }
  }
}

TEST(StreamSendFrame, RefusesATextOverTheFrameLimit) {
  std::string frame;
  // Base64 turns three bytes into four characters, so this data alone comes to within three
  // characters of the limit, and the JSON around it goes over.
  const std::vector<std::uint8_t> data(kMaxFrameLen / 4 * 3, 0);
  const auto got = encode_stream_send_frame(frame, 1, data, std::nullopt, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, base::IoErrorKind::invalid_data);
  EXPECT_TRUE(got.error().text.starts_with("frame too large: ")) << got.error().text;
}

TEST(StreamDataText, ReadsTheNetHostsLayoutAndNothingElse) {
  const std::vector<std::uint8_t> data = {0, 1, 2, 250, 251};
  // The largest u64 as `seq` checks that the parser takes the full range without overflow.
  const auto frame = encode_frame(net_stream_data_envelope(7, 18446744073709551615u, data));
  ASSERT_TRUE(frame);
  const auto view = parse_stream_data_text(std::string_view(*frame).substr(kFrameHeaderLen));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->stream_id, 7u);
  EXPECT_EQ(view->seq, 18446744073709551615u);
  EXPECT_EQ(view->data_b64, base::encode_b64(data));

  // Each text departs from the layout in one way: another kind, a version one past 32 bits, a
  // number with a leading zero, an extra key, a space at the end, a missing last brace.
  for (
      const char* other : {
          R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":1,"next_seq":0}})",
          R"({"protocol_version":4294967296,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":""}})",
          R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":01,"seq":0,"data_b64":""}})",
          R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":""},"x":1})",
          R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":""}} )",
          R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":""})",
      }) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(parse_stream_data_text(other));
  }

  // The data is taken as it stands, escapes and all: it fails to decode, and the reader then
  // goes the general way.
  const auto escaped = parse_stream_data_text(
      R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":"\u0041AA="}})");
  ASSERT_TRUE(escaped);
  // The six characters of the escape stay as they are, where a JSON decoder would have made them
  // an `A`.
  EXPECT_EQ(escaped->data_b64, R"(\u0041AA=)");
  EXPECT_FALSE(base::decode_b64(escaped->data_b64));
}

TEST(StreamFrames, TheBrokersSideReadsSendsAndWritesDataLikeTheGeneralCodec) {
  std::vector<std::uint8_t> data(100);
  std::iota(data.begin(), data.end(), 7);
  std::string frame;
  for (const auto op_id : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(9)}) {
    for (const bool finish : {false, true}) {
      ASSERT_TRUE(encode_stream_send_frame(frame, 3, data, op_id, finish));
      const auto view = parse_stream_send_text(std::string_view(frame).substr(kFrameHeaderLen));
      ASSERT_TRUE(view);
      EXPECT_EQ(view->stream_id, 3u);
      EXPECT_EQ(view->data_b64, base::encode_b64(data));
      // An absent id has to come back as absent, not as 0.
      EXPECT_EQ(view->op_id, op_id);
      EXPECT_EQ(view->finish, finish);
    }
  }
  // The first and last texts are valid records to the general decoder, which defaults `finish` and
  // takes keys in any order. The direct parser still turns them down, because it reads only the
  // layout its own encoder writes.
  for (
      const char* other : {
          R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":""}})",
          R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"","finish":0}})",
          R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"","op_id":-1,"finish":true}})",
          R"({"protocol_version":1,"kind":"net-stream-send","payload":{"data_b64":"","stream_id":1,"finish":true}})",
      }) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(parse_stream_send_text(other));
  }
  // The string still holds the last send frame, so this also checks that the data encoder starts
  // afresh.
  encode_stream_data_frame(frame, 5, 12, data);
  EXPECT_EQ(frame, *encode_frame(net_stream_data_envelope(5, 12, data)));
}

}  // namespace
}  // namespace yav::wire
