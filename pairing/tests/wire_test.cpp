/*
 * Pins the pairing wire format at three levels: message bodies, the cursor that decodes them, and
 * length-prefixed frames on a stream. Small builders assemble expected bytes by hand, apart from
 * the encoder, so a mistake shared by encoder and decoder still shows up in the layout and error
 * tables. Body tests call encode_message and decode_message directly. Frame tests go through a
 * fixture that owns a runtime and one direction of an in-process pipe, where raw bytes can be
 * mixed with properly written frames.
 */
#include "pairing/wire.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pairing/wire_io.hpp"
#include "quic/pipe.hpp"
#include "quic/runtime.hpp"

namespace yav::pairing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Big-endian, most significant byte first: 65537 becomes 0, 1, 0, 1.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A variable-length field is a 32-bit byte count and then the bytes: "lab" becomes 0, 0, 0, 3,
// 'l', 'a', 'b'.
Bytes field(std::string_view text) { return cat({be32(text.size()), bytes_of(text)}); }

// Eight bytes, most significant first: 17 becomes seven zero bytes and then 17.
Bytes u64(std::uint64_t v) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}

ConfirmTag tag_of(std::uint8_t fill) {
  ConfirmTag tag;
  tag.fill(fill);
  return tag;
}

TotpSeed seed_of(std::uint8_t fill) {
  TotpSeed seed;
  seed.fill(fill);
  return seed;
}

// Leaves the subnet empty, as a decoded entry has it, so that entries built here compare equal
// after a round trip.
store::RosterEntry member(std::string pubkey, std::optional<base::Json> address) {
  return store::RosterEntry{std::move(pubkey),      "", "desk", "m-1", std::move(address),
                            "2026-12-16T01:00:00Z", 3};
}

TEST(PairingWire, EveryMessageRoundTrips) {
  // The rows cover the variations inside a message type: Hello with and without an intro, an empty
  // Spake1, both values of Done, and an epoch that needs all 64 bits. The larger Seed has one
  // member with no address and one whose address is JSON null, two values the encoding has to keep
  // apart.
  const PairingMessage messages[] = {
      Hello{"lab", 56'789'123, std::nullopt},
      Hello{"", 0, Intro{"desk", "m-1"}},
      Announce{7},
      Spake1{Bytes(33, 0x41)},
      Spake1{{}},
      Spake2{Bytes(33, 0x42), tag_of(9)},
      Confirm{tag_of(0xee)},
      Done{true},
      Done{false},
      Seed{seed_of(5), 2, {}, {}},
      Seed{seed_of(6),
           UINT64_MAX,
           {member("aa", std::nullopt), member("bb", base::Json(nullptr)),
            member("cc",
                   base::Json::parse(R"({"node_id":"cc","direct_addresses":["127.0.0.1:1"]})"))},
           {store::Tombstone{"dd", "", "2026-12-15"}}},
      Abort{2, 17},
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(std::string(message_name(message)) + " " + std::to_string(message.index()));
    const Bytes body = encode_message(message);
    const auto decoded = decode_message(body);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, message);
  }
}

TEST(PairingWire, EveryPrefixOfAValidBodyDecodesOrFailsCleanly) {
  // Optional parts make some prefixes valid messages; the others must fail as protocol errors,
  // never read past the body (the sanitizer builds check that).
  const PairingMessage messages[] = {
      Hello{"lab", 9, Intro{"desk", "m-1"}},
      Spake2{Bytes(33, 1), tag_of(2)},
      Seed{seed_of(3),
           4,
           {member("aa", base::Json::parse(R"({"a":[1,2]})"))},
           {store::Tombstone{"bb", "", "then"}}},
  };
  for (const auto& message : messages) {
    const Bytes body = encode_message(message);
    // Starts at the empty prefix and leaves out the full body, which the round-trip test covers.
    for (std::size_t length = 0; length < body.size(); ++length) {
      SCOPED_TRACE(std::string(message_name(message)) + " prefix " + std::to_string(length));
      const auto decoded = decode_message(std::span(body).first(length));
      if (!decoded) {
        // A prefix that decodes is not checked further. The Hello here, for instance, is already
        // whole after 1 + 4 + 3 + 8 = 16 bytes, where it reads as one without an intro.
        EXPECT_TRUE(std::holds_alternative<PairingError::Protocol>(decoded.error().error));
      }
    }
  }
}

