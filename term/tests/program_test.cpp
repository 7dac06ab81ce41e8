/*
 * Checks how a program name becomes the path that is run. The text steps, taking a name apart,
 * splitting PATH and walking the candidates, run on tables with a file test supplied by each test,
 * so they touch no disk. The real file test then runs on files in a temporary directory, and the
 * last test resolves names under the process's own PATH and working directory.
 */
#include "term/program.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace yav::term {
namespace {

TEST(ProgramText, FileNameAndParent) {
  struct Case {
    const char* text;
    const char* name;
    // No parent and an empty parent differ: "sh" has no slash and gives none, while "/sh" has one
    // with nothing before it and gives "".
    std::optional<std::string_view> parent;
  };
  const Case cases[] = {
      {"/usr/bin/sh", "sh", "/usr/bin"},
      {"sh", "sh", std::nullopt},
      {"/sh", "sh", ""},
      {"bin/tool", "tool", "bin"},
      {"a/b/", "", "a/b"},
      {"dir\\tool", "dir\\tool", std::nullopt},  // a backslash is part of a name here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(program_file_name(c.text), c.name);
    EXPECT_EQ(program_parent(c.text), c.parent);
  }
}

TEST(SplitSearchPath, SplitsOnColonsAndSkipsEmptyEntries) {
  struct Case {
    // Unset and empty PATH both give no directories. Empty entries are dropped, not read as the
    // current directory: "::/a::/b:" gives just /a and /b.
    std::optional<std::string_view> path;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {":", {}},
      {"/a", {"/a"}},
      {"/a:/b", {"/a", "/b"}},
      {"::/a::/b:", {"/a", "/b"}},
      {"rel:/abs", {"rel", "/abs"}},
      {"/with space:/x;y", {"/with space", "/x;y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? std::string(*c.path) : "unset");
    EXPECT_EQ(split_search_path(c.path), c.dirs);
  }
}

TEST(SearchProgram, ExplicitPathsAreTestedAloneAndBareNamesSearchPathInOrder) {
  // "/b/" checks the join: its own slash is used, so the candidate is "/b/tool" and not
  // "/b//tool". "rel" stays relative in the result.
  const std::vector<std::string> dirs = {"/a", "/b/", "rel"};
  struct Case {
    const char* name;
    const char* program;
    std::set<std::string> files;  // what passes the file test
    std::optional<std::string> found;
  };
  // In the empty-text case "/a/" passes the file test, and it is what joining "/a" with an empty
  // name would give. Finding nothing therefore shows that the empty name itself is refused.
  const Case cases[] = {
      {"found in a later directory", "tool", {"/b/tool"}, "/b/tool"},
      {"the first directory wins", "tool", {"/a/tool", "/b/tool"}, "/a/tool"},
      {"relative PATH entry", "tool", {"rel/tool"}, "rel/tool"},
      {"found nowhere", "tool", {"/c/tool"}, std::nullopt},
      {"dots do not stop the search", "python3.11", {"/b/python3.11"}, "/b/python3.11"},
      {"a trailing dot is part of the name", "tool.", {"/a/tool."}, "/a/tool."},
      {"a leading dot is part of the name", ".profile", {"/b/.profile"}, "/b/.profile"},
      {"no extension is added", "build", {"/a/build.cmd", "/a/build.sh"}, std::nullopt},
      {"an absolute path is itself", "/work/run.d/tool", {"/work/run.d/tool"}, "/work/run.d/tool"},
      {"an absolute path is never searched", "/work/run.d/tool", {"/a/tool"}, std::nullopt},
      {"a relative directory part is a path", "bin/tool", {"bin/tool", "/a/tool"}, "bin/tool"},
      {"dot slash is a path", "./tool", {"/a/tool"}, std::nullopt},
      {"a backslash is no separator", "dir\\tool", {"/b/dir\\tool"}, "/b/dir\\tool"},
      {"empty text", "", {"/a/"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto test = [&](const std::string& path) { return c.files.contains(path); };
    EXPECT_EQ(search_program(c.program, dirs, test), c.found);
  }
}

TEST(SearchProgram, TestsCandidatesInPathOrderAndStopsAtTheFirst) {
  std::vector<std::string> tested;
  auto test = [&](const std::string& path) {
    tested.push_back(path);
    return path == "/b/tool";
  };
  EXPECT_EQ(search_program("tool", {"/a", "/b", "/c"}, test), "/b/tool");
  // "/c/tool" is absent because the walk ended at the hit on "/b/tool".
  EXPECT_EQ(tested, (std::vector<std::string>{"/a/tool", "/b/tool"}));
}

class RealFiles : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but TearDown still runs, then with `dir_` empty.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "yav-prog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, mode_t mode) {
    const auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. chmod then sets the exact bits, whatever the umask.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(RealFiles, OnlyRegularFilesWithAnExecuteBitArePrograms) {
  const auto exec = file("exec", 0755);
  // 0610 gives the owner read and write and only the group execute: one execute bit is enough,
  // even if the owner has none.
  const auto group_only = file("group-only", 0610);
  const auto plain = file("plain", 0644);
  const auto link = (dir_ / "link").string();
  std::filesystem::create_symlink(exec, link);
  // Mode 0755 gives the directory execute bits, so only the check for a regular file can turn it
  // down.
  const auto sub = (dir_ / "sub").string();
  std::filesystem::create_directory(sub);
  ::chmod(sub.c_str(), 0755);

  struct Case {
    std::string path;
    bool program;
  };
  const Case cases[] = {{exec, true}, {group_only, true}, {plain, false},
                        {link, true}, {sub, false},       {(dir_ / "missing").string(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_executable_file(c.path), c.program);
  }
}

TEST(ResolveProgram, ResultsAreAbsoluteAndBareNamesNeedPath) {
  const auto sh = resolve_program("sh");  // the test's PATH holds a shell
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->starts_with("/")) << *sh;
  EXPECT_TRUE(sh->ends_with("/sh")) << *sh;

  const auto cwd = std::filesystem::current_path().string();
  // The working directory is put in front without tidying: under /w the result is
  // "/w/./yav-missing". A name with a slash comes back even when no such file exists, unlike the
  // bare name below.
  EXPECT_EQ(resolve_program("./yav-missing"), cwd + "/./yav-missing");  // left to exec to refuse
  EXPECT_EQ(resolve_program("/bin/sh"), "/bin/sh");
  EXPECT_EQ(resolve_program("yav-no-such-program"), std::nullopt);
}

}  // namespace
}  // namespace yav::term
