/*
 * Tests the roster of members and tombstones, both as an in-memory store and as a JSON file. A
 * subnet and a public key together identify a member or a tombstone, so the same key may appear
 * once in each subnet. Changes are made on a loaded store and then saved whole, or through
 * update_roster_at, which does both around a callback. Reading is all or nothing: one bad record
 * yields an empty store, and the next save keeps the unreadable file aside.
 */
#include "store/roster.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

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

// Label and machine id are built from the public key, so p1 gives label-p1 and m-p1, and a mix-up
// between entries shows in a comparison. The defaults let a test name just the fields it is about.
RosterEntry entry(std::string subnet, std::string pubkey, std::uint64_t lease_epoch,
                  std::string last_seen = "100", std::optional<Json> address = std::nullopt) {
  return RosterEntry{pubkey,    subnet,     "label-" + pubkey, "m-" + pubkey, std::move(address),
                     last_seen, lease_epoch};
}

TEST(Roster, MissingFileIsEmptyAndSavesAsFourLines) {
  const fs::path dir = fresh_dir();
  // Loading returns a store and not a result, so a missing file looks the same to the caller as an
  // empty roster.
  const RosterStore store = load_roster_from(dir / "roster.json");
  EXPECT_EQ(store, RosterStore{});
  ASSERT_TRUE(save_roster_to(store, dir / "roster.json").has_value());
  EXPECT_EQ(slurp(dir / "roster.json"), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
}

TEST(Roster, ExactFileAndRoundTrip) {
  const fs::path dir = fresh_dir();
  RosterStore store;
  // The address is free-form JSON to the roster. The null relay_url inside it must survive the
  // round trip, unlike a null in place of the whole address, which reads as no address.
  const Json address =
      Json::parse(R"({"node_id":"ab","relay_url":null,"direct_addresses":["127.0.0.1:4"]})");
  store.members.push_back(entry("home", "p1", 3, "1700000000", address));
  // This member has no address, so its record in the file has no address key at all, while its
  // lease epoch of 0 is still written.
  store.members.push_back(entry("home", "p2", 0));
  store.tombstones.push_back(Tombstone{"p3", "home", "1700000001"});
  ASSERT_TRUE(save_roster_to(store, dir / "roster.json").has_value());
  EXPECT_EQ(slurp(dir / "roster.json"), R"({
  "members": [
    {
      "pubkey_hex": "p1",
      "subnet": "home",
      "label": "label-p1",
      "machine_id": "m-p1",
      "address": {
        "node_id": "ab",
        "relay_url": null,
        "direct_addresses": [
          "127.0.0.1:4"
        ]
      },
      "last_seen": "1700000000",
      "lease_epoch": 3
    },
    {
      "pubkey_hex": "p2",
      "subnet": "home",
      "label": "label-p2",
      "machine_id": "m-p2",
      "last_seen": "100",
      "lease_epoch": 0
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "p3",
      "subnet": "home",
      "stamp": "1700000001"
    }
  ]
})");
  const RosterStore loaded = load_roster_from(dir / "roster.json");
  EXPECT_EQ(loaded, store);
  // The address keeps the member order it was given in.
  EXPECT_EQ(loaded.members[0].address->begin().key(), "node_id");
}

