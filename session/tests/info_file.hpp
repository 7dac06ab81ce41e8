#pragma once

// A session folder with an info.json for tests that watch what the broker writes into it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "store/perch.hpp"

namespace yav::session::testing {

inline constexpr const char* kFiveKeys =
    R"({"id":"x","started":"t","pid":1,"session_id":"s","state":"running"})";

// Creates the info.json of `endpoint` with only the five required keys; gives its folder.
inline std::filesystem::path make_info_file(const std::string& endpoint) {
  auto folder = store::session_dir(endpoint);
  EXPECT_TRUE(folder);
  std::filesystem::create_directories(*folder);
  std::ofstream(*folder / "info.json", std::ios::binary) << kFiveKeys;
  return *folder;
}

inline std::string read_info_text(const std::filesystem::path& folder) {
  std::ifstream in(folder / "info.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace yav::session::testing
