/*
 * Exercises the repair that runs when a known machine presents a new node id: instances with the
 * same label and machine id but another node are evicted from the subnet's registry file,
 * tombstoned in the roster, reported, and added to the folder's repair record. The fixture gives
 * each test a folder and replaces the clock, the sleep and the report, so stamps, pauses and lines
 * can be compared exactly. Later tests cover refused names, forged text, failed renames, held
 * locks and several writers at once.
 */
#include "mesh/registryhost.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_codec.hpp"
#include "store/tests/subprocess.hpp"
#include "store/text_file.hpp"

namespace yav::mesh {
namespace {

namespace fs = std::filesystem;

// Ids of 64 equal characters, so the eight-character short form in a report line, such as
// eeeeeeee…, shows which id it came from.
const std::string kNew(64, 'e');
const std::string kOld1(64, 'a');
const std::string kOld2(64, 'b');
// The machine id is longer than eight characters, so its shortening to "machine-…" is visible in
// the lines.
const Intro kIntro{"laptop", "machine-0123456789"};

// A registry folder of its own under the test's state root, and seams that note the lines and
// pauses instead of printing and sleeping.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("YAV_HOME");
    // A fatal failure in SetUp keeps the test body from running, so nothing is deleted or written
    // under an unset root.
    ASSERT_NE(home, nullptr);
    dir_ = fs::path(home) / "registry" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    seams_.rename = store::system_rename_seams();
    // The pause is noted and returns at once, so the retry tests take no real time and can compare
    // the backoff.
    seams_.rename.sleep = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    // A fixed clock, which makes each new tombstone's stamp "1700000000".
    seams_.now_secs = [] { return std::uint64_t{1700000000}; };
    seams_.report = [this](std::string_view line) { lines_.emplace_back(line); };
  }

  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // a repair reads it.
    std::ofstream(dir_ / name) << text;
  }
  std::string read(const std::string& name) {
    auto text = store::read_text_file(dir_ / name);
    // Not valid JSON, so a missing file cannot pass for one with contents.
    return text ? *text : "<missing>";
  }
  std::vector<EvictionRecord> repair(store::RosterStore& roster, const std::string& subnet) {
    return repair_evict_rekeyed(roster, subnet, kNew, kIntro, dir_, seams_);
  }

  // A null label or machine leaves that field out. The text goes in unescaped, so callers pass it
  // already escaped for JSON.
  static std::string instance(const std::string& node, const char* label, const char* machine) {
    std::string out = R"({"node":")" + node + R"(","status":"Active","epoch":1)";
    if (label) out += R"(,"node_label":")" + std::string(label) + "\"";
    if (machine) out += R"(,"machine_id":")" + std::string(machine) + "\"";
    return out + "}";
  }

  fs::path dir_;
  RepairSeams seams_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(RepairTest, OneOldIdUnderSeveralKeysGivesOneTombstoneAndOneLine) {
  // The old id stands under x and y. Beside it under y are the new id itself, an instance without
  // a label and one without a machine id, none of which may be evicted.
  write("net7.json", R"({"by_id":{"x":[)" + instance(kOld1, "laptop", kIntro.machine_id.c_str()) +
                         R"(],"y":[)" + instance(kOld1, "laptop", kIntro.machine_id.c_str()) + "," +
                         instance(kNew, "laptop", kIntro.machine_id.c_str()) + "," +
                         instance("unlabelled", nullptr, kIntro.machine_id.c_str()) + "," +
                         instance("no-machine", "laptop", nullptr) + "]}}");
  store::RosterStore roster;
  const auto evicted = repair(roster, "net7");
  EXPECT_EQ(evicted, (std::vector<EvictionRecord>{{"laptop", kIntro.machine_id, kOld1, kNew}}));
  EXPECT_EQ(roster.tombstones, (std::vector<store::Tombstone>{{kOld1, "net7", "1700000000"}}));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "MACHINE_REKEYED:net7 machine 'laptop' (id machine-…): last seen as aaaaaaaa…, now "
            "presents eeeeeeee… (roster tombstoned — awareness only, not a block)");
  // Key x emptied and removed; the new id's own instance and those missing a label or a machine
  // id stay.
  auto registry = decode_subnet_registry(read("net7.json"));
  ASSERT_TRUE(registry.has_value());
  ASSERT_EQ(registry->by_id.size(), 1u);
  std::vector<std::string> nodes;
  for (const auto& i : registry->by_id.at("y")) nodes.push_back(i.node);
  EXPECT_EQ(nodes, (std::vector<std::string>{kNew, "unlabelled", "no-machine"}));
  // The record is a JSON list with two-space indentation and no line break at its end.
  EXPECT_EQ(read("repair-evict.meta"), "[\n  \"" + kOld1 + "\"\n]");
  EXPECT_FALSE(fs::exists(dir_ / "net7.json.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "repair-evict.json.tmp"));
}

TEST_F(RepairTest, TwoOldIdsMergeSortedIntoTheRepairRecord) {
  // Key a holds the b… id and key b the a… id, so the order of meeting differs from the sorted
  // order and the checks below can tell them apart.
  write("net7.json", R"({"by_id":{"a":[)" + instance(kOld2, "laptop", kIntro.machine_id.c_str()) +
                         R"(],"b":[)" + instance(kOld1, "laptop", kIntro.machine_id.c_str()) +
                         "]}}");
  // One id found by this repair is already on record. The merge must keep "0earlier", list the
  // known id once and add the other, sorted by text: '0' comes before 'a' and 'b'.
  write("repair-evict.meta", "[\"" + kOld1 + "\",\"0earlier\"]");
  store::RosterStore roster;
  add_tombstone(roster, "net7", kOld2, "1");
  const auto evicted = repair(roster, "net7");
  ASSERT_EQ(evicted.size(), 2u);
  EXPECT_EQ(evicted[0].old_node_id, kOld2);  // in the order first met
  EXPECT_EQ(evicted[1].old_node_id, kOld1);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("last seen as bbbbbbbb…"), std::string::npos);
  // An existing tombstone keeps its stamp.
  EXPECT_EQ(roster.tombstones,
            (std::vector<store::Tombstone>{{kOld2, "net7", "1"}, {kOld1, "net7", "1700000000"}}));
  EXPECT_EQ(read("repair-evict.meta"),
            "[\n  \"0earlier\",\n  \"" + kOld1 + "\",\n  \"" + kOld2 + "\"\n]");
  // An emptied registry is written back with both keys; the file is not deleted.
  EXPECT_EQ(read("net7.json"), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

TEST_F(RepairTest, NothingToRepairLeavesEverythingAsItWas) {
  const std::string same_machine_new_id =
      R"({"by_id":{"a":[)" + instance(kNew, "laptop", kIntro.machine_id.c_str()) + "]}}";
  struct Row {
    const char* name;
    std::optional<std::string> file;
  };
  const Row rows[] = {
      {"no registry file", std::nullopt},
      {"a registry that does not decode", R"({"by_id":{"a":[{"node":"x"}]}})"},
      {"only the new id", same_machine_new_id},
      {"another machine",
       R"({"by_id":{"a":[)" + instance(kOld1, "laptop", "other-machine") + "]}}"},
  };
  // The folder and the roster start afresh for each row. The lines are not cleared, since one
  // reported by any row is already a failure.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (row.file) write("net7.json", *row.file);
    store::RosterStore roster;
    EXPECT_TRUE(repair(roster, "net7").empty());
    EXPECT_TRUE(roster.tombstones.empty());
    EXPECT_TRUE(lines_.empty());
    // The rows are compact JSON and a repair writes indented JSON, so equal text also shows that
    // the file was not rewritten with the same contents.
    EXPECT_EQ(read("net7.json"), row.file.value_or("<missing>"));
    EXPECT_FALSE(fs::exists(dir_ / "repair-evict.meta"));
  }
}

TEST_F(RepairTest, ASubnetNameThatIsNoFileNameIsRefusedBeforeAnyPath) {
  // A registry where a name that climbs out of the folder would land.
  fs::create_directories(dir_ / "sub");
  // The instance matches kIntro, so a repair that reached this file through "sub/x" would evict
  // it, and the last check would notice.
  write("sub/x.json",
        R"({"by_id":{"a":[)" + instance(kOld1, "laptop", kIntro.machine_id.c_str()) + "]}}");
  // The length 3 is needed for the name with a NUL, which would otherwise end at "a". A backslash
  // is refused as well as a slash, whatever the platform's separator.
  const std::vector<std::string> names{
      "", ".", "..", "sub/x", "..\\x", std::string("a\0b", 3), "net\n7", "net\x7f"};
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_FALSE(subnet_registry_path(dir_, name).has_value());
    lines_.clear();
    store::RosterStore roster;
    EXPECT_TRUE(repair(roster, name).empty());
    ASSERT_EQ(lines_.size(), 1u);
    // rfind from position 0 matches at the start alone, so this is a test for the prefix.
    EXPECT_EQ(lines_[0].rfind("REGISTRY_REPAIR_SKIPPED: subnet name '", 0), 0u) << lines_[0];
    EXPECT_EQ(lines_[0].find('\n'), std::string::npos);
  }
  // Inner dots, spaces and non-ASCII letters are allowed. The suffix is appended: replacing an
  // extension would turn "net.7 ü" into "net.json".
  EXPECT_EQ(subnet_registry_path(dir_, "net.7 ü").value(), dir_ / "net.7 ü.json");
  EXPECT_EQ(read("sub/x.json").find(kOld1) != std::string::npos, true);
}

