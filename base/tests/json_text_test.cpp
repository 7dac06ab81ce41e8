/*
 * Pins down how strictly parse_json_text reads JSON and what it records about repeated keys. Fixed
 * cases check the exact refusal messages, the nesting limit, key order and the duplicates record.
 * A seeded random run then compares its verdicts and values with those of the library's own
 * parser. A parsed text carries both the value tree and its duplicates, and a duplicates look-up
 * takes the object node itself, so the tests fetch that node from the same parsed text they ask.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace yav::base {
namespace {

// Empty arrays nested `depth` deep: 2 gives "[[]]". The brackets balance, so depth is the only
// ground left for refusing the text.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonText, RefusesWhatIsNotExactlyOneValue) {
  // Messages are compared whole, positions included: in "{} {}" the second opening brace is the
  // fourth character, hence column 4.
  const std::pair<std::string, const char*> cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark at the start of the JSON text"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"{} {}",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected "
       "'{'; expected end of input"},
      {"\"\xFF\"",
       "parse error at line 1, column 2: syntax error while parsing value - invalid "
       "string: ill-formed UTF-8 byte; last read: '\"\xFF'"},
      {"1e400", "number overflow parsing '1e400'"},
      {nested(kMaxJsonDepth + 1), "JSON nested deeper than 128 levels"},
  };
  for (const auto& [text, message] : cases) {
    // Cut short because the deeply nested case would otherwise fill the trace with hundreds of
    // brackets.
    SCOPED_TRACE(text.substr(0, 20));
    auto parsed = parse_json_text(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, message);
  }
}

TEST(JsonText, AcceptsWhitespaceAroundAndTheDeepestNesting) {
  // The limit itself is accepted here while one level more is refused in the test above, so
  // together they fix it as inclusive.
  for (const std::string& text :
       std::vector<std::string>{" \t\r\n{}\r\n", nested(kMaxJsonDepth), "-0", "\"\\u00e9\""}) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_TRUE(parse_json_text(text).has_value());
  }
}

TEST(JsonText, RepeatedKeyKeepsItsLastValueAtItsFirstPlace) {
  auto parsed = parse_json_text(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(parsed.has_value());
  // The second "a" replaces the value in the slot the first one made, so "a" still comes before
  // "b".
  EXPECT_EQ(dump_compact(parsed->value()), R"({"a":{"c":3},"b":2})");
  EXPECT_TRUE(parsed->duplicates().contains(parsed->value(), "a"));
  EXPECT_FALSE(parsed->duplicates().contains(parsed->value(), "b"));
  // "c" lives in the object that replaced the 1; a mark on the outer object's "a" must not spread
  // to the object stored under it.
  EXPECT_FALSE(parsed->duplicates().contains(parsed->value()["a"], "c"));
}

TEST(JsonText, DuplicatesAreTrackedPerObjectThroughLargeAndNestedObjects) {
  // Objects beyond the linear look-up, inside arrays that grow after the object closed.
  std::string text = "[";
  // Each object gets k0 to k19 and one closing member. For i = 0, 7, 14 and so on to 49 that
  // member repeats k13, otherwise it is the new key "z".
  for (int i = 0; i < 50; ++i) {
    if (i > 0) text += ",";
    text += "{";
    for (int k = 0; k < 20; ++k)
      text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    text += i % 7 == 0 ? "\"k13\":99}" : "\"z\":0}";
  }
  text += "]";
  auto parsed = parse_json_text(text);
  ASSERT_TRUE(parsed.has_value());
  const Json& array = parsed->value();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed->duplicates().contains(array[i], "k13"), i % 7 == 0);
    EXPECT_FALSE(parsed->duplicates().contains(array[i], "k12"));
    // Object 7 ends with k13 at 99 and still has 20 keys, since the repeat adds none; object 8
    // keeps 13 and has 21 because of "z".
    EXPECT_EQ(array[i]["k13"], i % 7 == 0 ? 99 : 13);
    EXPECT_EQ(array[i].size(), i % 7 == 0 ? 20u : 21u);
  }
  // Moving the parsed text keeps the duplicates pointing into its tree.
  ParsedText moved = std::move(*parsed);
  // Index 7 is one of the objects that repeat k13. The node is fetched again through `moved`,
  // because `array` still refers to the value that was moved from.
  EXPECT_TRUE(moved.duplicates().contains(moved.value()[7], "k13"));
}

TEST(JsonText, DumpsCompactAndPretty) {
  auto parsed = parse_json_text(R"({"b":[1,{"c":null}],"a":"x"})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(dump_compact(parsed->value()), R"({"b":[1,{"c":null}],"a":"x"})");
  EXPECT_EQ(dump_pretty(parsed->value()), parsed->value().dump(2));
  // 0xC3 announces a two-byte character, but "(" (0x28) cannot continue it, so only the first byte
  // becomes U+FFFD and the bracket survives.
  EXPECT_EQ(dump_compact(Json("\xC3\x28")), "\"\xEF\xBF\xBD(\"");
}

}  // namespace
}  // namespace yav::base

namespace yav::base {
namespace {

// Random texts near JSON, some broken by a mutation: the strict parse must agree with the
// library's own parser on every text it does not refuse for reasons of its own (byte-order mark,
// depth), and build the same value.
std::string random_value(std::mt19937& rng, int depth) {
  // The last entry is 2^64, one more than an unsigned 64-bit integer can hold.
  static const char* const scalars[] = {"0",     "-0",
                                        "1.5",   "1e3",
                                        "-12",   "true",
                                        "null",  "\"\"",
                                        "\"a\"", "\"\\u00e9\\n\"",
                                        "false", "18446744073709551616"};
  // Beyond depth 3 the remainder is taken by 1 and is 0, which forces a scalar and ends the
  // recursion. Otherwise 0 is a scalar, 1 an array, and 2 or 3 an object.
  const int pick = static_cast<int>(rng() % (depth > 3 ? 1 : 4));
  if (pick == 0) return scalars[rng() % std::size(scalars)];
  const std::size_t count = rng() % 5;
  std::string out = pick == 1 ? "[" : "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    // With only four key names for up to four members, repeated keys come up often and put the
    // last-value rule to the test.
    if (pick != 1) out += "\"k" + std::to_string(rng() % 4) + "\":";
    out += random_value(rng, depth + 1);
  }
  out += pick == 1 ? "]" : "}";
  return out;
}

TEST(JsonText, AgreesWithTheLibraryParserOnRandomTexts) {
  // The fixed seed yields the same texts on each run, so a failing round can be reproduced.
  std::mt19937 rng(5);
  const char noise[] = {'{', '}', '[', ']', ',', ':', '"', '\\', ' ', '1', 'e', '\xC3', '\0'};
  for (int round = 0; round < 5000; ++round) {
    std::string text = random_value(rng, 0);
    // Even rounds keep valid JSON; odd rounds change one byte. The result may still be valid, as
    // when "-12" loses its 2, so the library decides what to expect.
    if (round % 2 == 1 && !text.empty()) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, noise[rng() % std::size(noise)]);
          break;
        default:
          text[at] = noise[rng() % std::size(noise)];
      }
    }
    SCOPED_TRACE(text);
    const Json library = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    auto ours = parse_json_text(text);
    // The refusals parse_json_text has of its own cannot occur here: the texts nest only a few
    // levels, and the noise holds no byte of the byte-order mark. The two verdicts must therefore
    // match exactly.
    ASSERT_EQ(ours.has_value(), !library.is_discarded()) << (ours ? "" : ours.error().message);
    if (ours) {
      ASSERT_EQ(dump_compact(ours->value()), dump_compact(library));
    }
  }
}

}  // namespace
}  // namespace yav::base
