/*
 * Runs a table of inputs through printable and compares the results. Characters that could break,
 * hide or reorder a printed line must come out as visible escapes, bytes that are not UTF-8 as
 * U+FFFD, and other text unchanged.
 */
#include "base/printable.hpp"

#include <gtest/gtest.h>

namespace yav::base {
namespace {

TEST(Printable, ControlCharactersCannotEndOrForgeALine) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // The explicit length 6 keeps the final NUL in the string. Some literals are split because a hex
  // escape swallows each hex digit after it, so "\xff" followed directly by "b" would be read as
  // one escape. The neighbour rows guard the edges of the escaped ranges: U+2027 and U+202F lie
  // just outside U+2028 to U+202E, and U+2065 and U+206A just outside U+2066 to U+2069.
  const Row rows[] = {
      {"plain text stays", "laptop-7 ünïcode", "laptop-7 ünïcode"},
      {"newline and return", "a\nMACHINE_REKEYED:x\r", "a\\nMACHINE_REKEYED:x\\r"},
      {"tab", "a\tb", "a\\tb"},
      {"other C0, DEL and C1", std::string("\x1b[2J\x7f\0", 6) + "\xc2\x85",
       "\\u{1b}[2J\\u{7f}\\u{0}\\u{85}"},
      {"bytes that are not UTF-8",
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"explicit embeddings and overrides",
       "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"a right-to-left override inside a name", "peer\xe2\x80\xaetxt.exe", "peer\\u{202e}txt.exe"},
      {"line and paragraph separators", "a\xe2\x80\xa8MACHINE_REKEYED:x\xe2\x80\xa9",
       "a\\u{2028}MACHINE_REKEYED:x\\u{2029}"},
      {"their neighbours stay", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"left-to-right and right-to-left marks",
       "a\xe2\x80\x8e"
       "b\xe2\x80\x8f"
       "c",
       "a\\u{200e}b\\u{200f}c"},
      {"the Arabic letter mark",
       "\xd8\x9c"
       "1",
       "\\u{61c}1"},
      {"a byte order mark",
       "\xef\xbb\xbf"
       "peer",
       "\\u{feff}peer"},
      {"the marks' neighbours stay",
       "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d\xef\xbb\xbe\xef\xbc\x80",
       "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d\xef\xbb\xbe\xef\xbc\x80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(printable(row.in), row.out);
  }
}

}  // namespace
}  // namespace yav::base
