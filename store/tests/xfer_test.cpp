#include "store/xfer.hpp"

#include <gtest/gtest.h>

namespace yav::store {
namespace {

TEST(XferProgress, FileNames) {
  struct Case {
    const char* id;
    bool receiving;
    const char* file;
  };
  const Case cases[] = {
      {"x/y z", false, "x_y_z.send.json"},
      {"x/y z", true, "x_y_z.recv.json"},
      {"\xc3\xa9"
       "1",
       true, "_1.recv.json"},
      {"\xf0\x9f\x98\x80!", false, "__.send.json"},
      {"a/b", false, "a_b.send.json"},
      {"a:b", false, "a_b.send.json"},
      {"", false, ".send.json"},
      {"../..", false, "_____.send.json"},
      {"Ok-1_2", true, "Ok-1_2.recv.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(xfer_progress_path("p", c.id, c.receiving), std::filesystem::path("p") / c.file);
  }
}

}  // namespace
}  // namespace yav::store
