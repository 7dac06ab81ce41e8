/*
 * Checks how the access list and the list of detached subnets are read and queried. Most tests
 * write a small JSON file into a fresh folder, load it by path and ask the lookup functions about
 * it. In both kinds of file one bad value empties the whole result, which means no access entries
 * in one case and no detached subnets in the other. Two tests also use the default paths under
 * this process's state root.
 */
#include "store/access.hpp"

#include <gtest/gtest.h>

#include "store/attachment.hpp"
#include "store/perch.hpp"
#include "store/tests/test_files.hpp"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using testing::fresh_dir;
using testing::spit;

TEST(Access, Lookup) {
  const fs::path dir = fresh_dir();
  // Covers the accepted shapes: an object with all its fields, one with only the endpoint, a
  // second "main", and a record written as an array.
  spit(dir / "access.json", R"({"entries":[
      {"endpoint":"main","nodes":["aa","bb"],"users":["u"]},
      {"endpoint":"bare"},
      {"endpoint":"main","nodes":["cc"]},
      ["arr",["dd"],[]]]})");
  const AccessStore store = load_access_from(dir / "access.json");
  ASSERT_EQ(store.entries.size(), 4u);
  const AccessEntry* main = access_entry_for(store, "main");
  ASSERT_NE(main, nullptr);
  // The first "main" is returned as it stands: "cc" from the later one is not merged in.
  EXPECT_EQ(*main, (AccessEntry{"main", {"aa", "bb"}, {"u"}}));
  EXPECT_EQ(*access_entry_for(store, "bare"), (AccessEntry{"bare", {}, {}}));
  // An array is read by position, here endpoint, nodes, users.
  EXPECT_EQ(*access_entry_for(store, "arr"), (AccessEntry{"arr", {"dd"}, {}}));
  EXPECT_EQ(access_entry_for(store, "Main"), nullptr);
  EXPECT_EQ(access_entry_for(store, "other"), nullptr);
}

TEST(Access, BadFilesAdmitNothing) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text breaks one rule. The first has a good "main" before the bad entry, and that is lost
  // too. A null `nodes` is refused, although leaving the field out, as "bare" does above, is
  // accepted.
  const Case cases[] = {
      {"entry_without_endpoint",
       R"({"entries":[{"endpoint":"main","nodes":["aa"]},{"nodes":["bb"]}]})"},
      {"number_in_nodes", R"({"entries":[{"endpoint":"main","nodes":["aa",1]}]})"},
      {"null_nodes", R"({"entries":[{"endpoint":"main","nodes":null}]})"},
      {"endpoint_twice", R"({"entries":[{"endpoint":"main","endpoint":"x"}]})"},
      {"not_json", "{"},
  };
  const fs::path dir = fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(dir / c.name, c.text);
    const AccessStore store = load_access_from(dir / c.name);
    EXPECT_TRUE(store.entries.empty());
    EXPECT_EQ(access_entry_for(store, "main"), nullptr);
  }
  EXPECT_TRUE(load_access_from(dir / "absent").entries.empty());
}

TEST(Access, DefaultPath) {
  fs::create_directories(trust_dir());
  spit(access_path(), R"({"entries":[{"endpoint":"e","nodes":["n"]}]})");
  // An EXPECT, not an ASSERT, so that a wrong count still lets the removal below run and the file
  // doesn't linger for other tests.
  EXPECT_EQ(load_access().entries.size(), 1u);
  fs::remove(access_path());
}

TEST(Attachment, DetachedSubnets) {
  const fs::path dir = fresh_dir();
  // The repeated "b" is accepted and collapses, since the names load into a set.
  spit(dir / "attachment.json", R"({"detached":["b","b","a"]})");
  const AttachmentStore store = load_attachment_from(dir / "attachment.json");
  EXPECT_EQ(store.detached, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(is_detached(store, "b"));
  EXPECT_FALSE(is_detached(store, "B"));

  const auto record = [](std::string name) {
    // Only the name matters to the filter; the fields not listed keep their defaults.
    return SubnetRecord{.name = std::move(name), .seed_hex = "", .created = "1"};
  };
  std::vector<SubnetRecord> subnets = {record("x"), record("b"), record("y")};
  // Edits the vector in place: "b" goes, while "x" and "y" keep their order.
  retain_attached_subnets(store, subnets);
  ASSERT_EQ(subnets.size(), 2u);
  EXPECT_EQ(subnets[0].name, "x");
  EXPECT_EQ(subnets[1].name, "y");
}

TEST(Attachment, MissingOrBadFileDetachesNothing) {
  const fs::path dir = fresh_dir();
  // The 2 spoils the whole list, so "a", though well formed, does not count as detached.
  spit(dir / "bad.json", R"({"detached":["a",2]})");
  const auto record = [](std::string name) {
    return SubnetRecord{.name = std::move(name), .seed_hex = "", .created = "1"};
  };
  for (const fs::path& path : {dir / "absent.json", dir / "bad.json"}) {
    SCOPED_TRACE(path.filename().string());
    const AttachmentStore store = load_attachment_from(path);
    EXPECT_FALSE(is_detached(store, "a"));
    std::vector<SubnetRecord> subnets = {record("a"), record("b")};
    retain_attached_subnets(store, subnets);
    EXPECT_EQ(subnets.size(), 2u);
  }
  EXPECT_EQ(attachment_path(), state_root() / "identity" / "attachment.json");
  // Holds only while the state root of this process has no attachment file.
  EXPECT_TRUE(load_attachment().detached.empty());
}

}  // namespace
}  // namespace yav::store
