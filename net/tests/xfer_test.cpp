/*
 * Fixes the exact text of transfer records, the lines that must be refused, and the agreement
 * between the direct chunk-line functions and the general codec. The record tests go through
 * encode_ndjson_line, parse_ndjson_lines and deserialize_xfer_record, the same codec reached by
 * stream and by single text. The chunk tests call ChunkLineWriter and parse_chunk_line directly
 * and compare with the general encoding or with known parts. A refusal by parse_chunk_line only
 * means that the general codec has to read the line.
 */
#include "net/xfer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "net/ndjson.hpp"

namespace yav::net {
namespace {

using xfer::Chunk;
using xfer::Done;
using xfer::Err;
using xfer::Fetch;
using xfer::Push;

TEST(XferRecord, GoldenLinesOfEveryVariant) {
  struct Case {
    const char* name;
    XferRecord record;
    std::string line;
  };
  // The expected lines are spelled out because a round trip alone would still pass if a field were
  // renamed or moved for writer and reader alike. Inside a raw string a backslash and an n are two
  // characters, as in the escapes row, so the real newline at the end comes from the ordinary
  // literal joined to it.
  const std::vector<Case> cases = {
      {"fetch", Fetch{"notes/plan.md", "xfer1", "tavo"},
       R"({"kind":"fetch","path":"notes/plan.md","xfer_id":"xfer1","endpoint":"tavo"})"
       "\n"},
      {"push", Push{"in/drop.bin", 150000, "xferR", "tavo"},
       R"({"kind":"push","path":"in/drop.bin","total":150000,"xfer_id":"xferR","endpoint":"tavo"})"
       "\n"},
      {"chunk", Chunk{"xferR", 65536, "AAEC"},
       R"({"kind":"chunk","xfer_id":"xferR","offset":65536,"data_b64":"AAEC"})"
       "\n"},
      {"done", Done{"xfer1", 150000},
       R"({"kind":"done","xfer_id":"xfer1","total":150000})"
       "\n"},
      {"err", Err{"xfer2", "refused path ../effects.log: must be root-relative"},
       R"({"kind":"err","xfer_id":"xfer2","message":"refused path ../effects.log: must be root-relative"})"
       "\n"},
      {"escapes", Err{"a\"b", "line\nbreak\x01"},
       R"({"kind":"err","xfer_id":"a\"b","message":"line\nbreak\u0001"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = encode_ndjson_line(c.record);
    EXPECT_EQ(line, c.line);
    NdjsonBuffer buffer;
    const auto back = parse_ndjson_lines<XferRecord>(buffer, line);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], c.record);
  }
}

TEST(XferRecord, BadLinesAreDroppedAndTheNextLineStillDecodes) {
  struct Case {
    const char* name;
    std::string line;
  };
  // Each row breaks one rule. A repeated "kind" is refused even though both values agree, and
  // 18446744073709551616 is 2^64, one more than the largest 64-bit total. Numbers are not
  // converted from strings or rounded from fractions.
  const std::vector<Case> cases = {
      {"kind in other case", R"({"kind":"Fetch","path":"p","xfer_id":"x","endpoint":"e"})"},
      {"unknown kind", R"({"kind":"pull","path":"p","xfer_id":"x","endpoint":"e"})"},
      {"no kind", R"({"path":"p","xfer_id":"x","endpoint":"e"})"},
      {"kind twice", R"({"kind":"done","kind":"done","xfer_id":"x","total":1})"},
      {"kind not a string", R"({"kind":1,"xfer_id":"x","total":1})"},
      {"done without total", R"({"kind":"done","xfer_id":"x"})"},
      {"total as a string", R"({"kind":"done","xfer_id":"x","total":"1"})"},
      {"negative total", R"({"kind":"done","xfer_id":"x","total":-1})"},
      {"fractional total", R"({"kind":"done","xfer_id":"x","total":1.5})"},
      {"total too large", R"({"kind":"done","xfer_id":"x","total":18446744073709551616})"},
      {"field twice", R"({"kind":"done","xfer_id":"x","xfer_id":"y","total":1})"},
      {"null field", R"({"kind":"err","xfer_id":null,"message":"m"})"},
      {"array form", R"(["done","x",1])"},
      {"not json", "done x 1"},
      {"empty", ""},
      {"two values", R"({"kind":"done","xfer_id":"x","total":1} {})"},
      {"chunk without data", R"({"kind":"chunk","xfer_id":"x","offset":0})"},
  };
  // This line follows each bad one in the same call, which shows that the damage ends at the
  // newline.
  const XferRecord good = Done{"ok", 7};
  const std::string good_line = encode_ndjson_line(good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same fault is an error for a caller who decodes one text, while the stream reader below
    // drops the line without a report.
    EXPECT_FALSE(deserialize_xfer_record(c.line));
    NdjsonBuffer buffer;
    const auto got = parse_ndjson_lines<XferRecord>(buffer, c.line + "\n" + good_line);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], good);
  }
}

TEST(XferRecord, KeysInAnyOrderAndExtraKeysDecodeToTheSameRecord) {
  const XferRecord want = Fetch{"notes/plan.md", "xfer1", "tavo"};
  // The second text has an undeclared key, which is ignored. The third has a leading space and a
  // trailing carriage return, as a line ended by CRLF would leave it.
  for (const char* text : {
           R"({"endpoint":"tavo","xfer_id":"xfer1","path":"notes/plan.md","kind":"fetch"})",
           R"({"kind":"fetch","path":"notes/plan.md","xfer_id":"xfer1","endpoint":"tavo","x":[1]})",
           " {\"kind\":\"fetch\",\"path\":\"notes/plan.md\",\"xfer_id\":\"xfer1\","
           "\"endpoint\":\"tavo\"}\r",
       }) {
    SCOPED_TRACE(text);
    const auto got = deserialize_xfer_record(text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want);
  }
}