TEST(PairingWire, RandomlyDamagedBodiesDecodeOrFailCleanly) {
  // Overwritten bytes turn lengths and counts into arbitrary values; a decoder that trusted one
  // would read past the body or allocate for it (the sanitizer builds catch both).
  const Bytes bodies[] = {
      encode_hello("lab", 9, Intro{"desk", "m-1"}),
      encode_message(
          Seed{seed_of(3),
               4,
               {member("aa", base::Json::parse(R"({"a":[1,2]})")), member("bb", std::nullopt)},
               {store::Tombstone{"cc", "", "then"}}}),
  };
  // A fixed seed repeats the same damage on every run, so a failing round number can be
  // reproduced.
  std::mt19937 random(1234);
  for (const Bytes& original : bodies) {
    for (int round = 0; round < 2000; ++round) {
      Bytes body = original;
      // One to four bytes are overwritten. Positions may repeat and a new byte may equal the old
      // one, so a body can come out unchanged; that is one reason why a successful decode is
      // accepted below.
      const int damage = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < damage; ++i) {
        body[random() % body.size()] = static_cast<std::uint8_t>(random());
      }
      const auto decoded = decode_message(body);
      if (!decoded) {
        ASSERT_TRUE(std::holds_alternative<PairingError::Protocol>(decoded.error().error)) << round;
      }
    }
  }
}

// Compares with hand-built bytes, which a round trip cannot replace: if encoder and decoder
// changed together, the round trips would still pass while peers with the old layout could no
// longer be understood.
TEST(PairingWire, FixedBodyLayouts) {
  // Tag 0, a one-byte reason and an eight-byte value: ten bytes in total.
  EXPECT_EQ(encode_abort(2, 17), cat({{0, 2}, u64(17)}));
  // One tag byte and an eight-byte value.
  EXPECT_EQ(encode_announce(7).size(), 9u);
  // One message tag byte and the 32-byte confirmation tag.
  EXPECT_EQ(encode_confirm(tag_of(1)).size(), 33u);
  EXPECT_EQ(encode_done(true), (Bytes{6, 1}));
  // The intro has no presence flag. Its two fields directly follow the step, and a body that ends
  // after the step has no intro.
  EXPECT_EQ(encode_hello("lab", 5, Intro{"l", "m"}),
            cat({{1}, field("lab"), u64(5), field("l"), field("m")}));
  // Empty lists still write their zero counts, so the shortest encoded Seed takes 1 + 20 + 8 + 4 +
  // 4 = 37 bytes.
  EXPECT_EQ(encode_seed(seed_of(1), 9, {}, {}), cat({{7}, Bytes(20, 1), u64(9), be32(0), be32(0)}));
}

TEST(PairingWire, RosterSubnetsNeverTravel) {
  store::RosterEntry entry = member("aa", std::nullopt);
  // The name has to be set before encoding; with an empty one the checks below would pass even if
  // subnets were sent.
  entry.subnet = "lab";
  const store::Tombstone tombstone{"bb", "lab", "then"};
  // Each pointer and count of 1 forms a span over a single local object, which must outlive the
  // call.
  const auto decoded = decode_message(encode_seed(seed_of(1), 1, {&entry, 1}, {&tombstone, 1}));
  ASSERT_TRUE(decoded.has_value());
  const auto& seed = std::get<Seed>(*decoded);
  ASSERT_EQ(seed.members.size(), 1u);
  EXPECT_EQ(seed.members[0].subnet, "");
  EXPECT_EQ(seed.members[0].pubkey_hex, "aa");
  ASSERT_EQ(seed.tombstones.size(), 1u);
  EXPECT_EQ(seed.tombstones[0].subnet, "");
}

