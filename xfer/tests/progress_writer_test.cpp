/*
 * Drives ProgressWriter and ProgressFile against a real folder and reads back what landed. A
 * ProgressFile is tied to one writer, one folder and one direction flag, and post() takes a record
 * plus a flag that says whether it is settled. A settled record must be readable once post()
 * returns, while an active one may wait for the writer's interval or for the end of its
 * ProgressFile. The tests steer this with the interval: zero or a millisecond lets active records
 * through, an hour holds them back. Each writer is declared before its files and so outlives them.
 */
#include "xfer/progress_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "xfer/tests/test_files.hpp"

namespace yav::xfer {
namespace {

namespace fs = std::filesystem;

store::XferProgress record(std::uint64_t done, std::string state) {
  return store::XferProgress{"x1", "notes/plan.md", done, 1000, std::move(state)};
}

class ProgressWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("yav-progress-writer");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The flag `true` picks the receiving side's record, so this sees what files built with `true`
  // wrote and not those built with `false`.
  std::optional<store::XferProgress> on_disk() const {
    return store::read_xfer_progress(dir_, "x1", true);
  }

  fs::path dir_;
};

// No active record waits long enough for its turn under this interval, so what lands comes from
// the settled posts and the files' last writes alone.
constexpr std::chrono::hours kNever{1};

TEST_F(ProgressWriterTest, ASettledRecordIsInTheFileWhenPostReturns) {
  for (const auto interval :
       {std::chrono::steady_clock::duration(0), std::chrono::steady_clock::duration(kNever)}) {
    for (const std::string state : {"done", "error"}) {
      SCOPED_TRACE(state + " after " + std::to_string(interval.count()));
      ProgressWriter writer(interval);
      ProgressFile file(writer, dir_, true);
      // Fifty active records, 0 to 490, go first; one of them left in the file in place of the
      // settled 500 fails the comparison.
      for (std::uint64_t done = 0; done < 500; done += 10) file.post(record(done, "active"), false);
      file.post(record(500, state), true);
      EXPECT_EQ(on_disk(), record(500, state));
    }
  }
}

TEST_F(ProgressWriterTest, TheLastRecordIsInTheFileOnceTheFileIsGone) {
  for (const auto interval :
       {std::chrono::steady_clock::duration(0), std::chrono::steady_clock::duration(kNever)}) {
    SCOPED_TRACE(interval.count());
    ProgressWriter writer(interval);
    {
      // Leaving this scope destroys the file object while the writer lives on; under the hour-long
      // interval that is what brings record 2000 to disk.
      ProgressFile file(writer, dir_, true);
      for (std::uint64_t done = 1; done <= 2000; ++done) file.post(record(done, "active"), false);
    }
    EXPECT_EQ(on_disk(), record(2000, "active"));
  }
}

TEST_F(ProgressWriterTest, FilesOfOneWriterKeepTheirOwnRecords) {
  ProgressWriter writer(kNever);
  {
    ProgressFile sending(writer, dir_, false);
    ProgressFile receiving(writer, dir_, true);
    for (std::uint64_t done = 1; done <= 100; ++done) {
      sending.post(record(done, "active"), false);
      // Both files share the folder and the id, so the doubled count tells them apart: 200 here
      // against 100 on the sending side.
      receiving.post(record(done * 2, "active"), false);
    }
    sending.post(record(100, "done"), true);
  }
  EXPECT_EQ(store::read_xfer_progress(dir_, "x1", false), record(100, "done"));
  EXPECT_EQ(on_disk(), record(200, "active"));
}

// The thread sleeps until a file's turn or until a post wakes it; either way an active record
// gets into the file while its transfer is still going on.
TEST_F(ProgressWriterTest, ActiveRecordsReachTheFileWhileTheTransferGoesOn) {
  ProgressWriter writer(std::chrono::milliseconds(1));
  ProgressFile file(writer, dir_, true);
  const auto lands = [&](std::uint64_t done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (on_disk() != record(done, "active")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  file.post(record(10, "active"), false);
  // Record 20 may replace 10 before 10 is written, so the test waits for the newer one alone.
  file.post(record(20, "active"), false);
  EXPECT_TRUE(lands(20));
  file.post(record(30, "active"), false);  // the thread was waiting for any post
  EXPECT_TRUE(lands(30));
}

TEST_F(ProgressWriterTest, AFolderRemovedDuringTheTransferIsMadeAgain) {
  ProgressWriter writer(kNever);
  ProgressFile file(writer, dir_ / "progress", true);
  file.post(record(1, "done"), true);
  fs::remove_all(dir_ / "progress");
  file.post(record(2, "done"), true);
  EXPECT_EQ(store::read_xfer_progress(dir_ / "progress", "x1", true), record(2, "done"));
}

TEST_F(ProgressWriterTest, AFileGivenNothingWritesNothing) {
  ProgressWriter writer;
  { ProgressFile file(writer, dir_ / "never", true); }
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(ProgressWriterTest, AFolderThatCannotBeMadeNeitherFailsNorHoldsThePoster) {
  // A plain file stands where a parent folder is needed, so `sub` cannot be created below it.
  test::write_file(dir_ / "file", {1});
  ProgressWriter writer;
  ProgressFile file(writer, dir_ / "file" / "sub", true);
  file.post(record(1, "active"), false);
  file.post(record(2, "done"), true);
  EXPECT_FALSE(fs::exists(dir_ / "file" / "sub"));
}

}  // namespace
}  // namespace yav::xfer