TEST_F(RepairTest, PeerTextInTheLineCannotBreakIt) {
  // Holds a real line feed and carriage return. The file below has them as JSON escapes, which
  // decode to the same characters, so the instance matches and its text reaches the report line.
  const Intro forged{"lap\nMACHINE_REKEYED:evil", "m\r1"};
  write("net7.json",
        R"({"by_id":{"a":[)" + instance(kOld1, "lap\\nMACHINE_REKEYED:evil", "m\\r1") + "]}}");
  store::RosterStore roster;
  ASSERT_EQ(repair_evict_rekeyed(roster, "net7", kNew, forged, dir_, seams_).size(), 1u);
  ASSERT_EQ(lines_.size(), 1u);
  // The line shows a backslash and a letter in place of each control character. The id has three
  // characters, fewer than the eight shown, and still gets the ellipsis.
  EXPECT_NE(lines_[0].find("machine 'lap\\nMACHINE_REKEYED:evil' (id m\\r1…)"), std::string::npos)
      << lines_[0];
}

TEST_F(RepairTest, ARenameRefusedFiveTimesKeepsTheTemporaryFile) {
  // A non-empty folder where the file belongs: every rename over it fails.
  fs::create_directories(dir_ / "net7.json" / "inside");
  auto written = write_json_atomic_retrying(dir_ / "net7.json", "{}", seams_.rename);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().os_code, 0);
  using std::chrono::milliseconds;
  // Five tries have four pauses between them, each double the one before: 20, 40, 80, 160 ms. No
  // pause follows the last failure.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds(20), milliseconds(40),
                                                milliseconds(80), milliseconds(160)}));
  // The new text stays in the temporary file after the write has failed.
  EXPECT_EQ(read("net7.json.tmp"), "{}");
}

