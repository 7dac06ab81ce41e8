#include "store/nodeid.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "store/perch.hpp"
#include "store/tests/test_files.hpp"

namespace yav::store {
namespace {

namespace fs = std::filesystem;

TEST(Epoch, FileContents) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::uint64_t epoch;
  };
  const Case cases[] = {
      {"plain", "42", 42},
      {"spaces_and_line_break", "  42 \n", 42},
      {"largest", "18446744073709551615", 18446744073709551615ull},
      {"too_large", "18446744073709551616", 0},
      {"negative", "-1", 0},
      {"plus_sign", "+1", 0},
      {"fraction", "4.2", 0},
      {"empty", "", 0},
      {"inner_space", "4 2", 0},
      {"hex", "0x10", 0},
      {"leading_zero", "007", 7},
      {"not_utf8", "4\xff", 0},
      {"missing", std::nullopt, 0},
  };
  const fs::path dir = testing::fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    if (c.content) testing::spit(path, *c.content);
    EXPECT_EQ(read_epoch_at(path), (EpochFile{path, c.epoch}));
  }
}

TEST(Epoch, DefaultPathIsTheIdentityFolder) {
  const EpochFile file = read_epoch();
  EXPECT_EQ(file.path, epoch_path());
  EXPECT_EQ(epoch_value(file), 0u);
}

}  // namespace
}  // namespace yav::store
