/*
 * Tests where store files live under the state root and how a session name becomes a folder. The
 * ending of a name decides its kind, and a worker or companion goes into the nested folder of its
 * parent, taken from the caller or else from the name. Names and parents become path parts, so
 * both must be plain folder names, and a refusal comes back as an error value with its text.
 */
#include "store/perch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace yav::store {
namespace {

namespace fs = std::filesystem;

// ctest gives this executable its own YAV_HOME.
fs::path home() { return fs::path(std::getenv("YAV_HOME")); }

TEST(Perch, StoreFilesSitUnderTheStateRoot) {
  // Checked first because home() builds a path from this pointer, which must not be null.
  ASSERT_NE(std::getenv("YAV_HOME"), nullptr);
  EXPECT_EQ(state_root(), home());
  EXPECT_EQ(identity_dir(), home() / "identity");
  EXPECT_EQ(trust_dir(), home() / "identity" / "trust");
  EXPECT_EQ(node_key_path(), home() / "identity" / "node.key");
  EXPECT_EQ(epoch_path(), home() / "identity" / "epoch");
  EXPECT_EQ(roster_path(), home() / "identity" / "roster.json");
  EXPECT_EQ(subnet_path(), home() / "identity" / "subnet.json");
  EXPECT_EQ(access_path(), home() / "identity" / "trust" / "access.json");
  EXPECT_EQ(brevin_dir(), home() / "brevin");
}

// A worker ends in -w and ASCII digits, a companion in -tessik, and both need something before
// that ending. So -w5, a-w1x, A-W3 and a name with an Arabic-Indic digit are all top-level. Just
// the last ending is cut off: main-tessik-w3 is a worker whose parent is main-tessik, not main.
TEST(Perch, SessionNames) {
  struct Case {
    const char* name;
    SessionKind kind;
    std::optional<std::string> parent;
    const char* folder;  // under "brevin" with no parent given
  };
  const auto top = SessionKind::top_level;
  const auto companion = SessionKind::companion;
  const auto worker = SessionKind::worker;
  const Case cases[] = {
      {"build-w12", worker, "build", "brevin/build/nested/build-w12"},
      {"main-tessik", companion, "main", "brevin/main/nested/main-tessik"},
      {"main-tessik-w3", worker, "main-tessik", "brevin/main-tessik/nested/main-tessik-w3"},
      {"x-w3-tessik", companion, "x-w3", "brevin/x-w3/nested/x-w3-tessik"},
      {"a-wb-w3", worker, "a-wb", "brevin/a-wb/nested/a-wb-w3"},
      {"a-w3-w", top, std::nullopt, "brevin/a-w3-w"},
      {"-w5", top, std::nullopt, "brevin/-w5"},
      {"a-w", top, std::nullopt, "brevin/a-w"},
      {"a-w1x", top, std::nullopt, "brevin/a-w1x"},
      {"A-W3", top, std::nullopt, "brevin/A-W3"},
      {"-tessik", top, std::nullopt, "brevin/-tessik"},
      {"x-tessik", companion, "x", "brevin/x/nested/x-tessik"},
      {"main", top, std::nullopt, "brevin/main"},
      {"b-w0", worker, "b", "brevin/b/nested/b-w0"},
      {"\xc3\xa9-w\xd9\xa3", top, std::nullopt, "brevin/\xc3\xa9-w\xd9\xa3"},  // Arabic-Indic 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_kind(c.name), c.kind);
    EXPECT_EQ(is_worker_name(c.name), c.kind == worker);
    EXPECT_EQ(parent_session_name(c.name, c.kind), c.parent);
    // Nesting goes one level deep in the path. The parent of main-tessik-w3 is a companion itself,
    // yet its folder is taken as brevin/main-tessik and not looked up under brevin/main/nested.
    const auto dir = session_dir_in("brevin", c.name);
    ASSERT_TRUE(dir.has_value()) << dir.error().text;
    EXPECT_EQ(*dir, fs::path(c.folder));
  }
}

TEST(Perch, CallerGivenParent) {
  struct Case {
    const char* name;
    const char* parent;
    const char* folder;
  };
  const Case cases[] = {
      {"main", "p", "b/main"},                     // top-level ignores the parent
      {"build-w12", "p", "b/p/nested/build-w12"},  // a worker takes it over the derived one
      {"main-tessik", "q", "b/q/nested/main-tessik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind still comes from the name, and the given parent replaces just the derived one:
    // build-w12 goes under p, where its own name would give build.
    const auto dir = session_dir_in("b", c.name, c.parent);
    ASSERT_TRUE(dir.has_value()) << dir.error().text;
    EXPECT_EQ(*dir, fs::path(c.folder));
  }
}

TEST(Perch, NamesThatWouldLeaveTheSessionFolderAreRefused) {
  struct Case {
    // A std::string, since a const char* would end at the zero byte in one of the names and hide
    // it from the check.
    std::string name;
    // No value means the parent is derived from the name. An empty string is a parent the caller
    // gave, and it is refused.
    std::optional<std::string> parent;
  };
  // Each of these could change the path when joined: .. climbs out, an absolute path replaces the
  // base in std::filesystem, a separator adds levels, and a zero byte cuts the path short in
  // system calls.
  const Case cases[] = {
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../../etc", std::nullopt},
      {"/abs", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"..-tessik", std::nullopt},  // its derived parent is ".."
      {".-w1", std::nullopt},       // its derived parent is "."
      {"x-w1", ".."},               // a caller's parent is checked too
      {"x-w1", "a/b"},
      {"x-w1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " parent " + c.parent.value_or("(none)"));
    const auto dir = session_dir_in("brevin", c.name, c.parent);
    ASSERT_FALSE(dir.has_value()) << dir->string();
    EXPECT_EQ(dir.error().kind, base::IoErrorKind::invalid_data);
  }
  const auto dotted = session_dir("../x");
  ASSERT_FALSE(dotted.has_value());
  EXPECT_EQ(dotted.error().text, "session name is not a plain folder name: \"../x\"");
  // The name itself is fine here, so the message must blame the parent. The newline is shown
  // escaped, which keeps the message on one line.
  const auto control = session_dir_in("b", "x-w1", "a/\nb");
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().text, "parent session name is not a plain folder name: \"a/\\nb\"");
  // A dot inside a name is an ordinary character.
  EXPECT_EQ(session_dir_in("brevin", "..a").value(), fs::path("brevin/..a"));
  // Without a base folder argument, the base is brevin under the state root.
  EXPECT_EQ(session_dir("main").value(), home() / "brevin" / "main");
}

TEST(Perch, DirectionWords) {
  // The flag is true for the receiving direction.
  EXPECT_EQ(direction_name(false), "send");
  EXPECT_EQ(direction_name(true), "recv");
}

}  // namespace
}  // namespace yav::store
