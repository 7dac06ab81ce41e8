/*
 * Tests the address book that maps a string key to an arbitrary JSON address, first in memory and
 * then through its file. Recording an address adds it to what the file already holds and replaces
 * the file when the value differs from the stored one, so the tests look at the exact bytes, the
 * inode and the reloaded store. Text that can't be read counts as an empty book, and its bytes are
 * kept beside the new file. The last test races recorders in threads and processes on one path.
 */
#include "store/peeraddrs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "store/perch.hpp"
#include "store/tests/four_writers.hpp"
#include "store/tests/test_files.hpp"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::fresh_dir;
using testing::slurp;
using testing::spit;

// Member order in an object does not count, at the top or nested, while array order and length do.
// Number kinds stay apart, so 1 differs from 1.0. The pair -1 and 18446744073709551615 has the
// same 64 bits in signed and unsigned form and must still compare unequal.
TEST(PeerAddrs, ValueEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"x":1,"y":[1,2]})", R"({"y":[1,2],"x":1})", true},
      {R"({"x":{"p":1,"q":2}})", R"({"x":{"q":2,"p":1}})", true},
      {R"([1,2])", R"([2,1])", false},
      {R"([1,2])", R"([1,2,3])", false},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"1", "1", true},
      {"-1", "-1", true},
      {"-1", "18446744073709551615", false},
      {"0", "-0", true},
      {"0.5", "0.25", false},
      {"null", "null", true},
      {"null", "false", false},
      {R"("1")", "1", false},
      {R"({"x":1})", R"({"x":1,"y":1})", false},
      {R"({"x":1})", R"({"y":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Json a = Json::parse(c.a), b = Json::parse(c.b);
    EXPECT_EQ(json_values_equal(a, b), c.equal);
    // Asked both ways round, because a comparison that walked just the left object's members would
    // accept {"x":1} against {"x":1,"y":1}.
    EXPECT_EQ(json_values_equal(b, a), c.equal);
  }
}

TEST(PeerAddrs, RecordWritesSortedPrettyFile) {
  const fs::path dir = fresh_dir();
  const fs::path path = dir / "identity" / "peer-addrs.json";
  // The keys go in as bb, then aa, and come out sorted. Inside an address the given order stays,
  // so node_id is still written before d. The test never makes the identity folder, so recording
  // has to.
  ASSERT_TRUE(record_peer_addr(path, "bb", Json::parse(R"({"node_id":"bb","d":["1.2.3.4:5"]})")));
  ASSERT_TRUE(record_peer_addr(path, "aa", Json::parse(R"({"node_id":"aa","e":{}})")));
  EXPECT_EQ(slurp(path), R"({
  "addrs": {
    "aa": {
      "node_id": "aa",
      "e": {}
    },
    "bb": {
      "node_id": "bb",
      "d": [
        "1.2.3.4:5"
      ]
    }
  }
})");
  struct stat info;
  ASSERT_EQ(::stat((dir / "identity").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(PeerAddrs, EmptyStoreFile) {
  const fs::path dir = fresh_dir();
  ASSERT_TRUE(save_peer_addrs(PeerAddrStore{}, dir / "p.json"));
  EXPECT_EQ(slurp(dir / "p.json"), "{\n  \"addrs\": {}\n}");
}

ino_t inode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_ino;
}

TEST(PeerAddrs, RewritesOnlyOnChange) {
  const fs::path dir = fresh_dir();
  const fs::path path = dir / "peer-addrs.json";
  ASSERT_TRUE(record_peer_addr(path, "k", Json::parse(R"({"a":1,"b":[1,{"c":2,"d":3}]})")));
  const std::string first = slurp(path);
  // Every write replaces the file by a rename, so an unchanged inode means no write.
  const ino_t before = inode_of(path);
  // The same value with its members swapped at both levels. The file keeps the first spelling,
  // which shows that values are compared and not text.
  ASSERT_TRUE(record_peer_addr(path, "k", Json::parse(R"({"b":[1,{"d":3,"c":2}],"a":1})")));
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(slurp(path), first);

  // Going from 1 to 1.0 is a change of value, so this call must write. The old file exists until
  // the rename, so the new one can't have its inode number.
  ASSERT_TRUE(record_peer_addr(path, "k", Json::parse(R"({"a":1.0,"b":[1,{"c":2,"d":3}]})")));
  EXPECT_NE(inode_of(path), before);
  EXPECT_EQ(load_peer_addrs(path).addrs.at("k")["a"], Json(1.0));
  EXPECT_TRUE(load_peer_addrs(path).addrs.at("k")["a"].is_number_float());
}

TEST(PeerAddrs, SetReportsChange) {
  PeerAddrStore store;
  EXPECT_TRUE(set_peer_addr(store, "k", Json(1)));
  EXPECT_FALSE(set_peer_addr(store, "k", Json(1)));
  EXPECT_TRUE(set_peer_addr(store, "k", Json(2)));
  // A null address is a stored value, not a missing one: the first set reports a change and the
  // second does not.
  EXPECT_TRUE(set_peer_addr(store, "j", Json(nullptr)));
  EXPECT_FALSE(set_peer_addr(store, "j", Json(nullptr)));
  EXPECT_EQ(store.addrs.size(), 2u);
  EXPECT_EQ(store.addrs.at("k"), Json(2));
}

TEST(PeerAddrs, Reading) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t keys;
  };
  // A key repeated inside addrs keeps its later value, but addrs itself given twice makes the
  // whole text unreadable. Loading reports no error, so a count of 0 is the visible sign of a
  // refusal.
  const Case cases[] = {
      {"repeated_key_keeps_later", R"({"addrs":{"k":1,"k":2}})", 1},
      {"null_value_kept", R"({"addrs":{"k":null}})", 1},
      {"unknown_key", R"({"addrs":{"k":1},"v":2})", 1},
      {"addrs_twice", R"({"addrs":{"k":1},"addrs":{}})", 0},
      {"addrs_not_a_map", R"({"addrs":[1]})", 0},
      {"null_addrs", R"({"addrs":null})", 0},
      {"bom", "\xef\xbb\xbf{\"addrs\":{\"k\":1}}", 0},
  };
  const fs::path dir = fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(dir / c.name, c.text);
    EXPECT_EQ(load_peer_addrs(dir / c.name).addrs.size(), c.keys);
  }
  EXPECT_EQ(load_peer_addrs(dir / "repeated_key_keeps_later").addrs.at("k"), Json(2));
  EXPECT_EQ(load_peer_addrs(dir / "null_value_kept").addrs.at("k"), Json(nullptr));
}