TEST(XferRecord, UnknownKindNamesTheFiveKinds) {
  // The object has no other fields, so the message also shows that the kind is judged before any
  // missing field is reported.
  const auto got = deserialize_xfer_record(R"({"kind":"Fetch"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "unknown variant `Fetch`, expected one of `fetch`, `push`, `chunk`, `done`, `err`");
}

TEST(XferRecord, ALineSplitAtEveryByteDecodesExactlyOnce) {
  const XferRecord record = Chunk{"xferR", 131072, std::string(400, 'A')};
  const std::string line = encode_ndjson_line(record);
  for (std::size_t first = 0; first <= line.size(); ++first) {
    // When both cuts are equal the middle part is empty and the line is split in two. Otherwise
    // the second cut lies halfway to the end: in a line of 500 bytes a first cut at 100 gives a
    // second at 300.
    for (const std::size_t second : {first, (first + line.size()) / 2}) {
      NdjsonBuffer buffer;
      std::vector<XferRecord> got;
      for (const auto& part :
           {line.substr(0, first), line.substr(first, second - first), line.substr(second)}) {
        for (auto& r : parse_ndjson_lines<XferRecord>(buffer, part)) got.push_back(std::move(r));
      }
      ASSERT_EQ(got.size(), 1u) << "split at " << first << " and " << second;
      EXPECT_EQ(got[0], record);
    }
  }
}

TEST(ChunkLine, WriterMatchesTheGeneralEncoding) {
  std::vector<std::uint8_t> bytes(1000);
  // The values wrap at 256, so the thousand bytes contain every byte value several times.
  std::iota(bytes.begin(), bytes.end(), 0);
  // One string serves all rounds, so text left from a longer line would show: the round with 1000
  // bytes is followed by the next id with none.
  std::string line;
  for (const std::string id : {"xferR", "a/b c.d", "quote\"back\\slash", "\xc3\xa9t\xc3\xa9", ""}) {
    // These lengths cover the base64 endings: 1 byte gives two padding signs, 2 give one, 3 give
    // none, and 1000 is 333 groups of three and one byte over.
    for (const std::size_t n : {0, 1, 2, 3, 1000}) {
      SCOPED_TRACE(id + " " + std::to_string(n));
      const std::span<const std::uint8_t> part(bytes.data(), n);
      // The offset is the largest 64-bit value, whose 20 digits are the most the writer has to
      // make room for.
      ChunkLineWriter(id).write(line, 18446744073709551615u, part);
      EXPECT_EQ(line, encode_ndjson_line(
                          XferRecord(Chunk{id, 18446744073709551615u, base::encode_b64(part)})));
    }
  }
}

TEST(ChunkLine, ParserTakesOnlyTheWritersLayout) {
  std::string line;
  ChunkLineWriter("xferR").write(line, 65536, std::vector<std::uint8_t>{1, 2, 3, 4});
  // The parser expects a line without its newline, the form in which NdjsonBuffer hands lines out.
  line.pop_back();
  const auto view = parse_chunk_line(line);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->xfer_id, "xferR");
  EXPECT_EQ(view->offset, 65536u);
  EXPECT_EQ(view->data_b64, "AQIDBA==");

  // Every other spelling goes to the general codec, which decides on its own.
  for (const char* other : {
           R"({"kind":"chunk","xfer_id":"x","offset":01,"data_b64":""})",
           R"({"kind":"chunk","xfer_id":"x","offset":-1,"data_b64":""})",
           R"({"kind":"chunk","xfer_id":"x","offset":1.0,"data_b64":""})",
           R"({"kind":"chunk","xfer_id":"x","offset":18446744073709551616,"data_b64":""})",
           R"({"kind":"chunk","xfer_id":"a\"b","offset":1,"data_b64":""})",
           R"({"kind":"chunk","xfer_id":"\u0041","offset":1,"data_b64":""})",
           "{\"kind\":\"chunk\",\"xfer_id\":\"\xc3\xa9\",\"offset\":1,\"data_b64\":\"\"}",
           R"({"kind":"chunk","xfer_id":"x","offset":1,"data_b64":"AA=="} )",
           R"({"kind":"chunk","xfer_id":"x","offset":1,"data_b64":"AA==","x":1})",
           R"({"kind":"chunk","offset":1,"xfer_id":"x","data_b64":"AA=="})",
       }) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(parse_chunk_line(other));
  }

  // The data is taken as it stands, escapes and all: it fails to decode, and the reader then
  // leaves the line to the general codec, which undoes the escape.
  const auto escaped =
      parse_chunk_line(R"({"kind":"chunk","xfer_id":"x","offset":1,"data_b64":"\/w=="})");
  // JSON reads \/ as a plain slash, so the general codec sees /w==, which is the single byte 0xFF.
  // The view still contains the backslash, which is not in the base64 alphabet.
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->data_b64, R"(\/w==)");
  EXPECT_FALSE(base::decode_b64(escaped->data_b64));
}

}  // namespace
}  // namespace yav::net
