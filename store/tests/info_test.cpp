/*
 * Checks how info.json is read and rewritten, using real files in fresh folders. The table tests
 * plant a text, call a setter or read_info, and compare the bytes left behind, so key order,
 * dropped keys and the form of numbers all count. A text that cannot be decoded has to stop an
 * update before it writes. The last test instead counts updates made at the same time by this
 * process and two probe processes, where a writer working from an old copy would show up as a
 * count that is too low.
 */
#include "store/info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/tests/subprocess.hpp"
#include "store/tests/test_files.hpp"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using testing::fresh_dir;
using testing::slurp;
using testing::spit;

// Written in declared order and without blanks, the exact form an update writes, so removing an
// optional key or changing nothing must give back this very text.
const std::string kFiveKeys =
    R"({"id":"a","started":"2024-01-01","pid":12,"session_id":"s1","state":"running"})";

// Swaps the closing brace for `rest` and closes the object again. `rest` has to bring its own
// leading comma: `,"viewer_count":2` gives `..."state":"running","viewer_count":2}`.
std::string five_keys_then(const std::string& rest) {
  return kFiveKeys.substr(0, kFiveKeys.size() - 1) + rest + "}";
}

TEST(InfoJson, Updates) {
  using Update = std::function<base::IoResult<void>(const fs::path&)>;
  // Each setter has one value that means "no entry": 0 viewers, no driver and backpressure off
  // take the key out of the file instead of writing 0, null or false.
  const Update viewers_2 = [](const fs::path& d) { return set_info_viewer_count(d, 2); };
  const Update viewers_0 = [](const fs::path& d) { return set_info_viewer_count(d, 0); };
  const Update driven_by_ann = [](const fs::path& d) { return set_info_driven_by(d, "ann"); };
  const Update driven_by_none = [](const fs::path& d) {
    return set_info_driven_by(d, std::nullopt);
  };
  const Update backpressure_on = [](const fs::path& d) {
    return set_info_input_backpressure(d, true);
  };
  const Update backpressure_off = [](const fs::path& d) {
    return set_info_input_backpressure(d, false);
  };
  // `name` doubles as the case's folder name under the root, so it must be unique and usable as a
  // file name.
  struct Case {
    const char* name;
    std::string before;
    Update update;
    std::string after;
  };
  // The scrambled input comes back as the five keys, then cwd, driven_by and viewer_count: order
  // follows the record, not the input or which key changed last. An unknown key such as "extra"
  // and optional keys set to null disappear on the first update. A pid keeps its type, so "123"
  // stays quoted, and 4294967295 is 2^32 - 1, the largest number it takes.
  const Case cases[] = {
      {"viewer_count_added", kFiveKeys, viewers_2, five_keys_then(R"(,"viewer_count":2)")},
      {"viewer_count_zero_removes", five_keys_then(R"(,"viewer_count":5)"), viewers_0, kFiveKeys},
      {"driven_by_set", kFiveKeys, driven_by_ann, five_keys_then(R"(,"driven_by":"ann")")},
      {"driven_by_none_removes", five_keys_then(R"(,"driven_by":"bob")"), driven_by_none,
       kFiveKeys},
      {"backpressure_true_written", kFiveKeys, backpressure_on,
       five_keys_then(R"(,"input_backpressure":true)")},
      {"backpressure_false_removes", five_keys_then(R"(,"input_backpressure":true)"),
       backpressure_off, kFiveKeys},
      {"declared_order_restored",
       R"({"state":"running","viewer_count":1,"session_id":"s1","pid":12,"started":"2024-01-01","id":"a","cwd":"/w"})",
       driven_by_ann, five_keys_then(R"(,"cwd":"/w","driven_by":"ann","viewer_count":1)")},
      {"undeclared_and_null_keys_dropped",
       five_keys_then(R"(,"extra":{"x":[1]},"cwd":null,"controllable":null,"status":"ok")"),
       viewers_2, five_keys_then(R"(,"status":"ok","viewer_count":2)")},
      {"pid_text_stays_text",
       R"({"id":"a","started":"t","pid":"123","session_id":"s","state":"x"})", viewers_2,
       R"({"id":"a","started":"t","pid":"123","session_id":"s","state":"x","viewer_count":2})"},
      {"pid_largest_u32",
       R"({"id":"a","started":"t","pid":4294967295,"session_id":"s","state":"x"})", viewers_0,
       R"({"id":"a","started":"t","pid":4294967295,"session_id":"s","state":"x"})"},
      {"whitespace_around_is_fine", " \n" + kFiveKeys + "\r\n\t", viewers_0, kFiveKeys},
  };
  const fs::path root = fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / c.name;
    fs::create_directories(dir);
    spit(dir / "info.json", c.before);
    const auto result = c.update(dir);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(slurp(dir / "info.json"), c.after);
    // The lock file stays behind after the update, but the temporary name must be gone.
    EXPECT_TRUE(fs::exists(dir / ".info.lock"));
    EXPECT_FALSE(fs::exists(dir / "info.json.tmp"));
  }
}

// Sets viewer_count to the 3 it already has, so the file is written anew with nothing changed, and
// a key that was lost, moved or reformatted would break the comparison. last_active_ms is 2^64 -
// 1, which would not survive a trip through a double.
TEST(InfoJson, EveryKeyInDeclaredOrder) {
  const std::string full =
      R"({"id":"a","started":"t","pid":7,"session_id":"s","state":"x","parent_pid":1,)"
      R"("cwd":"/w","status":"ok","last_active_ms":18446744073709551615,"driven_by":"ann",)"
      R"("viewer_count":3,"rest_state":"r","dormant_since_ms":4,"auto_suspend_after_ms":5,)"
      R"("resources":"res","home_subnet":"home","adapter":"ad",)"
      R"("tessik_host_error":{"reason":"gone","ts":"9","attempts":2},"controllable":false,)"
      R"("input_backpressure":true})";
  const fs::path dir = fresh_dir();
  spit(dir / "info.json", full);
  const auto record = read_info(dir);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->tessik_host_error, (TessikHostError{"gone", "9", 2}));
  // An explicit false is not the same as an absent key here: the rewritten text must still carry
  // "controllable":false.
  EXPECT_EQ(record->controllable, false);
  ASSERT_TRUE(set_info_viewer_count(dir, 3).has_value());
  EXPECT_EQ(slurp(dir / "info.json"), full);
}