TEST(PeerAddrs, UnreadableFileIsKeptAside) {
  const fs::path dir = fresh_dir();
  // Recording starts from an empty book here, so the new file holds j alone. The old text, with k
  // in it, survives byte for byte in the .corrupt file.
  spit(dir / "peer-addrs.json", R"({"addrs":{"k":1},"addrs":{}})");
  ASSERT_TRUE(record_peer_addr(dir / "peer-addrs.json", "j", Json(1)));
  EXPECT_EQ(slurp(dir / "peer-addrs.json.corrupt"), R"({"addrs":{"k":1},"addrs":{}})");
  EXPECT_EQ(load_peer_addrs(dir / "peer-addrs.json").addrs.size(), 1u);
}

TEST(PeerAddrs, DefaultPath) {
  EXPECT_EQ(peer_addrs_path(), state_root() / "identity" / "peer-addrs.json");
}

TEST(PeerAddrs, ConcurrentRecordersTearNothingAndLoseNoAddress) {
  // A join and a responder record addresses at once, in threads of one node or in two nodes that
  // share a state root: two threads here and two processes, each recording keys of its own.
  const fs::path dir = fresh_dir();
  const fs::path path = dir / "peer-addrs.json";
  constexpr int kEach = 150;
  // The first argument names the store_probe command that the processes run, which records the
  // same Json(i) under its own prefix. The macro is needed because a fatal failure inside a helper
  // returns from that helper alone.
  ASSERT_NO_FATAL_FAILURE(testing::race_four_writers(
      "peer-addr-add", path, kEach,
      [&](const std::string& key, int i) { EXPECT_TRUE(record_peer_addr(path, key, Json(i))); }));
  // A recorder that met half-written bytes would have moved them aside under this name.
  EXPECT_FALSE(fs::exists(dir / "peer-addrs.json.corrupt"));
  const PeerAddrStore saved = load_peer_addrs(path);
  for (const auto& prefix : testing::kWriterPrefixes) {
    for (int i = 0; i < kEach; ++i) {
      const auto found = saved.addrs.find(prefix + std::to_string(i));
      // If two recorders loaded the same book and saved in turn, the later save would drop the
      // other's key, which shows here as a missing entry.
      ASSERT_NE(found, saved.addrs.end()) << prefix << i;
      EXPECT_EQ(found->second, Json(i));
    }
  }
}

}  // namespace
}  // namespace yav::store
