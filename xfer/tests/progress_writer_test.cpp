#include "xfer/progress_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "xfer/tests/test_files.hpp"

namespace yav::daemon {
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

  std::optional<store::XferProgress> on_disk() const {
    return store::read_xfer_progress(dir_, "x1", true);
  }

  fs::path dir_;
};

TEST_F(ProgressWriterTest, ASettledRecordIsInTheFileWhenPostReturns) {
  for (const std::string state : {"done", "error"}) {
    SCOPED_TRACE(state);
    ProgressWriter writer(dir_, true);
    for (std::uint64_t done = 0; done < 500; done += 10) writer.post(record(done, "active"), false);
    writer.post(record(500, state), true);
    EXPECT_EQ(on_disk(), record(500, state));
  }
}

TEST_F(ProgressWriterTest, TheLastRecordIsInTheFileOnceTheWriterIsGone) {
  {
    ProgressWriter writer(dir_, true);
    for (std::uint64_t done = 1; done <= 2000; ++done) writer.post(record(done, "active"), false);
  }
  EXPECT_EQ(on_disk(), record(2000, "active"));
}

TEST_F(ProgressWriterTest, AWriterGivenNothingWritesNothing) {
  { ProgressWriter writer(dir_ / "never", true); }
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(ProgressWriterTest, AFolderThatCannotBeMadeNeitherFailsNorHoldsThePoster) {
  test::write_file(dir_ / "file", {1});
  ProgressWriter writer(dir_ / "file" / "sub", true);
  writer.post(record(1, "active"), false);
  writer.post(record(2, "done"), true);
  EXPECT_FALSE(fs::exists(dir_ / "file" / "sub"));
}

}  // namespace
}  // namespace yav::daemon
