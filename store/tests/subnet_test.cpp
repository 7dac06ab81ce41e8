/*
 * Tests the store of named subnets and their secret seeds, from adding and finding records to the
 * JSON file that keeps them. A seed is held in a record as hex text and turned back into bytes on
 * request, so a record can load even though its seed does not parse. Files are read whole or not
 * at all, and an unreadable one is kept aside on the next save because its seeds exist nowhere
 * else. The permission checks make sure that the owner alone can read the file or the copy.
 */
#include "store/subnet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/tests/test_files.hpp"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using testing::fresh_dir;
using testing::slurp;
using testing::spit;

// Fills the seed with consecutive bytes that wrap after 0xff. Starting at 0xf0, the 20 bytes are
// f0 to ff and then 00 to 03.
Seed seed_of(std::uint8_t first) {
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask also keeps the setuid, setgid and sticky bits, so comparing with 0600 proves those
  // are clear too.
  return info.st_mode & 07777;
}

TEST(Subnets, MissingFileIsEmptyAndSavesAsThreeLines) {
  const fs::path dir = fresh_dir();
  const SubnetStore store = load_subnets_from(dir / "subnet.json");
  EXPECT_TRUE(store.subnets.empty());
  ASSERT_TRUE(save_subnets_to(store, dir / "subnet.json").has_value());
  EXPECT_EQ(slurp(dir / "subnet.json"), "{\n  \"subnets\": []\n}");
}

TEST(Subnets, AddedRecordExactFileAndSeed) {
  const fs::path dir = fresh_dir();
  SubnetStore store;
  // This start gives bytes with letter digits as well as small ones, so 0x03 must come out as 03
  // and not as 3.
  const Seed seed = seed_of(0xf0);
  const auto added = add_subnet(store, "home", seed, 7);
  ASSERT_TRUE(added.has_value());
  // The result carries a reference to the record, not a copy, so the store has to stay alive while
  // it is used.
  const SubnetRecord& record = added->get();
  EXPECT_EQ(record.seed_hex, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203");
  EXPECT_EQ(subnet_seed(record), seed);
  EXPECT_EQ(record.epoch, 7u);
  EXPECT_FALSE(record.prev_seed_hex || record.user || record.hide_new_endpoints);
  // The creation time is decimal text with no sign, fraction or leading zero.
  EXPECT_EQ(record.created.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(record.created.front(), '0');

  ASSERT_TRUE(save_subnets_to(store, dir / "subnet.json").has_value());
  // Absent optional fields leave no key in the file, but hide_new_endpoints is written even when
  // false. The creation time comes from the clock, so it is spliced in from the record.
  EXPECT_EQ(slurp(dir / "subnet.json"), R"({
  "subnets": [
    {
      "name": "home",
      "seed_hex": "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203",
      "epoch": 7,
      "created": ")" + record.created + R"(",
      "hide_new_endpoints": false
    }
  ]
})");
  EXPECT_EQ(load_subnets_from(dir / "subnet.json"), store);
}

TEST(Subnets, NamesAreUniqueAndCaseSensitive) {
  SubnetStore store;
  ASSERT_TRUE(add_subnet(store, "home", seed_of(1), 1).has_value());
  // A taken name is refused and not overwritten. The checks below find the first seed and epoch 1
  // still in place, so a repeated add can't destroy a seed.
  const auto again = add_subnet(store, "home", seed_of(2), 2);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), (SubnetError{SubnetError::Kind::AlreadyExists, "home"}));
  EXPECT_EQ(again.error().display(), "subnet already exists: home");
  EXPECT_EQ(subnet_seed(*find_subnet(store, "home")), seed_of(1));
  EXPECT_EQ(find_subnet(store, "home")->epoch, 1u);

  ASSERT_TRUE(add_subnet(store, "Home", seed_of(3), 3).has_value());
  EXPECT_EQ(store.subnets.size(), 2u);
  EXPECT_EQ(find_subnet(store, "Home")->epoch, 3u);
  // A missing name gives a null pointer, which a caller has to test before using the record.
  EXPECT_EQ(find_subnet(store, "nope"), nullptr);
  EXPECT_EQ((SubnetError{SubnetError::Kind::NotFound, "x"}).display(), "subnet not found: x");
  EXPECT_EQ((SubnetError{SubnetError::Kind::Io, "disk"}).display(), "subnet store io: disk");
}