TEST_F(RepairTest, AWriteGoesThroughTheJsonTmpName) {
  std::vector<std::pair<fs::path, fs::path>> renames;
  store::RenameSeams noting = seams_.rename;
  // Notes the pair, then does the real rename, so the targets can be read back.
  noting.rename = [&](const fs::path& from, const fs::path& to) {
    renames.emplace_back(from, to);
    return store::system_rename_seams().rename(from, to);
  };
  for (const char* target : {"net7.json", "repair-evict.meta"}) {
    ASSERT_TRUE(write_json_atomic_retrying(dir_ / target, "[]", noting).has_value());
    EXPECT_EQ(read(target), "[]");
  }
  // The target's extension gives way to .json.tmp: net7.json goes through net7.json.tmp, and
  // repair-evict.meta through repair-evict.json.tmp.
  EXPECT_EQ(renames, (std::vector<std::pair<fs::path, fs::path>>{
                         {dir_ / "net7.json.tmp", dir_ / "net7.json"},
                         {dir_ / "repair-evict.json.tmp", dir_ / "repair-evict.meta"}}));
  EXPECT_TRUE(pauses_.empty());
}

// Another writer that keeps a file's lock: a repair that cannot have the registry's lock does
// nothing and says so; one that cannot have the record's lock leaves the record as it was, like
// a failed write.
TEST_F(RepairTest, ALockHeldElsewhereSkipsWhatItGuards) {
  const std::string registry =
      R"({"by_id":{"a":[)" + instance(kOld1, "laptop", kIntro.machine_id.c_str()) + "]}}";
  const std::string record = "[\"0earlier\"]";
  struct Row {
    const char* name;
    const char* lock;
    std::size_t evicted;
    std::vector<std::string> lines;
    bool registry_kept, record_kept;
  };
  const std::string skipped =
      "REGISTRY_REPAIR_SKIPPED: timed out after 0.03 s waiting for the "
      "lock on " +
      (dir_ / ".net7.lock").string() + " (another writer holds it)";
  const std::string rekeyed =
      "MACHINE_REKEYED:net7 machine 'laptop' (id machine-…): last seen as aaaaaaaa…, now "
      "presents eeeeeeee… (roster tombstoned — awareness only, not a block)";
  // Without the registry's lock nothing is evicted and the skip is reported. Without the record's
  // lock the eviction, its tombstone and its line still happen, and the record alone misses the
  // id.
  const Row rows[] = {
      {"the registry's", ".net7.lock", 0, {skipped}, true, true},
      {"the record's", ".repair-evict.lock", 1, {rekeyed}, false, true},
  };
  // Short, so the test need not wait long for a lock it holds itself; 30 ms is the "0.03 s" of the
  // expected line.
  seams_.lock_wait = std::chrono::milliseconds(30);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both files are written again for each row, as a repair may have changed them.
    write("net7.json", registry);
    write("repair-evict.meta", record);
    lines_.clear();
    // A local of the loop body, so the lock is held through the repair and the checks after it.
    auto held = store::FileLock::acquire(dir_ / row.lock);
    ASSERT_TRUE(held.has_value()) << held.error().text;
    store::RosterStore roster;
    EXPECT_EQ(repair(roster, "net7").size(), row.evicted);
    EXPECT_EQ(roster.tombstones.size(), row.evicted);
    EXPECT_EQ(lines_, row.lines);
    EXPECT_EQ(read("net7.json") == registry, row.registry_kept);
    EXPECT_EQ(read("repair-evict.meta") == record, row.record_kept);
  }
}