// A member is replaced only by an entry for the same subnet and key with a strictly larger lease
// epoch. On a tie the stored entry stays, so repeating an update changes nothing.
TEST(Roster, UpsertByLeaseEpoch) {
  struct Case {
    const char* name;
    std::uint64_t stored_epoch;
    std::string subnet;  // of the new entry; the stored one is in "home"
    std::uint64_t new_epoch;
    UpsertOutcome outcome;
    // When a new pair is added, this still looks at the stored entry, which must be left as it
    // was.
    std::string last_seen_after;  // of the first "home" member
  };
  // The cases with UINT64_MAX need an unsigned comparison: read as a signed number it would be -1
  // and lose to 1. Nothing is larger, so an entry with that epoch can't be replaced by an upsert.
  const Case cases[] = {
      {"new_pair_is_added", 5, "work", 1, UpsertOutcome::Added, "old"},
      {"larger_epoch_updates", 5, "home", 6, UpsertOutcome::Updated, "new"},
      {"equal_epoch_keeps", 5, "home", 5, UpsertOutcome::Unchanged, "old"},
      {"smaller_epoch_keeps", 5, "home", 4, UpsertOutcome::Unchanged, "old"},
      {"largest_u64_beats_smaller", 1, "home", UINT64_MAX, UpsertOutcome::Updated, "new"},
      {"nothing_beats_largest_u64", UINT64_MAX, "home", UINT64_MAX, UpsertOutcome::Unchanged,
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RosterStore store;
    store.members.push_back(entry("home", "p", c.stored_epoch, "old", Json{{"a", 1}}));
    EXPECT_EQ(upsert_member(store, entry(c.subnet, "p", c.new_epoch, "new")), c.outcome);
    EXPECT_EQ(store.members.front().last_seen, c.last_seen_after);
    EXPECT_EQ(store.members.size(), c.outcome == UpsertOutcome::Added ? 2u : 1u);
    // An update replaces every field: the new entry had no address.
    EXPECT_EQ(store.members.front().address.has_value(), c.last_seen_after == "old");
  }
}

TEST(Roster, UpsertKeepsPositionAndIgnoresTombstones) {
  RosterStore store;
  // Three members, so that updating the middle one shows it stays at index 1 instead of moving to
  // the end.
  store.members = {entry("home", "a", 1), entry("home", "b", 1), entry("home", "c", 1)};
  add_tombstone(store, "home", "d", "9");
  EXPECT_EQ(upsert_member(store, entry("home", "b", 2, "new")), UpsertOutcome::Updated);
  EXPECT_EQ(store.members[1].pubkey_hex, "b");
  EXPECT_EQ(store.members[1].last_seen, "new");
  // The tombstone for d neither blocks the upsert nor goes away through it. A caller that wants a
  // removal to hold must ask is_tombstoned before adding.
  EXPECT_EQ(upsert_member(store, entry("home", "d", 1)), UpsertOutcome::Added);
  EXPECT_EQ(store.members.back().pubkey_hex, "d");
  EXPECT_TRUE(is_tombstoned(store, "home", "d"));
}

TEST(Roster, SetMemberReplacesWhateverTheEpoch) {
  RosterStore store;
  store.members = {entry("home", "a", 9, "old", Json(1))};
  // Unlike an upsert, this ignores the lease epoch: the stored 9 gives way to 1. It also replaces
  // the whole entry, so passing no address drops the stored one.
  set_member(store, "home", "a", "L", "M", std::nullopt, "new", 1);
  ASSERT_EQ(store.members.size(), 1u);
  EXPECT_EQ(store.members[0], (RosterEntry{"a", "home", "L", "M", std::nullopt, "new", 1}));
  // The same key in another subnet is another member, so this adds a second entry and leaves the
  // first alone.
  set_member(store, "work", "a", "L", "M", Json("addr"), "new", 1);
  ASSERT_EQ(store.members.size(), 2u);
  EXPECT_EQ(store.members[1].address, Json("addr"));
}

TEST(Roster, SubnetPartsAndTombstones) {
  RosterStore store;
  store.members = {entry("home", "a", 1), entry("work", "a", 1), entry("home", "b", 1)};
  add_tombstone(store, "home", "b", "10");
  // A second tombstone for the same pair is dropped and the first stamp stays, so three calls
  // leave two tombstones and b keeps 10, not 20.
  add_tombstone(store, "home", "b", "20");
  add_tombstone(store, "work", "z", "30");
  ASSERT_EQ(store.tombstones.size(), 2u);
  EXPECT_EQ(store.tombstones[0].stamp, "10");

  // The part for one subnet is a store of its own with members in their original order. The subnet
  // name must match exactly, so Home finds nothing.
  const RosterStore home = roster_for_subnet(store, "home");
  ASSERT_EQ(home.members.size(), 2u);
  EXPECT_EQ(home.members[0].pubkey_hex, "a");
  EXPECT_EQ(home.members[1].pubkey_hex, "b");
  EXPECT_EQ(home.tombstones, (std::vector<Tombstone>{{"b", "home", "10"}}));
  EXPECT_TRUE(roster_for_subnet(store, "Home").members.empty());

  // Key b has a tombstone in home alone. Asking about it in work must find nothing, and clearing
  // it there returns false because nothing was removed.
  EXPECT_FALSE(is_tombstoned(store, "work", "b"));
  EXPECT_FALSE(clear_tombstone(store, "work", "b"));
  EXPECT_TRUE(clear_tombstone(store, "home", "b"));
  EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"z", "work", "30"}}));
  // Neither taking a subnet's part nor clearing a tombstone touches the members of the store.
  EXPECT_EQ(store.members.size(), 3u);
}

