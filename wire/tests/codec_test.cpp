/*
 * Checks the codec's framing, envelope parsing and hello validation, mostly in memory. header()
 * and frame_of() build the input bytes, MemoryReader feeds them to read_frame or accept_hello, and
 * MemoryWriter collects what send_hello and write_frame put out. Tables of rows pair a text with
 * its expected value or error, and SCOPED_TRACE names the failing row. The last test instead runs
 * two writer threads against a reader over a real socket pair.
 */
#include "wire/codec.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "wire/transport.hpp"

namespace yav::wire {
namespace {

using base::IoErrorKind;

// Bytes in memory, read from a position the test can inspect.
struct MemoryReader {
  std::string bytes;
  std::size_t pos = 0;

  IoResult<void> read_exact(std::span<std::byte> out) {
    // pos never passes the end, so the subtraction cannot wrap. A short read uses up the rest and
    // copies nothing, as when a stream ends partway through a frame.
    if (bytes.size() - pos < out.size()) {
      pos = bytes.size();
      return base::io_fail(IoErrorKind::unexpected_eof, "failed to fill whole buffer");
    }
    std::memcpy(out.data(), bytes.data() + pos, out.size());
    pos += out.size();
    return {};
  }
};

// Its writes always succeed, so a failed write_frame here comes from the codec's own checks.
struct MemoryWriter {
  std::string bytes;
  IoResult<void> write_all(std::span<const std::byte> in) {
    bytes.append(reinterpret_cast<const char*>(in.data()), in.size());
    return {};
  }
};

// Big-endian length prefix, built apart from the codec so that a test can also announce a length
// its text does not have.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string frame_of(std::string_view text) {
  return header(static_cast<std::uint32_t>(text.size())) + std::string(text);
}

TEST(Frame, HelloFrameByteForByte) {
  MemoryWriter out;
  ASSERT_TRUE(send_hello(out, Role::brain));
  const std::string text =
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  ASSERT_EQ(text.size(), 85u);
  // 85 is 0x55. The explicit length 4 keeps the leading zero bytes, which would otherwise end the
  // literal at once and leave an empty string.
  EXPECT_EQ(out.bytes, std::string("\x00\x00\x00\x55", 4) + text);
}

// A text of exactly `len` bytes that is a valid envelope: the payload string pads it out.
std::string envelope_text_of_len(std::size_t len) {
  const std::string head = R"({"protocol_version":1,"kind":"pad","payload":")";
  const std::string tail = "\"}";
  // Head and tail take 48 bytes, so len must be at least 48 or the padding length wraps. At the
  // 16777216-byte limit the padding is 16777168 characters.
  return head + std::string(len - head.size() - tail.size(), 'x') + tail;
}

TEST(Frame, SizeBoundaryOnReadAndWrite) {
  {
    MemoryReader in{frame_of(envelope_text_of_len(kMaxFrameLen))};
    auto envelope = read_frame(in);
    ASSERT_TRUE(envelope) << envelope.error().text;
    EXPECT_EQ(envelope->kind, "pad");
  }
  {
    // The header announces one byte too many but only two bytes follow. A reader that tried to
    // fetch the text would report an unexpected end, so invalid_data shows that the header alone
    // decided.
    MemoryReader in{header(kMaxFrameLen + 1) + "{}"};
    auto envelope = read_frame(in);
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(envelope.error().text, "frame too large: 16777217 bytes");
    EXPECT_EQ(in.pos, 4u) << "no byte of the text may be consumed";
  }
  // Writing: a text of exactly the limit goes out; one byte more is refused with nothing written.
  const std::size_t frame_overhead =
      std::string_view(R"({"protocol_version":1,"kind":"pad","payload":""})").size();
  // An 'x' needs no JSON escape, so each one adds exactly one byte and extra moves the text from
  // the limit to one past it.
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Envelope envelope =
        new_envelope("pad", Json(std::string(kMaxFrameLen + extra - frame_overhead, 'x')));
    MemoryWriter out;
    auto written = write_frame(out, envelope);
    if (extra == 0) {
      ASSERT_TRUE(written);
      EXPECT_EQ(out.bytes.size(), kFrameHeaderLen + kMaxFrameLen);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text, "frame too large: 16777217 bytes");
      EXPECT_TRUE(out.bytes.empty()) << "nothing may be written";
    }
  }
}

