/*
 * Checks utf8_lossy on well-formed and broken byte sequences, above all how many U+FFFD each
 * broken one yields.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace yav::base {
namespace {

TEST(Utf8Lossy, KeepsGoodTextAndReplacesEachIllFormedPartOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A sequence that merely breaks off counts once, so E2 82 before "z" gives one mark. In ED A0 80
  // the second byte is already outside what ED allows, so ED stands alone and the two bytes after
  // it are strays: three marks.
  const Case cases[] = {
      {"ascii", "plain\n", "plain\n"},
      {"two, three and four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a stray continuation byte", "a\x80z", "a" + fffd + "z"},
      {"a lead byte at the end", "a\xE2", "a" + fffd},
      {"a sequence cut short counts once", "\xE2\x82z", fffd + "z"},
      {"a four byte start cut short", "\xF0\x9F\x98", fffd},
      {"overlong forms", "\xC0\xAF", fffd + fffd},
      {"an overlong three byte form", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a byte that never starts anything", "\xFF", fffd},
      {"NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    // The length is passed explicitly, so the NUL case is read to its end.
    EXPECT_EQ(utf8_lossy({data, c.bytes.size()}), c.text);
  }
}

}  // namespace
}  // namespace yav::base
