/*
 * Exercises transfer progress files on a real file system: how an id and a side become a file
 * name, what a write leaves on disk, and which file contents are accepted when read back. The
 * tests that touch the disk work below a folder that fresh_dir empties on every call, so nothing
 * from an earlier run can satisfy a check. Expected files are compared byte for byte, which fixes
 * the key order and the compact form.
 */
#include "store/xfer.hpp"

#include <gtest/gtest.h>

#include "store/tests/test_files.hpp"

namespace yav::store {
namespace {

TEST(XferProgress, FileNames) {
  struct Case {
    const char* id;
    bool receiving;
    const char* file;
  };
  // One '_' stands for one replaced character, not one byte: the four-byte emoji and '!' give two.
  // "a/b" and "a:b" share a file name, so the name alone does not tell which id it came from. The
  // "\xc3\xa9" literal ends before "1" because the hex escape would otherwise take in that digit.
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

namespace fs = std::filesystem;

TEST(XferProgress, WritesCompactRecordIntoNewFolders) {
  const fs::path dir = testing::fresh_dir() / "a" / "b";
  const XferProgress record{"x/y z", "notes/plan.md", 65536, 150000, "active"};
  ASSERT_TRUE(write_xfer_progress(dir, true, record).has_value());
  EXPECT_EQ(testing::slurp(dir / "x_y_z.recv.json"),
            R"({"xfer_id":"x/y z","path":"notes/plan.md","bytes_done":65536,)"
            R"("bytes_total":150000,"state":"active"})");
  EXPECT_EQ(read_xfer_progress(dir, "x/y z", true), record);
  // The two sides of one transfer have separate files, so writing the receiving record must not
  // make a sending one appear.
  EXPECT_FALSE(read_xfer_progress(dir, "x/y z", false).has_value());
  EXPECT_FALSE(fs::exists(dir / "x_y_z.recv.json.tmp"));

  XferProgress done = record;
  done.bytes_done = 150000;
  done.state = "done";
  // The second write goes over an existing file; reading back the new values shows that it
  // replaced the record and did not append to it.
  ASSERT_TRUE(write_xfer_progress(dir, true, done).has_value());
  EXPECT_EQ(read_xfer_progress(dir, "x/y z", true), done);
}

TEST(XferProgress, Reading) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The two large numbers sit on either side of the 64-bit limit: 18446744073709551615 is 2^64 - 1
  // and still reads, one more does not. An unknown key is tolerated, while a missing or repeated
  // one rejects the whole record.
  const Case cases[] = {
      {"extra_key",
       R"({"xfer_id":"t","path":"p","bytes_done":1,"bytes_total":2,"state":"s","x":0})", true},
      {"largest_u64",
       R"({"xfer_id":"t","path":"p","bytes_done":18446744073709551615,"bytes_total":2,"state":"s"})",
       true},
      {"missing_state", R"({"xfer_id":"t","path":"p","bytes_done":1,"bytes_total":2})", false},
      {"fraction", R"({"xfer_id":"t","path":"p","bytes_done":1.5,"bytes_total":2,"state":"s"})",
       false},
      {"negative", R"({"xfer_id":"t","path":"p","bytes_done":-1,"bytes_total":2,"state":"s"})",
       false},
      {"too_large",
       R"({"xfer_id":"t","path":"p","bytes_done":18446744073709551616,"bytes_total":2,"state":"s"})",
       false},
      {"key_twice",
       R"({"xfer_id":"t","path":"p","bytes_done":1,"bytes_done":1,"bytes_total":2,"state":"s"})",
       false},
      {"not_json", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = testing::fresh_dir() / c.name;
    // Opening a file for writing does not create its folder, so the folder has to exist before the
    // case text is stored.
    fs::create_directories(dir);
    testing::spit(dir / "t.send.json", c.text);
    EXPECT_EQ(read_xfer_progress(dir, "t", false).has_value(), c.reads);
  }
  // This call empties the test's folder again, removing the case folders made in the loop. The
  // checks below then cover a missing file, a missing folder, and that reading does not create
  // that folder.
  const fs::path dir = testing::fresh_dir();
  EXPECT_FALSE(read_xfer_progress(dir, "t", false).has_value());
  EXPECT_FALSE(read_xfer_progress(dir / "absent", "t", false).has_value());
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(XferProgress, ExtraKeyIsDroppedByTheNextWrite) {
  const fs::path dir = testing::fresh_dir();
  testing::spit(dir / "t.send.json",
                R"({"x":0,"xfer_id":"t","path":"p","bytes_done":1,"bytes_total":2,"state":"s"})");
  const auto record = read_xfer_progress(dir, "t", false);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(write_xfer_progress(dir, false, *record).has_value());
  EXPECT_EQ(testing::slurp(dir / "t.send.json"),
            R"({"xfer_id":"t","path":"p","bytes_done":1,"bytes_total":2,"state":"s"})");
}

TEST(XferProgress, FolderThatCannotBeMadeIsAnError) {
  const fs::path dir = testing::fresh_dir();
  testing::spit(dir / "file", "x");
  // A regular file stands where a parent folder is needed, so creating "sub" beneath it fails with
  // ENOTDIR, and that code must reach the caller unchanged.
  const auto result = write_xfer_progress(dir / "file" / "sub", false, XferProgress{"t"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_code, ENOTDIR);
}

}  // namespace
}  // namespace yav::store