TEST(Frame, EnvelopeForms) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<Envelope> want;  // none: invalid data
  };
  // An envelope may be an object with members in any order, or an array read by position as
  // version, kind, payload. Unknown members are ignored and an absent payload becomes null, but a
  // repeated top-level member is refused. Versions 0 and 7 both parse, since the minimum version
  // is a matter for the hello check; 4294967296 fails because it is one past the 32-bit range.
  const std::vector<Row> rows = {
      {"object", R"({"protocol_version":1,"kind":"spawn","payload":{"a":1}})",
       Envelope{1, "spawn", Json::parse(R"({"a":1})")}},
      {"any order, extra members", R"({"payload":[1],"x":{},"kind":"k","protocol_version":7})",
       Envelope{7, "k", Json::parse("[1]")}},
      {"no payload is null", R"({"protocol_version":1,"kind":"k"})", Envelope{1, "k", nullptr}},
      {"version 0", R"({"protocol_version":0,"kind":"k"})", Envelope{0, "k", nullptr}},
      {"array form", R"([1,"k",{"b":2}])", Envelope{1, "k", Json::parse(R"({"b":2})")}},
      {"array without payload", R"([1,"k"])", Envelope{1, "k", nullptr}},
      {"kind twice", R"({"protocol_version":1,"kind":"a","kind":"b"})", std::nullopt},
      {"payload twice", R"({"protocol_version":1,"kind":"a","payload":1,"payload":2})",
       std::nullopt},
      {"version too large", R"({"protocol_version":4294967296,"kind":"k"})", std::nullopt},
      {"version negative", R"({"protocol_version":-1,"kind":"k"})", std::nullopt},
      {"version fraction", R"({"protocol_version":1.5,"kind":"k"})", std::nullopt},
      {"kind not a string", R"({"protocol_version":1,"kind":3})", std::nullopt},
      {"empty text", "", std::nullopt},
      {"not JSON", "hello", std::nullopt},
      {"not UTF-8", "{\"protocol_version\":1,\"kind\":\"\xff\"}", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryReader in{frame_of(row.text)};
    auto got = read_frame(in);
    if (row.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *row.want);
    } else {
      ASSERT_FALSE(got);
      // These frames arrive whole, even the empty one with length 0, so the error must be about
      // the content and not an unexpected end.
      EXPECT_EQ(got.error().kind, IoErrorKind::invalid_data);
    }
  }
  // Duplicates inside the payload are the payload's business: the last value stands.
  MemoryReader in{frame_of(R"({"protocol_version":1,"kind":"k","payload":{"a":1,"a":2}})")};
  auto got = read_frame(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, Json::parse(R"({"a":2})"));
}

TEST(Frame, TruncatedStreamIsAnUnexpectedEnd) {
  // The first input stops after two of the four header bytes. The second has a full header
  // announcing 12 bytes of text, but only 5 of them follow.
  for (std::string bytes : {std::string("\x00\x00", 2), frame_of(R"({"kind":"k"})").substr(0, 9)}) {
    MemoryReader in{bytes};
    auto got = read_frame(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::unexpected_eof);
  }
}

TEST(Frame, HelloCheck) {
  struct Row {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The rows also pin the order of the checks. A wrong kind is reported before the payload is
  // looked at, as "spawn" with an empty payload shows, and a version below the minimum is reported
  // before a wrong role, as the row with version 0 and "broker" shows. A higher version such as 7
  // is accepted. Role names are lower case on the wire, so "Brain" is unknown although the error
  // texts print it that way.
  const std::vector<Row> rows = {
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})",
       ""},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":7,"role":"brain"}})",
       ""},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"spawn","payload":{}})",
       R"(expected hello frame, got kind "spawn")"},
      {R"({"protocol_version":1,"kind":"Hello","payload":{}})",
       R"(expected hello frame, got kind "Hello")"},
      {R"({"protocol_version":1,"kind":"a\"b\n","payload":{}})",
       R"(expected hello frame, got kind "a\"b\n")"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})",
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"viewer"}})",
       "unknown variant `viewer`, expected `broker` or `brain`"},
      {R"({"protocol_version":1,"kind":"hello"})", "invalid type: null, expected struct Hello"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    MemoryReader in{frame_of(row.text)};
    auto hello = accept_hello(in, Role::brain);
    if (row.error.empty()) {
      EXPECT_TRUE(hello) << hello.error().text;
    } else {
      ASSERT_FALSE(hello);
      EXPECT_EQ(hello.error().kind, IoErrorKind::invalid_data);
      EXPECT_EQ(hello.error().text, row.error);
    }
  }
  // Version 1 passes, so the check gets as far as the role. Calling validate_hello directly gives
  // the typed error, whose debug() text differs from the message accept_hello returns.
  auto wrong = validate_hello(Hello{1, Role::broker}, Role::brain);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().debug(), "UnexpectedRole { expected: Brain, got: Broker }");
}

TEST(Frame, TwoWritersSharingALockNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  IpcWriteHalf writer{base::UniqueFd(fds[0])};
  IpcReadHalf reader{base::UniqueFd(fds[1])};
  std::mutex lock;
  constexpr int kFrames = 200;
  auto write_many = [&](std::string tag) {
    // Each payload repeats its own kind's letter, so a stray piece of the other thread's frame
    // would show up in the comparison below. At 100000 characters, a frame may well need several
    // socket writes, which gives interleaving a chance to happen.
    const Envelope envelope = new_envelope(tag, Json(std::string(100000, tag[0])));
    for (int i = 0; i < kFrames; ++i) {
      // The lock covers one whole frame and is released between frames, so the two threads can
      // take turns.
      std::lock_guard guard(lock);
      ASSERT_TRUE(write_frame(writer, envelope));
    }
  };
  std::thread a(write_many, "a");
  std::thread b(write_many, "b");
  int seen = 0;
  // Reading has to go on while the writers run: 400 frames come to about 40 MB, far more than a
  // socket normally buffers, so they block until this side drains it.
  for (; seen < 2 * kFrames; ++seen) {
    auto envelope = read_frame(reader);
    ASSERT_TRUE(envelope) << envelope.error().text;
    ASSERT_TRUE(envelope->kind == "a" || envelope->kind == "b");
    ASSERT_EQ(envelope->payload.get_ref<const std::string&>(),
              std::string(100000, envelope->kind[0]));
  }
  // Joining before the reads would deadlock, with the writers waiting for buffer space and this
  // thread waiting for them.
  a.join();
  b.join();
  EXPECT_EQ(seen, 2 * kFrames);
}

}  // namespace
}  // namespace yav::wire