TEST(Roster, ClearTombstoneRemovesEveryCopyFromAFile) {
  const fs::path dir = fresh_dir();
  // A file may hold two tombstones for one pair, which add_tombstone would not produce, and
  // loading keeps both. The text has no members key either, and that is read as an empty list.
  spit(dir / "roster.json", R"({"tombstones":[
      {"pubkey_hex":"a","subnet":"s","stamp":"1"},
      {"pubkey_hex":"b","subnet":"s","stamp":"2"},
      {"pubkey_hex":"a","subnet":"s","stamp":"3"}]})");
  RosterStore store = load_roster_from(dir / "roster.json");
  ASSERT_EQ(store.tombstones.size(), 3u);
  // Clearing must remove both copies of a. If it stopped at the first, the member would still
  // count as tombstoned.
  EXPECT_TRUE(clear_tombstone(store, "s", "a"));
  EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"b", "s", "2"}}));
}

TEST(Roster, LenientReading) {
  const std::string good_member =
      R"({"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":2})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t members;  // 0 with every bad case: one bad record empties the store
  };
  // Unknown keys, a null address and surrounding whitespace are accepted, and so is a record given
  // as an array with its values in declared order, where null holds the place of the address. A
  // lease epoch has to be a non-negative integer, so -1, 1.5 and "2" are refused. Bad bytes, a
  // byte order mark, text after the end and a repeated declared key also refuse the file.
  const Case cases[] = {
      {"good", R"({"members":[)" + good_member + "]}", 1},
      {"unknown_keys_ignored",
       R"({"extra":[1,{"x":2}],"members":[{"zz":true,"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":2}]})",
       1},
      {"null_address_is_absent",
       R"({"members":[{"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","address":null,"last_seen":"1","lease_epoch":2}]})",
       1},
      {"array_form", R"({"members":[["p","s","l","m",null,"1",2]]})", 1},
      {"whitespace_around", " \n" + std::string(R"({"members":[)") + good_member + "]}\n ", 1},
      {"missing_machine_id",
       R"({"members":[)" + good_member +
           R"(,{"pubkey_hex":"q","subnet":"s","label":"l","last_seen":"1","lease_epoch":2}]})",
       0},
      {"negative_epoch",
       R"({"members":[{"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":-1}]})",
       0},
      {"fractional_epoch",
       R"({"members":[{"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":1.5}]})",
       0},
      {"quoted_epoch",
       R"({"members":[{"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":"2"}]})",
       0},
      {"declared_key_twice",
       R"({"members":[{"pubkey_hex":"p","pubkey_hex":"q","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":2}]})",
       0},
      {"members_twice", R"({"members":[],"members":[)" + good_member + "]}", 0},
      {"byte_order_mark", "\xef\xbb\xbf" + std::string(R"({"members":[)") + good_member + "]}", 0},
      {"trailing_text", R"({"members":[)" + good_member + "]} x", 0},
      {"not_utf8",
       R"({"members":[{"pubkey_hex":"p)" + std::string("\xff") +
           R"(","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":2}]})",
       0},
      {"not_an_object", "7", 0},
      {"empty_file", "", 0},
  };
  const fs::path dir = fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(dir / c.name, c.text);
    const RosterStore store = load_roster_from(dir / c.name);
    // Loading gives no error to look at, so the member count is what tells a refused file from a
    // good one.
    EXPECT_EQ(store.members.size(), c.members);
    if (c.members == 1) {
      EXPECT_EQ(store.members[0], (RosterEntry{"p", "s", "l", "m", std::nullopt, "1", 2}));
    }
  }
}