// Two daemons of one user share the registry folder, and two nodes of one process share it too:
// repairs by two threads and two processes at once, each of machines of its own, lose nothing.
TEST_F(RepairTest, RepairsAtOnceByThreadsAndProcessesLoseNoEviction) {
  constexpr int kEach = 25;
  // Threads take a and b, processes p and q, 25 machines each: 100 in one file, with no machine
  // repaired by two writers.
  const std::vector<std::string> prefixes{"a", "b", "p", "q"};
  std::string by_id;
  std::set<std::string> old_ids;
  for (const auto& prefix : prefixes) {
    for (int i = 0; i < kEach; ++i) {
      const std::string machine = prefix + std::to_string(i);
      // Each machine has a key of its own, such as "at-a0" holding node old-a0 with label and
      // machine id a0, so a finished run leaves no key.
      by_id += (by_id.empty() ? "" : ",") + ("\"at-" + machine + "\":[") +
               instance("old-" + machine, machine.c_str(), machine.c_str()) + "]";
      old_ids.insert("old-" + machine);
    }
  }
  write("net7.json", R"({"by_id":{)" + by_id + "}}");

  auto probe = [&](const std::string& prefix) {
    return std::vector<std::string>{REGISTRY_PROBE, "repair", dir_.string(),
                                    "net7",         prefix,   std::to_string(kEach)};
  };
  store::testing::Child p(probe("p"), {}), q(probe("q"), {});
  ASSERT_TRUE(p.started() && q.started());
  RepairSeams quiet = seams_;
  // The real sleep comes back because pauses_ must not be appended to by two threads, and because
  // a retry needs the actual wait. The silent report keeps lines_ out of the threads for the same
  // reason.
  quiet.rename = store::system_rename_seams();
  quiet.report = [](std::string_view) {};
  // Each repair reads and rewrites the shared files. Were two to overlap, the later write would
  // bring back an instance or drop a recorded id, which the checks at the end would show.
  auto repair_all = [&](const std::string& prefix) {
    for (int i = 0; i < kEach; ++i) {
      const std::string machine = prefix + std::to_string(i);
      store::RosterStore roster;
      (void)repair_evict_rekeyed(roster, "net7", "new-" + machine, {machine, machine}, dir_, quiet);
    }
  };
  std::thread a(repair_all, "a"), b(repair_all, "b");
  a.join();
  b.join();
  for (auto* child : {&p, &q}) {
    const auto outcome = child->finish();
    ASSERT_TRUE(outcome.finished);
    // The probe exits with 3 when its work was stopped and 2 on wrong arguments; its stderr says
    // which.
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  }

  auto registry = decode_subnet_registry(read("net7.json"));
  ASSERT_TRUE(registry.has_value()) << read("net7.json");
  std::vector<std::string> left;
  for (const auto& [id, instances] : registry->by_id) left.push_back(id);
  // The ids are collected first, so a failure lists the keys that were left.
  EXPECT_EQ(left, std::vector<std::string>{});
  auto record = base::decode_text<std::set<std::string>>(read("repair-evict.meta"));
  ASSERT_TRUE(record.has_value()) << read("repair-evict.meta");
  EXPECT_EQ(record->size(), old_ids.size());
  EXPECT_EQ(*record, old_ids);
}

TEST(ShortId, CountsCharactersNotBytes) {
  EXPECT_EQ(short_id("0123456789"), "01234567");
  EXPECT_EQ(short_id("abc"), "abc");
  // The expected eight characters take 12 bytes in UTF-8, as ü, ï, ö and é take two each. A cut
  // after eight bytes would give "ünïcö".
  EXPECT_EQ(short_id("ünïcödé-µ-x"), "ünïcödé-");
}

}  // namespace
}  // namespace yav::mesh
