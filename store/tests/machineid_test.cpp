/*
 * Checks how a machine's id is found: the first usable system file is hashed, and if there is
 * none, a fallback file is created, kept and hashed instead. The tests go from the parts to the
 * whole, from the digest and the reading of system files to complete calls of machine_id. Their
 * files lie in a temporary folder made for each test; the last test alone takes the default
 * sources of the machine it runs on.
 */
#include "store/machineid.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace yav::store {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "yav-machine-id:0123456789abcdef0123456789abcdef", computed apart from this code.
constexpr std::string_view kFixedSource = "0123456789abcdef0123456789abcdef";
// Pins the prefix as well as the hash: a change to either would give a new id to a machine whose
// source text stayed the same.
constexpr std::string_view kFixedDigest =
    "5e0c031de079149595d184e3f165d44d7e01616cae33d995748567e3cf87ee12";

// Uppercase digits fail too, since ids are compared as text. 64 digits stand for the 32 bytes of a
// SHA-256.
bool is_lower_hex_64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class MachineId : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "yav-mid-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a buffer it may change,
    // and dir_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that closes at the end of its statement, so the content is in the
  // file before the path is returned. The folder must already exist; earlier content is replaced.
  fs::path file(const std::string& name, std::string_view content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The fallback path is supplied through a function, which holds its own copy and so may be
  // called after this one has returned.
  MachineIdSources sources(std::vector<fs::path> system_files, fs::path fallback) {
    return {std::move(system_files), [fallback] { return fallback; }};
  }

  fs::path dir_;
};

TEST_F(MachineId, DigestOfAFixedSourceIgnoresSurroundingWhiteSpace) {
  EXPECT_EQ(hash_machine_id(kFixedSource), kFixedDigest);
  EXPECT_EQ(hash_machine_id("  " + std::string(kFixedSource) + "\r\n"), kFixedDigest);
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(MachineId, SystemFilesAreTriedInOrderAndUnusableOnesPassedOver) {
  const auto missing = dir_ / "missing";
  const auto empty = file("empty", "");
  const auto blank = file("blank", " \n\t");
  const auto uninitialized = file("uninit", "uninitialized\n");
  // One byte over the limit; the "longest accepted" case below sits exactly on it.
  const auto too_long = file("long", std::string(kMaxSystemIdBytes + 1, 'a'));
  const auto not_utf8 = file("latin1", "\xff\xfe");
  const auto good = file("good", std::string(kFixedSource) + "\n");
  const auto other = file("other", "ffff\n");

  struct Case {
    const char* name;
    std::vector<fs::path> files;
    // The trimmed text before hashing. "ffff" is accepted, so a system id needs no fixed length.
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"first usable wins", {good, other}, std::string(kFixedSource)},
      {"passes over the unusable",
       {missing, empty, blank, uninitialized, too_long, not_utf8, other},
       "ffff"},
      {"only unusable", {missing, empty, uninitialized}, std::nullopt},
      {"longest accepted",
       {file("max", std::string(kMaxSystemIdBytes, 'b'))},
       std::string(kMaxSystemIdBytes, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_system_machine_id(c.files), c.id);
  }
}

TEST_F(MachineId, SystemIdIsHashedAndNoFallbackIsCreated) {
  const auto fallback = dir_ / "identity" / "machine-id";
  auto id = machine_id(sources({file("system", std::string(kFixedSource) + "\n")}, fallback));
  EXPECT_EQ(id, kFixedDigest);
  // A usable system file settles the id before the fallback is touched.
  EXPECT_FALSE(fs::exists(fallback));
}

TEST_F(MachineId, FallbackIsCreatedOnceOwnerOnlyAndThenReused) {
  const auto folder = dir_ / "state" / "identity";
  const auto fallback = folder / "machine-id";
  // The system file is missing and neither folder level exists yet, so the first call has to
  // create the folders as well as the file.
  const auto src = sources({dir_ / "missing"}, fallback);

  const auto first = machine_id(src);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_lower_hex_64(*first));
  const std::string stored = read(fallback);
  EXPECT_TRUE(is_lower_hex_64(stored)) << stored;  // 64 hex digits, no line end
  EXPECT_EQ(*first, hash_machine_id(stored));      // the hash of the text, not the text
  EXPECT_NE(*first, stored);
  EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second call that made a new id instead of reading the stored one would give a different
  // hash.
  EXPECT_EQ(machine_id(src), first);
  EXPECT_EQ(read(fallback), stored);

  // A line end (an edit by hand) changes nothing.
  file("state/identity/machine-id", stored + "\n");
  EXPECT_EQ(machine_id(src), first);
}

TEST_F(MachineId, BlankOrUnreadableFallbackIsReplacedByANewId) {
  for (std::string_view content : {"", "  \n ", "\xff\xfe"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(content)));
    const auto fallback = file("machine-id", content);
    auto id = load_or_create_machine_id(fallback);
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_lower_hex_64(*id));
    // This function answers with the stored text itself; hashing it is left to machine_id.
    EXPECT_EQ(read(fallback), *id);
  }
}

TEST_F(MachineId, FallbackThatCannotBeWrittenGivesNoId) {
  // A plain file stands where a folder is needed, so nothing can be created below it. The answer
  // is no id, not an unsaved one that would differ on the next call.
  const auto blocker = file("not-a-folder", "x");
  EXPECT_EQ(load_or_create_machine_id(blocker / "machine-id"), std::nullopt);
  EXPECT_EQ(machine_id(sources({}, blocker / "machine-id")), std::nullopt);
}

TEST_F(MachineId, ConcurrentFirstCallsAllAnswerTheStoredId) {
  const auto fallback = dir_ / "identity" / "machine-id";
  // Sized before the threads start, so the slots never move while a thread holds a reference to
  // one. Each thread writes only its own slot, and they are read after the joins.
  std::vector<std::optional<std::string>> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&slot, fallback] { slot = load_or_create_machine_id(fallback); });
  }
  for (auto& thread : threads) thread.join();
  const std::string stored = read(fallback);
  // A thread that lost the race must answer with the id that ended up in the file, not with one it
  // made itself.
  for (const auto& id : got) EXPECT_EQ(id, stored);
}

TEST_F(MachineId, DefaultSourcesGiveAWellFormedId) {
  auto id = machine_id();  // this machine's id file, or the fallback under the test's YAV_HOME
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_lower_hex_64(*id));
  // The value depends on the machine, so only its form and its repeatability can be checked.
  EXPECT_EQ(machine_id(), id);
}

}  // namespace
}  // namespace yav::store
