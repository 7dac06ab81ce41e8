/*
 * Checks UTF-8 validation, trimming and splitting against tables of inputs and expected results.
 * Each test loops over its own table with non-fatal checks, so one failing row does not hide the
 * rows after it. Multi-byte characters are spelled as hex escapes, which keeps the exact bytes
 * under test visible.
 */
#include "store/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace yav::store {
namespace {

TEST(Text, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The two overlong rows spell '/' (0x2F) in two and in three bytes, and the surrogate row
  // encodes U+D800. The last row passes its length, 3, because a plain literal would end at the
  // NUL and test only "a".
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\x80", false},              // a stray continuation byte
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(Text, TrimWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {" \t\r\n42 \n", "42"},
      {"a b", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(Text, SplitWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string_view> pieces;
  };
  // One literal is cut after \xa0 and \x83 because a hex escape takes in every hex digit that
  // follows it: \xa0b would be read as a single escape.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"DONE 0 7", {"DONE", "0", "7"}},
      {"  DONE\t\t0   7 \r", {"DONE", "0", "7"}},
      {"a\xc2\xa0"
       "b\xe2\x80\x83"
       "c",
       {"a", "b", "c"}},                            // no-break space, em space
      {"\xe2\x80\x8bx y", {"\xe2\x80\x8bx", "y"}},  // zero-width space is not white space
      {"\xc3\xa9 \xc3\xa9", {"\xc3\xa9", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(split_white_space(c.text), c.pieces);
  }
}

}  // namespace
}  // namespace yav::store
