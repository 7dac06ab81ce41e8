#include "store/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "base/unique_fd.hpp"
#include "store/tests/test_files.hpp"

namespace yav::store {
namespace {

namespace fs = std::filesystem;

// Whether another open of `path` could take the lock right now.
bool lock_is_free(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(FileLock, HeldUntilDroppedAndNeverTruncates) {
  const fs::path dir = testing::fresh_dir();
  const fs::path path = dir / ".info.lock";
  testing::spit(path, "kept");
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().text;
    EXPECT_FALSE(lock_is_free(path));
  }
  EXPECT_TRUE(lock_is_free(path));
  EXPECT_EQ(testing::slurp(path), "kept");
}

TEST(FileLock, CreatesTheFileButNotItsFolder) {
  const fs::path dir = testing::fresh_dir();
  ASSERT_TRUE(FileLock::acquire(dir / ".info.lock").has_value());
  EXPECT_TRUE(fs::exists(dir / ".info.lock"));
  const auto missing = FileLock::acquire(dir / "absent" / ".info.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, base::IoErrorKind::not_found);
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(FileLock, NeverFollowsALinkAndNamesWhatItCouldNotOpen) {
  const fs::path dir = testing::fresh_dir();
  const fs::path target = dir / "elsewhere";
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string error;  // after "open <path>: "
    bool target_there;  // after the attempt, with its text untouched
  };
  const Row rows[] = {
      {"a link to a file that is not there",
       [&](const fs::path& at) { fs::create_symlink(target, at); },
       "Too many levels of symbolic links", false},
      {"a link to a file that is",
       [&](const fs::path& at) {
         testing::spit(target, "kept");
         fs::create_symlink(target, at);
       },
       "Too many levels of symbolic links", true},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, "Is a directory", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(target);
    const fs::path path = dir / (".lock-" + std::to_string(&row - rows));
    row.plant(path);
    const auto lock = FileLock::acquire(path);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().text, "open " + path.string() + ": " + row.error);
    ASSERT_EQ(fs::exists(target), row.target_there);
    if (row.target_there) {
      EXPECT_EQ(testing::slurp(target), "kept");
      EXPECT_TRUE(lock_is_free(target));
    }
  }
}

TEST(FileLock, GivesUpAtItsBoundWhileAnotherHoldsTheLock) {
  const fs::path path = testing::fresh_dir() / ".roster.lock";
  auto held = FileLock::acquire(path);
  ASSERT_TRUE(held.has_value()) << held.error().text;
  const auto refused = FileLock::acquire(path, std::chrono::milliseconds(30));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, base::IoErrorKind::timed_out);
  EXPECT_EQ(refused.error().text, "timed out after 0.03 s waiting for the lock on " +
                                      path.string() + " (another writer holds it)");
}

}  // namespace
}  // namespace yav::store
