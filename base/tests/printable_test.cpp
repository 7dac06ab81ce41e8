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
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(printable(row.in), row.out);
  }
}

}  // namespace
}  // namespace yav::base
