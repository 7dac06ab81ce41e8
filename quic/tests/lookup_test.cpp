/*
 * Runs prepare_lookup_dir against real entries in the temp directory: a missing path, folders of
 * several modes and a plain file. Each case starts from a path that scratch has emptied, sets up
 * its state, then compares the result, the error text and, for folders, the mode left on disk.
 */
#include "quic/lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace yav::quic {
namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("yav-lookup-test-" + std::to_string(::getpid()) + "-" + name);
  // A leftover from an earlier run with the same process id would spoil the "missing" row and make
  // create_directory return false.
  fs::remove_all(dir);
  return dir;
}

unsigned mode_of(const fs::path& dir) {
  struct stat st {};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps the sticky bit too, so 01777 comes back whole, not as 0777.
  return st.st_mode & 07777;
}

TEST(LookupDir, OnlyAFolderMadeHereGetsItsModeAndASharedOneIsRefused) {
  struct Row {
    const char* name;
    int existing_mode;  // -1: missing
    bool accepted;
    unsigned mode_after;
    const char* why;
  };
  const Row rows[] = {
      {"missing", -1, true, 0700, ""},
      {"own-0755", 0755, true, 0755, ""},
      {"own-0700", 0700, true, 0700, ""},
      {"group-writable", 0770, false, 0770, "is writable by other users"},
      {"shared-sticky", 01777, false, 01777, "is writable by other users"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = scratch(row.name);
    if (row.existing_mode >= 0) {
      ASSERT_TRUE(fs::create_directory(dir));
      // Set separately because the umask cuts the mode create_directory gives: under 022, group
      // write would be lost.
      ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(row.existing_mode)), 0);
    }
    const auto prepared = prepare_lookup_dir(dir);
    EXPECT_EQ(prepared.has_value(), row.accepted);
    if (!prepared) {
      EXPECT_NE(prepared.error().find(dir.string() + " " + row.why), std::string::npos)
          << prepared.error();
    }
    // Checked for refused rows too: a refusal must leave the folder's mode as it was.
    EXPECT_EQ(mode_of(dir), row.mode_after);
    fs::remove_all(dir);
  }
}

TEST(LookupDir, AFileInItsPlaceIsRefused) {
  const fs::path path = scratch("file");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const auto prepared = prepare_lookup_dir(path);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), path.string() + " is not a folder");
  fs::remove(path);
}

}  // namespace
}  // namespace yav::quic
