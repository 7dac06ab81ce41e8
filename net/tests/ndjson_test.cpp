/*
 * Checks how a byte stream is cut into lines and decoded, using a small tagged record defined here
 * with its own codec. The tests encode records or spell out raw lines, pass the bytes through
 * parse_ndjson_lines in pieces of various sizes, and compare both the records and the number of
 * bytes still pending. An NdjsonBuffer carries the unfinished line from one call to the next, so
 * the pieces of one stream must go through the same buffer in order, and an independent case
 * starts with a fresh one.
 */
#include "net/ndjson.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/json_record.hpp"

namespace yav::net::test {

// A small record tagged by "kind" with a hand-written codec, shaped like the transfer records.
struct Chunk {
  std::string xfer_id;
  std::uint64_t offset = 0;
};
// Standing in the namespace of Chunk makes this reachable by argument-dependent lookup on
// std::type_identity<Chunk>. The schema leaves out "kind", which the codec of Line reads and
// writes itself; the field order here is the order in the output.
constexpr auto json_schema(std::type_identity<Chunk>) {
  using enum base::Presence;
  return base::record_schema<Chunk>("Chunk", base::field("xfer_id", &Chunk::xfer_id, required),
                                    base::field("offset", &Chunk::offset, required));
}
struct Done {
  std::string xfer_id;
};
constexpr auto json_schema(std::type_identity<Done>) {
  return base::record_schema<Done>(
      "Done", base::field("xfer_id", &Done::xfer_id, base::Presence::required));
}

struct Line {
  std::variant<Chunk, Done> body;
  // Chunk and Done define no comparison, so the fields are compared here. The index check must
  // come first: std::get on the other line throws when it holds a different alternative.
  bool operator==(const Line& other) const {
    if (body.index() != other.body.index()) return false;
    if (const auto* c = std::get_if<Chunk>(&body)) {
      const auto& o = std::get<Chunk>(other.body);
      return c->xfer_id == o.xfer_id && c->offset == o.offset;
    }
    return std::get<Done>(body).xfer_id == std::get<Done>(other.body).xfer_id;
  }
};

Line chunk(std::string id, std::uint64_t offset) { return Line{Chunk{std::move(id), offset}}; }
Line done(std::string id) { return Line{Done{std::move(id)}}; }

}  // namespace yav::net::test

// An explicit specialization must be declared before anything instantiates Codec<Line>, so it
// stands between the record types and the tests that parse them.
template <>
struct yav::base::Codec<yav::net::test::Line> {
  using Line = yav::net::test::Line;
  static constexpr std::string_view type_name = "Line";
  static DecodeResult<Line> decode(const Json& value, const DecodeContext& context) {
    if (!value.is_object()) return invalid_type(value, "struct Line");
    // Duplicates are refused before the lookup, because find gives a single entry and the chosen
    // variant would otherwise depend on which "kind" it happened to return.
    if (context.duplicated(value, "kind")) return duplicate_field("kind");
    const auto kind_at = value.find("kind");
    if (kind_at == value.end()) return missing_field("kind");
    auto kind = Codec<std::string>::decode(*kind_at, context);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == "chunk") {
      // The whole object is passed on, "kind" included, so the record decoder has to tolerate a
      // key that the schema does not declare.
      auto body = decode_record<yav::net::test::Chunk>(value, context);
      if (!body) return std::unexpected(body.error());
      return Line{*body};
    }
    if (*kind == "done") {
      auto body = decode_record<yav::net::test::Done>(value, context);
      if (!body) return std::unexpected(body.error());
      return Line{*body};
    }
    // Used only for the error text; a new kind has to be added both here and to the comparisons
    // above.
    static constexpr std::string_view kinds[] = {"chunk", "done"};
    return unknown_variant(*kind, kinds);
  }
  static Json encode(const Line& line) {
    Json out(Json::value_t::object);
    // "kind" goes in before the fields because the object keeps insertion order and the expected
    // text has it first.
    if (const auto* c = std::get_if<yav::net::test::Chunk>(&line.body)) {
      out["kind"] = "chunk";
      encode_record_into(out, *c);
    } else {
      out["kind"] = "done";
      encode_record_into(out, std::get<yav::net::test::Done>(line.body));
    }
    return out;
  }
};

