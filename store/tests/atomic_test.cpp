/*
 * Checks that a file is replaced whole or left as it was. The contents go to a "<name>.tmp" file
 * beside the target, which is then renamed over it. The retry test swaps in a scripted rename and
 * a sleep that returns at once, so it can count attempts and pauses without waiting. The other
 * tests use the real file system and look at contents, leftovers and permission bits.
 */
#include "store/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "store/tests/test_files.hpp"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using base::IoError;
using base::IoErrorKind;
using namespace std::chrono_literals;
using testing::fresh_dir;
using testing::slurp;
using testing::spit;

// Scripted and expected errors both come from here, so they can be compared whole.
IoError os_error(int code) { return base::io_error_from_errno(code, "rename"); }

// A rename that fails as scripted (nothing in a row means: really rename) and a sleep that only
// records the pause.
struct ScriptedSeams {
  std::vector<std::optional<IoError>> script;
  int attempts = 0;
  std::vector<std::chrono::milliseconds> pauses;

  // Both functions capture `this`, so the object must stay alive and in place while the seams are
  // in use.
  RenameSeams seams() {
    return RenameSeams{[this](const fs::path& from, const fs::path& to) -> base::IoResult<void> {
                         // The index is the count before this call, so the first attempt reads row
                         // 0 and `attempts` then stands at 1.
                         const std::size_t at = static_cast<std::size_t>(attempts++);
                         // An empty row, or running past the end of the script, falls through to
                         // the real rename.
                         if (at < script.size() && script[at]) return std::unexpected(*script[at]);
                         return system_rename_seams().rename(from, to);
                       },
                       [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }};
  }
};

std::vector<std::optional<IoError>> repeat(const IoError& error, int times) {
  return std::vector<std::optional<IoError>>(static_cast<std::size_t>(times), error);
}

TEST(WriteAtomic, RenameRetryRule) {
  using Pauses = std::vector<std::chrono::milliseconds>;
  const IoError denied = os_error(EACCES);
  // With no system code (0), the kind alone decides: permission_denied is tried again, while
  // `other` ends the write.
  const IoError no_code_denied{IoErrorKind::permission_denied, "denied", 0};
  const IoError no_code_other{IoErrorKind::other, "odd", 0};
  struct Case {
    const char* name;
    std::vector<std::optional<IoError>> script;
    int attempts;
    Pauses pauses;
    std::optional<IoError> error;  // none: the write succeeds
  };
  // Attempt n is followed by a pause of 2n ms if it failed in a way worth retrying. Ten attempts
  // therefore have nine pauses, 90 ms in all, with none after the last. An error that won't pass
  // by itself stops at once, even after a retry: EACCES then EROFS makes two attempts and one
  // pause.
  const Case cases[] = {
      {"first_try", {}, 1, {}, std::nullopt},
      {"third_try", {denied, denied}, 3, {2ms, 4ms}, std::nullopt},
      {"eperm_is_transient", {os_error(EPERM)}, 2, {2ms}, std::nullopt},
      {"ebusy_is_transient", {os_error(EBUSY)}, 2, {2ms}, std::nullopt},
      {"no_os_code_permission_denied", {no_code_denied}, 2, {2ms}, std::nullopt},
      {"tenth_try",
       repeat(denied, 9),
       10,
       {2ms, 4ms, 6ms, 8ms, 10ms, 12ms, 14ms, 16ms, 18ms},
       std::nullopt},
      {"gives_up_after_ten",
       repeat(denied, 10),
       10,
       {2ms, 4ms, 6ms, 8ms, 10ms, 12ms, 14ms, 16ms, 18ms},
       denied},
      {"folder_gone_is_final", {os_error(ENOENT)}, 1, {}, os_error(ENOENT)},
      {"cross_device_is_final", {os_error(EXDEV)}, 1, {}, os_error(EXDEV)},
      {"final_after_transient", {denied, os_error(EROFS)}, 2, {2ms}, os_error(EROFS)},
      {"no_os_code_other_is_final", {no_code_other}, 1, {}, no_code_other},
  };
  const fs::path dir = fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / c.name;
    spit(target, "old");
    // Built anew for each row, so attempts and pauses start from zero.
    ScriptedSeams scripted{c.script};
    const auto result = write_atomic_inner(target, "new", FileMode::standard, scripted.seams());
    EXPECT_EQ(scripted.attempts, c.attempts);
    EXPECT_EQ(scripted.pauses, c.pauses);
    // Checked for success and failure alike: giving up must also remove the temporary file.
    EXPECT_FALSE(fs::exists(dir / (std::string(c.name) + ".tmp")));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      // The caller gets the last rename's error unchanged, and the target still has its old
      // contents.
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(slurp(target), "old");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(slurp(target), "new");
    }
  }
}