// Pins inputs that the decoder accepts although they are short, oversized or unusual. Making the
// decoder stricter in one of these places changes which peers it can talk to.
TEST(PairingWire, LenientDecodes) {
  const struct {
    const char* name;
    Bytes body;
    PairingMessage expected;
  } rows[] = {
      {"Done with byte 2", {6, 2}, Done{true}},
      {"Confirm with 7 bytes after the tag", cat({{5}, Bytes(32, 3), Bytes(7, 0)}),
       Confirm{tag_of(3)}},
      {"Hello ending after step", cat({{1}, field("lab"), u64(4)}), Hello{"lab", 4, std::nullopt}},
      {"Seed ending after epoch", cat({{7}, Bytes(20, 1), u64(9)}), Seed{seed_of(1), 9, {}, {}}},
      {"empty subnet name", cat({{1}, be32(0), u64(4)}), Hello{"", 4, std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode_message(row.body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, row.expected);
  }
}

// A Seed whose one member has `bad` in place of the field at `index` (0 pubkey ... 4 last_seen).
Bytes seed_with_member_field(int index, const Bytes& bad) {
  Bytes fields[] = {field("aa"), field("desk"), field("m-1"), field("null"), field("now")};
  fields[index] = bad;
  return cat({{7},
              Bytes(20, 1),
              u64(1),
              be32(1),
              fields[0],
              fields[1],
              fields[2],
              fields[3],
              fields[4],
              u64(0),
              be32(0)});
}

// Like the member builder, but with no members and one tombstone, whose two fields are the pubkey
// (0) and the stamp (1). Other indexes would write outside the array.
Bytes seed_with_tombstone_field(int index, const Bytes& bad) {
  Bytes fields[] = {field("aa"), field("then")};
  fields[index] = bad;
  return cat({{7}, Bytes(20, 1), u64(1), be32(0), be32(1), fields[0], fields[1]});
}

TEST(PairingWire, DecodeErrors) {
  // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. The length prefix is right,
  // so the field itself reads well and the text check is what fails.
  const Bytes not_utf8 = cat({be32(2), {0xc3, 0x28}});
  // Pairs of rows separate neighbouring causes. A field length of 65537 is refused as out of range
  // although no bytes follow it, while a length of 10 with nine bytes behind it is in range and
  // therefore truncated. Member and tombstone counts of 0xffffffff must end as truncation too,
  // which rules out reserving memory for that many entries first.
  const struct {
    const char* name;
    Bytes body;
    const char* text;
  } rows[] = {
      {"empty body", {}, "frame truncated"},
      {"tag 8", {8}, "unknown frame tag 8"},
      {"tag 255", {255, 0, 0}, "unknown frame tag 255"},
      {"Abort without value", {0, 1, 0, 0}, "frame truncated"},
      {"Confirm short of its tag", cat({{5}, Bytes(31, 0)}), "frame truncated"},
      {"Seed short of its seed", cat({{7}, Bytes(19, 0)}), "frame truncated"},
      {"field length 65537", cat({{3}, be32(65'537)}), "field length out of range"},
      {"field longer than the body", cat({{3}, be32(10), Bytes(9, 0)}), "frame truncated"},
      {"Hello label without machine id", cat({{1}, field("lab"), u64(1), field("desk")}),
       "frame truncated"},
      {"subnet name", cat({{1}, not_utf8, u64(1)}), "subnet name not utf-8"},
      {"intro label", cat({{1}, field("lab"), u64(1), not_utf8, field("m")}),
       "intro label not utf-8"},
      {"intro machine id", cat({{1}, field("lab"), u64(1), field("l"), not_utf8}),
       "intro machine id not utf-8"},
      {"roster pubkey", seed_with_member_field(0, not_utf8), "roster pubkey not utf-8"},
      {"roster label", seed_with_member_field(1, not_utf8), "roster label not utf-8"},
      {"roster machine_id", seed_with_member_field(2, not_utf8), "roster machine_id not utf-8"},
      {"roster address", seed_with_member_field(3, field("{nope")), "roster address not json"},
      {"roster last_seen", seed_with_member_field(4, not_utf8), "roster last_seen not utf-8"},
      {"tombstone pubkey", seed_with_tombstone_field(0, not_utf8), "tombstone pubkey not utf-8"},
      {"tombstone stamp", seed_with_tombstone_field(1, not_utf8), "tombstone stamp not utf-8"},
      {"member count and nothing more", cat({{7}, Bytes(20, 1), u64(1), be32(1)}),
       "frame truncated"},
      {"member count far beyond the body", cat({{7}, Bytes(20, 1), u64(1), be32(0xffffffff)}),
       "frame truncated"},
      {"tombstone count far beyond the body",
       cat({{7}, Bytes(20, 1), u64(1), be32(0), be32(0xffffffff), field("aa"), field("then")}),
       "frame truncated"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode_message(row.body);
    ASSERT_FALSE(decoded.has_value());
    // Checks the structured error as well as its text, since callers may compare one and users see
    // the other.
    EXPECT_EQ(decoded.error(), protocol_error(row.text));
    EXPECT_EQ(decoded.error().display(), std::string("pairing wire protocol error: ") + row.text);
  }
}

TEST(PairingWire, FailedReadsLeaveTheCursorInPlace) {
  // Offsets in this body: a refused length at 0, a length of 3 at 4 with its bytes at 8 to 10, and
  // a length of 9 at 11 with two bytes behind it, 17 bytes in all.
  const Bytes body = cat({be32(65'537), be32(3), {0xff, 0xfe, 0xfd}, be32(9), {1, 2}});
  WireCursor cursor(body);
  EXPECT_FALSE(cursor.read_field().has_value());
  EXPECT_EQ(cursor.position(), 0u);
  // Steps over the refused length by hand, since the failed read did not consume it.
  ASSERT_TRUE(cursor.take_bytes(4).has_value());
  // All three bytes are present and just the UTF-8 check fails. The cursor must still stand at 4,
  // before the length, so that the same field can be read as plain bytes two lines further down.
  EXPECT_FALSE(cursor.read_text_field("x").has_value());
  EXPECT_EQ(cursor.position(), 4u);
  ASSERT_TRUE(cursor.read_field().has_value());
  // The previous read moved the cursor to 11. This field wants nine bytes and finds two, so its
  // four length bytes must be given back: 17 - 11 = 6 remain.
  EXPECT_FALSE(cursor.read_field().has_value());
  EXPECT_EQ(cursor.remaining(), 6u);
  // The rule holds for the compound section decoder as well as for single fields.
  EXPECT_FALSE(decode_roster_section(cursor).has_value());
  EXPECT_EQ(cursor.remaining(), 6u);
}

TEST(PairingWire, AbortReasonsBecomeErrors) {
  // Shared by reasons 5 and 6, which a caller cannot tell apart once they are converted.
  const auto confirm_failed =
      PairingError{PairingError::Spake{SpakeError{SpakeError::ConfirmFailed{}}}};
  // Reasons 1 to 6 are known, and 0, 7 and 255 check both sides of that range. The value shows up
  // for reason 2, where 17 becomes the seconds to wait; the unknown reason 255 comes with a 9 that
  // its error leaves out. The subnet name passed by the loop appears in the error of reason 4.
  const struct {
    std::uint8_t reason;
    std::uint64_t value;
    PairingError error;
    const char* text;
  } rows[] = {
      {0, 0, protocol_error("unknown abort reason 0"),
       "pairing wire protocol error: unknown abort reason 0"},
      {1, 0, PairingError{PairingError::Refused{RateLimitError{RateLimitError::Busy{}}}},
       "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 17, PairingError{PairingError::Refused{RateLimitError{RateLimitError::RetryIn{17}}}},
       "pairing refused: pairing rate-limited — retry in 17s"},
      {3, 0, PairingError{PairingError::TotpWindow{}},
       "pairing rejected: TOTP step outside the ±1 window"},
      {4, 0, PairingError{PairingError::UnknownSubnet{"lab"}},
       "pairing rejected: unknown subnet lab"},
      {5, 0, confirm_failed, "key confirmation failed — pairing aborted"},
      {6, 0, confirm_failed, "key confirmation failed — pairing aborted"},
      {7, 0, protocol_error("unknown abort reason 7"),
       "pairing wire protocol error: unknown abort reason 7"},
      {255, 9, protocol_error("unknown abort reason 255"),
       "pairing wire protocol error: unknown abort reason 255"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.reason));
    const PairingError error = abort_to_error(row.reason, row.value, "lab");
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(error.display(), row.text);
  }
  // Io and handshake errors do not arise from an abort reason, so their texts are checked on
  // errors built by hand.
  EXPECT_EQ(PairingError{PairingError::Io{"read len: finished early"}}.display(),
            "pairing wire io: read len: finished early");
  EXPECT_EQ(PairingError{PairingError::Spake{
                             SpakeError{SpakeError::Handshake{"message of 0 bytes, expected 33"}}}}
                .display(),
            "SPAKE2 handshake failed: message of 0 bytes, expected 33");
  EXPECT_EQ(unexpected_message("Announce", Done{true}),
            protocol_error("expected Announce, got Done"));
}

// Frames over an in-process pipe whose buffer holds every test's bytes, so writes never wait.
class PairingFrames : public ::testing::Test {
 protected:
  PairingFrames() {
    // One direction is enough: bytes written to the first end are read from the second. The two
    // unused halves are named because a structured binding must name every element, and they go
    // away when the constructor returns.
    auto [a, b] = quic::duplex_pipe(4 * kMaxFrameLen);
    auto [a_read, a_write] = std::move(a).split();
    auto [b_read, b_write] = std::move(b).split();
    send_.emplace(std::move(a_write));
    recv_.emplace(std::move(b_read));
    (void)a_read;
    (void)b_write;
  }

  // Raw bytes into the stream, then (optionally) its end.
  void write_raw(const Bytes& bytes, bool finish) {
    // block_on runs the coroutine to its end before it returns, so capturing the parameters by
    // reference is fine.
    rt_.block_on([&]() -> quic::Task<void> {
      EXPECT_TRUE((co_await send_->write_all(bytes)).has_value());
      // Ending the stream is what turns a cut frame into an error. While the stream stays open, a
      // reader short of bytes keeps waiting for more.
      if (finish) {
        EXPECT_TRUE((co_await send_->finish()).has_value());
      }
    }());
  }

  std::expected<void, PairingError> write_frame(const Bytes& body) {
    return rt_.block_on(write_pairing_frame(*send_, body));
  }

  std::expected<PairingMessage, PairingError> read_frame() {
    return rt_.block_on(read_pairing_frame(*recv_));
  }

  // Declared before the stream halves, so it is constructed before them and destroyed after them.
  quic::Runtime rt_{1, "yav-pair-test"};
  // Optional because the halves exist only after the constructor body has split the pipe.
  std::optional<PairSend> send_;
  std::optional<PairRecv> recv_;
};

TEST_F(PairingFrames, LargestFrameIsReadAndEveryMessageCrosses) {
  // A Spake1 body spends one byte on its tag and four on the field length, so a message of 65536 -
  // 5 = 65531 bytes fills the frame limit exactly.
  const Bytes largest = encode_spake1(Bytes(kMaxFrameLen - 5, 0x5a));
  ASSERT_EQ(largest.size(), kMaxFrameLen);
  const PairingMessage messages[] = {Hello{"lab", 1, Intro{"desk", "m"}}, Announce{2},
                                     Confirm{tag_of(1)}, Done{true}, Abort{3, 0}};
  // Everything is written before the first read. That works because the pipe buffers 4 * 65536
  // bytes; with a smaller buffer the write could wait for a reader that starts only after it.
  ASSERT_TRUE(write_frame(largest).has_value());
  for (const auto& message : messages)
    ASSERT_TRUE(write_frame(encode_message(message)).has_value());
  const auto first = read_frame();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(std::get<Spake1>(*first).msg.size(), kMaxFrameLen - 5);
  for (const auto& message : messages) {
    SCOPED_TRACE(message_name(message));
    const auto read = read_frame();
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, message);
  }
}

TEST_F(PairingFrames, OutOfRangeLengthsAreRefusedBeforeTheBody) {
  // Each refused length is followed by a good frame: that it still reads whole shows that
  // nothing after the length was consumed.
  for (const std::uint32_t length :
       {0u, static_cast<std::uint32_t>(kMaxFrameLen + 1), 0xffffffffu}) {
    SCOPED_TRACE(length);
    // Writes four length bytes without a body and leaves the stream open, so the Done frame comes
    // next. A reader that went on to the body would eat into that frame.
    write_raw(be32(length), false);
    ASSERT_TRUE(write_frame(encode_done(true)).has_value());
    const auto refused = read_frame();
    ASSERT_FALSE(refused.has_value());
    // The error carries the refused length as a number besides naming it in the text, and the
    // comparison covers both.
    EXPECT_EQ(refused.error(),
              (PairingError{PairingError::Protocol{
                  "frame length " + std::to_string(length) + " out of range", length}}));
    const auto next = read_frame();
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ(*next, PairingMessage(Done{true}));
  }
}

TEST_F(PairingFrames, EndInsideTheLength) {
  // Two of the four length bytes arrive before the end.
  write_raw({0, 0}, true);
  const auto read = read_frame();
  ASSERT_FALSE(read.has_value());
  ASSERT_TRUE(std::holds_alternative<PairingError::Io>(read.error().error));
  EXPECT_TRUE(read.error().display().starts_with("pairing wire io: read len: "))
      << read.error().display();
}

TEST_F(PairingFrames, EndInsideTheBody) {
  // The length promises ten bytes and three arrive. They begin with 6, 1, which alone would be a
  // valid Done, so decoding whatever had arrived could hide the loss.
  write_raw(cat({be32(10), {6, 1, 0}}), true);
  const auto read = read_frame();
  ASSERT_FALSE(read.has_value());
  ASSERT_TRUE(std::holds_alternative<PairingError::Io>(read.error().error));
  EXPECT_TRUE(read.error().display().starts_with("pairing wire io: read body: "))
      << read.error().display();
}

TEST_F(PairingFrames, UndeliverableBodiesAreRefusedBeforeAnyByteIsWritten) {
  // A roster large enough that its Seed cannot be framed.
  std::vector<store::RosterEntry> members(700, member(std::string(64, 'a'), std::nullopt));
  const Bytes seed = encode_seed(seed_of(1), 1, members, {});
  ASSERT_GT(seed.size(), kMaxFrameLen);
  const struct {
    const char* name;
    Bytes body;
    std::string text;
  } rows[] = {
      {"empty", {}, "empty frame"},
      {"one byte over", Bytes(kMaxFrameLen + 1, 3),
       "frame of 65537 bytes exceeds the limit of 65536"},
      {"large roster", seed,
       "frame of " + std::to_string(seed.size()) + " bytes exceeds the limit of 65536"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto written = write_frame(row.body);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), protocol_error(row.text));
  }
  // Adds no bytes and ends the stream, so the read below returns instead of waiting. Had a refused
  // write left its four-byte length behind, the failure would move from the length to the body.
  write_raw({}, true);
  const auto read = read_frame();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), (PairingError{PairingError::Io{"read len: finished early"}}))
      << "nothing reached the stream";
}

TEST_F(PairingFrames, SendAbortWritesTheFrameAndFinishes) {
  // The test does not finish the stream itself. The second read can return just because send_abort
  // did so after its frame.
  ASSERT_TRUE(rt_.block_on(send_abort(*send_, 6, 0)).has_value());
  const auto abort = read_frame();
  ASSERT_TRUE(abort.has_value()) << abort.error().display();
  EXPECT_EQ(*abort, PairingMessage(Abort{6, 0}));
  const auto end = read_frame();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(std::holds_alternative<PairingError::Io>(end.error().error));
}

}  // namespace
}  // namespace yav::pairing
