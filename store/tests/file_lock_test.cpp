#include "store/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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

// The threads of this process that wait in the kernel for a lock on a caller's behalf.
int lock_waiter_threads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "yav-lock-wait") ++count;
  }
  return count;
}

// Waits, up to ten seconds, for the number of waiter threads to be `count`: a waiter names
// itself once it runs, and leaves once it has handed on or let go of the lock it got.
bool lock_waiters_reach(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lock_waiter_threads() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Whether a thread of this process is blocked in the kernel waiting for the lock on `path`.
bool waiter_blocked_on(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  const std::string wanted = "-> FLOCK ADVISORY WRITE " + std::to_string(::getpid()) + " " + file;
  for (std::string line; std::getline(locks, line);) {
    // "<n>: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", blanks collapsed.
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string collapsed;
    for (std::string word; words >> word;) collapsed += (collapsed.empty() ? "" : " ") + word;
    if (collapsed.starts_with(wanted + " ")) return true;
  }
  return false;
}

// Gives up on the lock that another holds until this process's waiter is blocked for it in the
// kernel with no caller left: a waiter that starts after its caller gave up finds nobody to wait
// for and leaves, so one attempt may not be enough.
bool leave_a_waiter_blocked(const fs::path& path) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto refused = FileLock::acquire(path, std::chrono::milliseconds(5));
    if (refused.has_value() || refused.error().kind != base::IoErrorKind::timed_out) return false;
    if (waiter_blocked_on(path)) return true;
  }
  return false;
}

TEST(FileLock, WaitsThatGaveUpLeaveOneThreadForTheNextWaitToTakeOver) {
  // Waiters of earlier tests leave once their holders have gone.
  ASSERT_TRUE(lock_waiters_reach(0));
  const fs::path path = testing::fresh_dir() / ".roster.lock";
  std::optional<FileLock> held(FileLock::acquire(path).value());
  ASSERT_TRUE(leave_a_waiter_blocked(path));
  for (int i = 0; i < 8; ++i) {
    const auto refused = FileLock::acquire(path, std::chrono::milliseconds(1));
    ASSERT_FALSE(refused.has_value());
    ASSERT_EQ(refused.error().kind, base::IoErrorKind::timed_out);
  }
  // However long the holder keeps the lock, one thread waits for it.
  EXPECT_EQ(lock_waiter_threads(), 1);

  // A wait that stays takes over what that thread gets once the holder lets go.
  std::optional<base::IoResult<FileLock>> taken;
  std::thread taker([&] { taken = FileLock::acquire(path, std::chrono::seconds(10)); });
  held.reset();
  taker.join();
  ASSERT_TRUE(taken->has_value()) << taken->error().text;
  EXPECT_FALSE(lock_is_free(path));
  taken.reset();
  EXPECT_TRUE(lock_is_free(path));
  EXPECT_TRUE(lock_waiters_reach(0));
}

TEST(FileLock, ALockGotAfterItsCallerGaveUpIsLetGoAtOnce) {
  ASSERT_TRUE(lock_waiters_reach(0));
  const fs::path path = testing::fresh_dir() / ".roster.lock";
  std::optional<FileLock> held(FileLock::acquire(path).value());
  ASSERT_TRUE(leave_a_waiter_blocked(path));
  held.reset();
  // The waiter takes the lock nobody waits for any more, lets go of it and leaves.
  ASSERT_TRUE(lock_waiters_reach(0));
  EXPECT_TRUE(lock_is_free(path));
}

}  // namespace
}  // namespace yav::store
