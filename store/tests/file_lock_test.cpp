#include "store/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>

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

}  // namespace
}  // namespace yav::store