TEST(Subnets, ParseSeedHex) {
  const std::string lower = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203";
  const std::string upper = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF00010203";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // A seed is exactly 40 hex digits in either case. The two-byte character, the sign and the space
  // all leave the text 40 bytes long, so the length check passes and each digit must be checked. A
  // number parser that skips spaces or takes a sign would let the last two through.
  const Case cases[] = {
      {"lower", lower, true},
      {"upper", upper, true},
      {"39_chars", lower.substr(1), false},
      {"41_chars", lower + "0", false},
      {"letter_g", "g" + lower.substr(1), false},
      {"two_byte_character", "\xc3\xa9" + lower.substr(2), false},
      {"sign", "+0" + lower.substr(2), false},
      {"space", " 0" + lower.substr(2), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seed = parse_seed_hex(c.text);
    EXPECT_EQ(seed.has_value(), c.reads);
    if (seed) {
      EXPECT_EQ(*seed, seed_of(0xf0));
    }
  }
  // A record can hold text that is no seed, and asking for its bytes gives no value.
  SubnetRecord bad{.name = "x", .seed_hex = "xyz", .created = "1"};
  EXPECT_FALSE(subnet_seed(bad).has_value());
}

TEST(Subnets, LenientReading) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t subnets;
  };
  // The seed 00 is far too short, yet the record loads, because reading checks the shape of a
  // record and not its seed. A null is fine for the optional texts but not for the flag, which may
  // be left out and is then false. In missing_created the sound record a is lost along with b.
  const Case cases[] = {
      {"defaults", R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"5"}]})", 1},
      {"nulls_are_absent",
       R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"prev_seed_hex":null,"user":null,"created":"5"}]})",
       1},
      {"missing_created",
       R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"5"},{"name":"b","seed_hex":"00","epoch":1}]})",
       0},
      {"null_flag",
       R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"5","hide_new_endpoints":null}]})",
       0},
      {"name_twice",
       R"({"subnets":[{"name":"a","name":"b","seed_hex":"00","epoch":1,"created":"5"}]})", 0},
      {"no_subnets_key", R"({"other":1})", 0},
  };
  const fs::path dir = fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(dir / c.name, c.text);
    const SubnetStore store = load_subnets_from(dir / c.name);
    ASSERT_EQ(store.subnets.size(), c.subnets);
    if (c.subnets == 1) {
      EXPECT_EQ(store.subnets[0],
                (SubnetRecord{"a", "00", 1, std::nullopt, std::nullopt, "5", false}));
    }
  }
}

TEST(Subnets, CarriedMembersKeepTheirPlace) {
  const fs::path dir = fresh_dir();
  // The keys are shuffled here, and saving puts them back in the fixed order of the format. Both
  // optional texts and a true flag must come through unchanged.
  spit(
      dir / "subnet.json",
      R"({"subnets":[{"hide_new_endpoints":true,"user":"u","created":"5","epoch":1,"seed_hex":"00","name":"a","prev_seed_hex":"11"}]})");
  ASSERT_TRUE(save_subnets_to(load_subnets_from(dir / "subnet.json"), dir / "subnet.json"));
  EXPECT_EQ(slurp(dir / "subnet.json"), R"({
  "subnets": [
    {
      "name": "a",
      "seed_hex": "00",
      "epoch": 1,
      "prev_seed_hex": "11",
      "user": "u",
      "created": "5",
      "hide_new_endpoints": true
    }
  ]
})");
}

TEST(Subnets, SeedsAreOwnerOnly) {
  const fs::path dir = fresh_dir();
  const fs::path path = dir / "state" / "identity" / "subnet.json";
  SubnetStore store;
  ASSERT_TRUE(add_subnet(store, "home", seed_of(1), 1).has_value());
  ASSERT_TRUE(save_subnets_to(store, path).has_value());
  // Both levels are closed to others: the file is for its owner to read and write, and the folder
  // is for its owner to enter.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "state" / "identity"), 0700u);
}

TEST(Subnets, OneBadRecordNeverCostsTheSeeds) {
  const fs::path dir = fresh_dir();
  // Record b lacks most of its fields, so a is refused with it.
  const std::string bad =
      R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"5"},{"name":"b"}]})";
  spit(dir / "subnet.json", bad);
  SubnetStore store = load_subnets_from(dir / "subnet.json");
  ASSERT_TRUE(store.subnets.empty());
  // The loaded store is empty, so saving it with c replaces the file that holds the seed of a.
  ASSERT_TRUE(add_subnet(store, "c", seed_of(1), 1).has_value());
  ASSERT_TRUE(save_subnets_to(store, dir / "subnet.json").has_value());
  EXPECT_EQ(slurp(dir / "subnet.json.corrupt"), bad);
  // The copy still contains seeds, so it needs the same owner-only mode as the file itself.
  EXPECT_EQ(mode_of(dir / "subnet.json.corrupt"), 0600u);
  EXPECT_EQ(load_subnets_from(dir / "subnet.json"), store);
}

TEST(Subnets, DefaultPath) {
  SubnetStore store;
  ASSERT_TRUE(add_subnet(store, "home", seed_of(1), 1).has_value());
  // Saving and loading without a path must agree on one default file, or the store would not come
  // back.
  ASSERT_TRUE(save_subnets(store).has_value());
  EXPECT_EQ(load_subnets(), store);
}

TEST(Subnets, NowIsWholeSeconds) {
  const std::string now = now_secs_text();
  // Checked on its own, because an empty string would also pass the search for a character that is
  // not a digit.
  EXPECT_FALSE(now.empty());
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace yav::store