TEST(Roster, UnknownKeysAndNullAddressAreGoneAfterSave) {
  const fs::path dir = fresh_dir();
  spit(
      dir / "roster.json",
      R"({"v":1,"members":[{"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","address":null,"last_seen":"1","lease_epoch":2,"note":"x"}]})");
  // Saving writes out the store and not the original text, so anything the store has no field for
  // is lost at this step, such as v and note here.
  ASSERT_TRUE(save_roster_to(load_roster_from(dir / "roster.json"), dir / "roster.json"));
  const std::string text = slurp(dir / "roster.json");
  EXPECT_EQ(text.find("\"v\""), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(text.find("address"), std::string::npos);
  EXPECT_EQ(load_roster_from(dir / "roster.json").members.size(), 1u);
}

TEST(Roster, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  const fs::path dir = fresh_dir();
  // The record has no machine_id, which makes the whole file unreadable.
  const std::string bad =
      R"({"members":[{"pubkey_hex":"p","subnet":"s","label":"l","last_seen":"1","lease_epoch":2}]})";
  spit(dir / "roster.json", bad);
  RosterStore store = load_roster_from(dir / "roster.json");
  EXPECT_TRUE(store.members.empty());
  // The store now holds q alone, and saving it replaces the file that had p. Without the copy kept
  // aside, p would be gone for good.
  store.members.push_back(entry("s", "q", 1));
  ASSERT_TRUE(save_roster_to(store, dir / "roster.json").has_value());
  EXPECT_EQ(slurp(dir / "roster.json.corrupt"), bad);
  EXPECT_EQ(load_roster_from(dir / "roster.json"), store);
  // A later save over a good file keeps nothing aside.
  ASSERT_TRUE(fs::remove(dir / "roster.json.corrupt"));
  ASSERT_TRUE(save_roster_to(store, dir / "roster.json").has_value());
  EXPECT_FALSE(fs::exists(dir / "roster.json.corrupt"));
}

TEST(Roster, SaveCreatesAPrivateIdentityFolder) {
  const fs::path dir = fresh_dir();
  // Neither state nor identity exists yet, so the save has to create both levels.
  const fs::path path = dir / "state" / "identity" / "roster.json";
  ASSERT_TRUE(save_roster_to(RosterStore{}, path).has_value());
  struct stat info;
  ASSERT_EQ(::stat((dir / "state" / "identity").c_str(), &info), 0);
  // The mask keeps the permission bits alone: full access for the owner and none for group or
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(load_roster_from(path), RosterStore{});
}

TEST(Roster, DefaultPathAndSaveFailure) {
  // Writes to the roster path under the state root, so the file outlasts this test. The inner
  // braces are the members, the empty ones the tombstones.
  ASSERT_TRUE(save_roster(RosterStore{{entry("s", "p", 1)}, {}}).has_value());
  EXPECT_EQ(load_roster().members.size(), 1u);
  EXPECT_TRUE(fs::exists(roster_path()));

  const fs::path dir = fresh_dir();
  spit(dir / "file", "x");
  // The parent of this path is a regular file, so the folder can't be created and the save must
  // return an error.
  const auto failed = save_roster_to(RosterStore{}, dir / "file" / "roster.json");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with("roster store io: "))
      << failed.error().display();
}

TEST(Roster, ConcurrentWritersTearNothingAndLoseNoMember) {
  // Two threads here and two processes, each adding its own members one update at a time. Torn
  // bytes would show as a file moved aside, a lost update as a missing member.
  const fs::path dir = fresh_dir();
  const fs::path path = dir / "roster.json";
  constexpr int kEach = 150;
  ASSERT_NO_FATAL_FAILURE(
      testing::race_four_writers("roster-add", path, kEach, [&](const std::string& key, int) {
        // The load, the change and the save have to be one step for other writers. If two of them
        // loaded the same n members and each saved n + 1, one member would be lost. Every key is
        // new, so each upsert adds.
        EXPECT_TRUE(update_roster_at(
            path, [&](RosterStore& roster) { (void)upsert_member(roster, entry("s", key, 0)); }));
      }));
  // A writer that read a half-written roster would have taken it for unreadable and moved it aside
  // on its own save.
  EXPECT_FALSE(fs::exists(dir / "roster.json.corrupt"));
  const RosterStore saved = load_roster_from(path);
  // The four writers interleave differently on each run, so the members are compared as a set and
  // not by position.
  std::set<std::string> keys;
  for (const auto& member : saved.members) keys.insert(member.pubkey_hex);
  for (const auto& prefix : testing::kWriterPrefixes) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(keys.contains(prefix + std::to_string(i))) << prefix << i;
    }
  }
}

}  // namespace
}  // namespace yav::store