namespace yav::net {
namespace {

using test::chunk;
using test::done;
using test::Line;

TEST(Ndjson, EncodesOneCompactLine) {
  // The id contains a real newline. It must leave as a backslash and an n, otherwise the reader
  // would cut the record in two.
  const std::string line = encode_ndjson_line(chunk("x\ny", 7));
  EXPECT_EQ(line, "{\"kind\":\"chunk\",\"xfer_id\":\"x\\ny\",\"offset\":7}\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  NdjsonBuffer buffer = new_ndjson_buffer();
  const auto back = parse_ndjson_lines<Line>(buffer, line);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], chunk("x\ny", 7));
  EXPECT_EQ(buffer.pending_size(), 0u);
}

TEST(Ndjson, LinesDecodeOnceWhereverTheStreamIsCut) {
  const std::string stream = encode_ndjson_line(chunk("a", 0)) + encode_ndjson_line(done("a")) +
                             encode_ndjson_line(chunk("b", 65536));
  const std::vector<Line> expected = {chunk("a", 0), done("a"), chunk("b", 65536)};
  // The cut runs from 0 to the full size inclusive, so an empty first call and an empty second
  // call are covered, as are cuts just before and just after each newline.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    NdjsonBuffer buffer;
    auto records = parse_ndjson_lines<Line>(buffer, std::string_view(stream).substr(0, cut));
    auto rest = parse_ndjson_lines<Line>(buffer, std::string_view(stream).substr(cut));
    records.insert(records.end(), rest.begin(), rest.end());
    EXPECT_EQ(records, expected);
    EXPECT_EQ(buffer.pending_size(), 0u);
  }
  // And byte by byte.
  NdjsonBuffer buffer;
  std::vector<Line> records;
  // Here each newline arrives alone, with nothing before it in the call, so every line is
  // completed entirely from what the buffer holds.
  for (char c : stream) {
    auto got = parse_ndjson_lines<Line>(buffer, std::string_view(&c, 1));
    records.insert(records.end(), got.begin(), got.end());
  }
  EXPECT_EQ(records, expected);
}

TEST(Ndjson, BadLinesAreDroppedAndTheRestDecode) {
  const std::string a = R"({"kind":"done","xfer_id":"a"})";
  const std::string b = R"({"kind":"done","xfer_id":"b"})";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Line> expected;
    std::size_t pending;
  };
  // A carriage return stays part of the line, since the buffer cuts only at the newline, and the
  // decoder accepts it as whitespace. A bad line costs the whole line and nothing after it: two
  // values on one line lose both, and a byte-order mark loses the first record only. In the last
  // row the seven bytes of {"kind" have no newline yet, so they stay pending and give no record.
  const Case cases[] = {
      {"two lines in one call", a + "\n" + b + "\n", {done("a"), done("b")}, 0},
      {"empty lines", "\n\n", {}, 0},
      {"whitespace line", " \t\r\n" + a + "\n", {done("a")}, 0},
      {"crlf", a + "\r\n" + b + "\r\n", {done("a"), done("b")}, 0},
      {"garbage between lines", a + "\nnot json\n" + b + "\n", {done("a"), done("b")}, 0},
      {"two values on one line", a + " " + b + "\n" + b + "\n", {done("b")}, 0},
      {"another form", "[1,2]\n{\"kind\":\"Done\",\"xfer_id\":\"a\"}\n" + b + "\n", {done("b")}, 0},
      {"a declared key twice",
       R"({"kind":"done","xfer_id":"a","xfer_id":"c"})"
       "\n" +
           b + "\n",
       {done("b")},
       0},
      {"byte-order mark", "\xEF\xBB\xBF" + a + "\n" + b + "\n", {done("b")}, 0},
      {"not UTF-8", "{\"kind\":\"done\",\"xfer_id\":\"\xFF\"}\n" + b + "\n", {done("b")}, 0},
      {"unfinished rest stays", a + "\n{\"kind\"", {done("a")}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NdjsonBuffer buffer;
    EXPECT_EQ(parse_ndjson_lines<Line>(buffer, c.bytes), c.expected);
    EXPECT_EQ(buffer.pending_size(), c.pending);
  }
}

TEST(Ndjson, AnOversizedLineIsDroppedAndReadingResumes) {
  // A record whose line is exactly the limit is kept; one byte more and it is dropped.
  const std::string head = R"({"kind":"done","xfer_id":")";
  const std::string tail = "\"}";
  // The head is 26 bytes and the tail 2, so 1,048,548 fill characters make exactly 1,048,576. The
  // long line takes a full limit of fill and so comes to 1,048,604 bytes.
  const std::string at_limit =
      head + std::string(kMaxNdjsonLineLen - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), kMaxNdjsonLineLen);
  const std::string over = head + std::string(kMaxNdjsonLineLen, 'y') + tail;
  const std::string next = encode_ndjson_line(done("next"));

  // With 65536 the first line fills 16 pieces exactly and its newline opens the 17th, so the
  // buffer gets completely full. 4097 does not divide the limit, so the cuts drift across the
  // lines. The last size is 1,048,605: the first call holds the whole first line, its newline and
  // 28 bytes of the long one, and the second call brings the other 1,048,576 together with the
  // newline, so the line is found too long only as it completes.
  for (std::size_t piece : {std::size_t{65536}, std::size_t{4096 + 1}, over.size() + 1}) {
    SCOPED_TRACE(piece);
    const std::string stream = at_limit + "\n" + over + "\n" + next;
    NdjsonBuffer buffer;
    std::vector<Line> records;
    std::size_t most_pending = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      auto got = parse_ndjson_lines<Line>(buffer, std::string_view(stream).substr(at, piece));
      records.insert(records.end(), got.begin(), got.end());
      // Measured after every call, so the bound below also covers the time when the long line is
      // still arriving.
      most_pending = std::max(most_pending, buffer.pending_size());
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], done(std::string(at_limit.size() - head.size() - tail.size(), 'x')));
    EXPECT_EQ(records[1], done("next"));
    EXPECT_LE(most_pending, kMaxNdjsonLineLen);
    EXPECT_EQ(buffer.pending_size(), 0u);
  }
}

}  // namespace
}  // namespace yav::net