TEST(InfoJson, UnreadableFileFailsEveryUpdateAndStaysAsItWas) {
  struct Case {
    const char* name;
    std::string text;
  };
  // These texts probe the edges of what decodes: 4294967296 is one above the largest pid, and a
  // null pid fails because the key is required, while a null cwd is merely dropped. The array
  // holds the five values in declared order and is refused all the same.
  const Case cases[] = {
      {"pid_negative", R"({"id":"a","started":"t","pid":-1,"session_id":"s","state":"x"})"},
      {"pid_too_large",
       R"({"id":"a","started":"t","pid":4294967296,"session_id":"s","state":"x"})"},
      {"pid_fraction", R"({"id":"a","started":"t","pid":12.5,"session_id":"s","state":"x"})"},
      {"pid_bool", R"({"id":"a","started":"t","pid":true,"session_id":"s","state":"x"})"},
      {"pid_null", R"({"id":"a","started":"t","pid":null,"session_id":"s","state":"x"})"},
      {"missing_state", R"({"id":"a","started":"t","pid":1,"session_id":"s"})"},
      {"host_error_without_attempts",
       five_keys_then(R"(,"tessik_host_error":{"reason":"r","ts":"t"})")},
      {"viewer_count_negative", five_keys_then(R"(,"viewer_count":-1)")},
      {"key_twice", five_keys_then(R"(,"cwd":"/a","cwd":"/b")")},
      {"byte_order_mark", "\xef\xbb\xbf" + kFiveKeys},
      {"text_after_object", kFiveKeys + " {}"},
      {"array_form", R"(["a","t",1,"s","x"])"},
      {"not_utf8", five_keys_then(",\"cwd\":\"\xff\"")},
      {"empty", ""},
  };
  const fs::path root = fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / c.name;
    fs::create_directories(dir);
    spit(dir / "info.json", c.text);
    EXPECT_FALSE(read_info(dir).has_value());
    const auto result = set_info_viewer_count(dir, 2);
    ASSERT_FALSE(result.has_value());
    // The file does exist here, yet the kind is not_found: this error does not tell a damaged file
    // from a missing one.
    EXPECT_EQ(result.error().kind, base::IoErrorKind::not_found);
    EXPECT_EQ(result.error().text, "info.json absent or unreadable");
    EXPECT_EQ(slurp(dir / "info.json"), c.text);
  }
}

TEST(InfoJson, PidErrorText) {
  // Decodes the value alone, with no file around it. -1 is neither text nor an unsigned number, so
  // the message speaks of the whole choice and not of one alternative.
  const auto bad = base::decode_payload<PidValue>(base::Json(-1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "data did not match any variant of untagged enum PidValue");
  EXPECT_EQ(base::decode_payload<PidValue>(base::Json("x")).value(), PidValue{"x"});
  EXPECT_EQ(base::decode_payload<PidValue>(base::Json(5)).value(), PidValue{5u});
}

TEST(InfoJson, MissingFileOrFolder) {
  const fs::path dir = fresh_dir();
  const auto no_file = set_info_driven_by(dir, "ann");
  ASSERT_FALSE(no_file.has_value());
  EXPECT_EQ(no_file.error().text, "info.json absent or unreadable");
  // The lock file is created even though there turns out to be nothing to update, but a missing
  // info.json is never made up from defaults.
  EXPECT_TRUE(fs::exists(dir / ".info.lock"));
  EXPECT_FALSE(fs::exists(dir / "info.json"));

  // Without the folder the lock file has no place to go, and the update must not create the folder
  // to make room for it.
  const auto no_folder = set_info_driven_by(dir / "absent", "ann");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, base::IoErrorKind::not_found);
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// The two helpers share one counter, viewer_count, and this process keeps its own in driven_by.
// Both live in the same file, so a write based on an old read would undo the other side's steps as
// well as its own kind.
TEST(InfoJson, TwoProcessesLoseNoUpdate) {
  const fs::path dir = fresh_dir();
  spit(dir / "info.json", kFiveKeys);
  constexpr int kEach = 300;
  const std::vector<std::string> argv = {STORE_PROBE, "info-increment", dir.string(),
                                         std::to_string(kEach)};
  testing::Child first(argv, {}), second(argv, {});
  ASSERT_TRUE(first.started() && second.started());
  // This process updates too, through the same lock, while the two helpers run.
  for (int i = 0; i < kEach; ++i) {
    // The callback gets the record as read under the lock, which is why adding one is enough.
    // driven_by is text: absent counts as "0", the first pass stores "1" and the last one "300".
    ASSERT_TRUE(update_info_locked(dir, [](InfoJson& r) {
      r.driven_by = std::to_string(std::stoul(r.driven_by.value_or("0")) + 1);
    }));
  }
  // Both helpers must have ended before the file is read, or updates still to come would look like
  // lost ones.
  for (testing::Child* child : {&first, &second}) {
    const auto outcome = child->finish();
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  }
  const auto record = read_info(dir);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->viewer_count, 2u * kEach);
  EXPECT_EQ(record->driven_by, std::to_string(kEach));
}

}  // namespace
}  // namespace yav::store