TEST(WriteAtomic, BackoffGrowsToItsCeiling) {
  EXPECT_EQ(retry_backoff(1), 2ms);
  EXPECT_EQ(retry_backoff(9), 18ms);
  // The ceiling is first met here: 25 times 2 ms is 50 ms, and attempt 40 would give 80 ms but is
  // held at 50.
  EXPECT_EQ(retry_backoff(25), 50ms);
  EXPECT_EQ(retry_backoff(40), 50ms);
}

TEST(WriteAtomic, CreatesAndReplacesLeavingNoTemporaryFile) {
  const fs::path dir = fresh_dir();
  const fs::path target = dir / "info.json";
  ASSERT_TRUE(write_atomic(target, "first").has_value());
  EXPECT_EQ(slurp(target), "first");
  // The explicit length keeps the leading zero byte; as a plain C string this would be empty.
  ASSERT_TRUE(write_atomic(target, std::string("\0x", 2)).has_value());
  EXPECT_EQ(slurp(target), std::string("\0x", 2));
  ASSERT_TRUE(write_atomic(target, "").has_value());
  EXPECT_EQ(slurp(target), "");
  EXPECT_FALSE(fs::exists(dir / "info.json.tmp"));
}

TEST(WriteAtomic, StaleTemporaryFileIsTruncatedAndReused) {
  const fs::path dir = fresh_dir();
  // Longer than the new contents on purpose: without truncation the result would start "abmuch
  // longer".
  spit(dir / "node.key.tmp", "a much longer leftover from an earlier failed write");
  ASSERT_TRUE(write_atomic(dir / "node.key", "ab").has_value());
  EXPECT_EQ(slurp(dir / "node.key"), "ab");
  EXPECT_FALSE(fs::exists(dir / "node.key.tmp"));
}

TEST(WriteAtomic, MissingFolderFailsAtCreateLeavingNothing) {
  const fs::path dir = fresh_dir();
  const auto result = write_atomic(dir / "absent" / "x.json", "data");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoErrorKind::not_found);
  EXPECT_EQ(result.error().os_code, ENOENT);
  // The writer does not make missing folders; that is left to its caller.
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(WriteAtomic, TargetWithoutFileNameIsRefused) {
  const fs::path dir = fresh_dir();
  // Joining an empty name leaves a path that ends in a separator, so there is no name to replace.
  EXPECT_FALSE(write_atomic(dir / "", "data").has_value());
}

mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
  return info.st_mode & 07777;
}

TEST(WriteAtomic, SecretsAreOwnerOnlyEvenOverAStaleTemporaryFile) {
  const fs::path dir = fresh_dir();
  spit(dir / "node.key.tmp", "stale");
  // A mode given at creation has no effect on a file that already exists, so the leftover is made
  // readable by others to prove that the writer tightens it.
  ASSERT_EQ(::chmod((dir / "node.key.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(write_atomic(dir / "node.key", "secret", FileMode::owner_only).has_value());
  EXPECT_EQ(mode_of(dir / "node.key"), 0600u);

  // This test process has one thread, so reading the umask this way is safe.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(write_atomic(dir / "roster.json", "{}").has_value());
  // The standard mode obeys the umask: 022 gives 0644, and 077 gives 0600.
  EXPECT_EQ(mode_of(dir / "roster.json"), 0666u & ~mask);
}

}  // namespace
}  // namespace yav::store
