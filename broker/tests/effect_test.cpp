/*
 * Runs the effect journal against real files. A side effect is identified by a pair of numbers;
 * run_effect_once answers false when it has just run the effect and true when the key was already
 * done. A typical test makes a fresh folder, opens a journal there, runs effects that count their
 * calls, and compares the answers, the count and the exact file text. Opening the same path a
 * second time stands in for a restart, so what the second journal knows must have come from the
 * file.
 */
#include "broker/effect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "broker_support.hpp"

namespace yav::broker {
namespace {

using base::IoResult;
using testing::fresh_dir;
using testing::read_all;

// Binary mode keeps bytes such as \r and NUL exactly as given, and trunc replaces what the
// previous table row left at the same path. The stream closes on return, so the text is in the
// file before a journal opens it.
void write_all(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Uses EXPECT because a gtest ASSERT can't return from a function with a result. A failed open is
// therefore reported here and comes back as null.
std::shared_ptr<EffectJournal> open_journal(const std::filesystem::path& path) {
  auto journal = open_effect_journal(path);
  EXPECT_TRUE(journal) << journal.error().text;
  return journal ? *journal : nullptr;
}

// Waits, within a bound, until `pred` holds; the journal offers no event to wait on.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    // The deadline is looked at only after `pred` has failed, so a condition that already holds
    // succeeds however late the thread was scheduled.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(EffectJournal, ReplayReadsWholeDoneLinesOnly) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* name;
    std::string text;
    std::set<EffectKey> done;
  };
  // A key counts only if both numbers fit 64 bits and the line ends in a newline.
  // 18446744073709551616 is one above kMax and is refused, not wrapped to 0, while "00 007" reads
  // as {0, 7}. "DONE 0 1" without its newline could be the start of "DONE 0 12", so it is dropped.
  // The no-break space literal is split in two because \xa0 followed directly by 5 would be read
  // as one longer hex escape.
  const Case cases[] = {
      {"pending then done", "PENDING 0 7 net-dial\nDONE 0 7\n", {{0, 7}}},
      {"pending only", "PENDING 0 7 net-dial\n", {}},
      {"extra words", "DONE 0 7 extra words\n", {{0, 7}}},
      {"one number", "DONE 0\n", {}},
      {"not a number", "DONE x 7\n", {}},
      {"leading blank", " DONE 0 7\n", {{0, 7}}},
      {"lower case", "done 0 7\n", {}},
      {"sign", "DONE +0 7\n", {}},
      {"negative", "DONE 0 -7\n", {}},
      {"largest", "DONE 0 18446744073709551615\n", {{0, kMax}}},
      {"too large", "DONE 0 18446744073709551616\n", {}},
      {"leading zeros", "DONE 00 007\n", {{0, 7}}},
      {"tabs and carriage return", "\n\nDONE\t3\t4\r\n", {{3, 4}}},
      {"unicode white space",
       "DONE\xc2\xa0"
       "5 6\n",
       {{5, 6}}},
      {"cut off last line", "PENDING 0 12 net-dial\nDONE 0 1", {}},
      {"cut off after a whole line", "DONE 0 1\nDONE 0 2", {{0, 1}}},
      {"repeated", "DONE 1 2\nDONE 1 2\n", {{1, 2}}},
      {"empty", "", {}},
  };
  const auto dir = fresh_dir("replay-table");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "effects.log";
    write_all(path, c.text);
    auto done = replay_effect_journal(path);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(*done, c.done);
  }
}

TEST(EffectJournal, OpenCreatesFoldersAndFile) {
  const auto dir = fresh_dir("open");
  const auto nested = dir / "a" / "b" / "effects.log";
  auto journal = open_journal(nested);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(std::filesystem::exists(nested));
  // A journal that doesn't exist replays as an empty set, not as an error.
  EXPECT_TRUE(replay_effect_journal(dir / "absent.log").value().empty());

  // A parent that is a file cannot be created.
  const auto file = dir / "file";
  write_all(file, "");
  auto blocked = open_effect_journal(file / "effects.log");
  EXPECT_FALSE(blocked);
}

// A journal a failing disk or a crash damaged still opens: every readable DONE key counts, a line
// that is not UTF-8 is named once on stderr, and records written afterwards read back whole.
TEST(EffectJournal, ADamagedJournalOpensWithEveryReadableKey) {
  struct Case {
    const char* name;
    std::string text;
    std::set<EffectKey> done;
    std::vector<int> bad_lines;  // named on stderr
  };
  const Case cases[] = {
      {"bad bytes",
       "DONE 0 1\n\xff\xfe garbage\nDONE 0 2\nDONE 0 3\xc3\nDONE 0 4\n",
       {{0, 1}, {0, 2}, {0, 4}},
       {2, 4}},
      {"NUL tail",
       std::string("DONE 0 1\nDONE 0 2\n") + std::string(16, '\0'),
       {{0, 1}, {0, 2}},
       {}},
      {"cut-off tail", "DONE 0 1\nPENDING 0 2 net-send\nDONE 0 2", {{0, 1}}, {}},
      {"empty file", "", {}, {}},
  };
  const auto dir = fresh_dir("damaged");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "effects.log";
    write_all(path, c.text);
    ::testing::internal::CaptureStderr();
    auto journal = open_effect_journal(path);
    std::string expected_err;
    for (const int line : c.bad_lines) {
      expected_err += "effect journal " + path.string() + ": line " + std::to_string(line) +
                      " is not UTF-8; skipped\n";
    }
    // The whole capture is compared, so a row without bad lines also checks that opening prints
    // nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_err);
    ASSERT_TRUE(journal) << journal.error().text;
    for (const auto& key : c.done) EXPECT_TRUE((*journal)->is_done(key));
    EXPECT_FALSE((*journal)->is_done({0, 3}));

    // Key {0, 9} is in no row, so the effect must run. Its records have to start on a line of
    // their own even when the file ended in the middle of one.
    ASSERT_EQ(run_effect_once(**journal, 0, 9, EffectKind::net_send,
                              []() -> IoResult<void> { return {}; }),
              IoResult<bool>(false));
    ::testing::internal::CaptureStderr();
    // This replay reads the damaged lines again; whatever it prints is captured and thrown away,
    // as only the keys matter here.
    auto done = replay_effect_journal(path);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error().text;
    auto with_new = c.done;
    with_new.insert({0, 9});
    EXPECT_EQ(*done, with_new);
  }
}

TEST(EffectJournal, JournaledEffectRunsOnceAndSurvivesReopen) {
  const auto path = fresh_dir("once") / "effects.log";
  auto journal = open_journal(path);
  int runs = 0;
  auto effect = [&]() -> IoResult<void> {
    ++runs;
    return {};
  };
  EXPECT_EQ(run_effect_once(*journal, 0, 7, EffectKind::net_dial, effect), IoResult<bool>(false));
  // The kind differs from the first call but the key is the same, and the effect is still skipped:
  // the kind is no part of an effect's identity.
  EXPECT_EQ(run_effect_once(*journal, 0, 7, EffectKind::net_send, effect), IoResult<bool>(true));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_all(path), "PENDING 0 7 net-dial\nDONE 0 7\n");

  // The new journal has no memory of the first run, so the answer true can only come from the DONE
  // line.
  auto reopened = open_journal(path);
  EXPECT_EQ(run_effect_once(*reopened, 0, 7, EffectKind::net_dial, effect), IoResult<bool>(true));
  EXPECT_EQ(runs, 1);
}

TEST(EffectJournal, FailedEffectLeavesPendingAndRunsAgain) {
  const auto path = fresh_dir("failed") / "effects.log";
  auto journal = open_journal(path);
  int runs = 0;
  auto failing = [&]() -> IoResult<void> {
    ++runs;
    return base::io_fail(base::IoErrorKind::other, "connect failed: refused");
  };
  // The effect's own error must reach the caller unchanged, and the key must be free again for the
  // retry below on the same journal.
  auto failed = run_effect_once(*journal, 0, 7, EffectKind::net_dial, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "connect failed: refused");
  EXPECT_FALSE(journal->is_done({0, 7}));
  EXPECT_EQ(run_effect_once(*journal, 0, 7, EffectKind::net_dial,
                            [&]() -> IoResult<void> {
                              ++runs;
                              return {};
                            }),
            IoResult<bool>(false));
  EXPECT_EQ(runs, 2);
  // Each attempt writes its own PENDING line, but DONE follows only a success: two attempts with
  // one failure leave three lines.
  EXPECT_EQ(read_all(path), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
}

TEST(EffectJournal, PtyKeysStayInMemoryForOneJournal) {
  const auto path = fresh_dir("pty") / "effects.log";
  auto journal = open_journal(path);
  auto effect = []() -> IoResult<void> { return {}; };
  EXPECT_EQ(run_effect_once(*journal, 1, 3, EffectKind::pty, effect), IoResult<bool>(false));
  EXPECT_EQ(run_effect_once(*journal, 1, 3, EffectKind::pty, effect), IoResult<bool>(true));
  // A pty effect writes no record at all. The second run was skipped from memory alone, which is
  // why the restarted journal runs the effect again.
  EXPECT_EQ(read_all(path), "");
  auto restarted = open_journal(path);
  EXPECT_EQ(run_effect_once(*restarted, 1, 3, EffectKind::pty, effect), IoResult<bool>(false));
}

TEST(EffectJournal, RecordCutOffByACrashIsDroppedNotGluedOrMisread) {
  const auto path = fresh_dir("torn") / "effects.log";
  // A crash cut "DONE 0 12" short: read whole, it would mark key 1 done.
  write_all(path, "PENDING 0 12 net-dial\nDONE 0 1");
  auto journal = open_journal(path);
  EXPECT_FALSE(journal->is_done({0, 1}));
  EXPECT_FALSE(journal->is_done({0, 12}));
  EXPECT_EQ(
      run_effect_once(*journal, 0, 5, EffectKind::net_send, []() -> IoResult<void> { return {}; }),
      IoResult<bool>(false));
  // The torn "DONE 0 1" is gone from the file itself. Had it stayed, the next record would have
  // been glued on as "DONE 0 1PENDING 0 5 net-send".
  EXPECT_EQ(read_all(path), "PENDING 0 12 net-dial\nPENDING 0 5 net-send\nDONE 0 5\n");
  auto reopened = open_journal(path);
  EXPECT_TRUE(reopened->is_done({0, 5}));
  EXPECT_FALSE(reopened->is_done({0, 1}));
}

// A retry on a second connection while the first attempt still runs must not run the effect a
// second time beside it: it waits for the first attempt's outcome.
TEST(EffectJournal, SecondRunOfARunningKeyWaitsForItsOutcome) {
  struct Case {
    const char* name;
    bool first_succeeds;
    int runs;            // effect runs in all
    bool second_result;  // the second run's answer: already applied?
  };
  const Case cases[] = {
      {"first succeeds: the second finds the key done", true, 1, true},
      {"first fails: the second runs the effect itself", false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = open_journal(fresh_dir("concurrent") / "effects.log");
    std::atomic<int> runs{0};
    std::promise<void> release;
    // The first effect blocks on this future, which keeps its key running for as long as the test
    // needs.
    auto released = release.get_future().share();
    auto first = std::async(std::launch::async, [&] {
      return run_effect_once(*journal, 0, 9, EffectKind::net_dial, [&]() -> IoResult<void> {
        ++runs;
        released.wait();
        if (!c.first_succeeds) return base::io_fail(base::IoErrorKind::other, "refused");
        return {};
      });
    });
    // The first run must be inside its effect before the second starts; otherwise the second could
    // take the key and the roles would swap.
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    auto second = std::async(std::launch::async, [&] {
      return run_effect_once(*journal, 0, 9, EffectKind::net_dial, [&]() -> IoResult<void> {
        ++runs;
        return {};
      });
    });
    // Releasing the first run before the second is seen waiting would let the second arrive late
    // and pass without ever having waited.
    ASSERT_TRUE(eventually([&] { return journal->waiting_runs() == 1; }));
    EXPECT_EQ(runs.load(), 1);
    release.set_value();
    EXPECT_EQ(first.get().has_value(), c.first_succeeds);
    auto result = second.get();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, c.second_result);
    EXPECT_EQ(runs.load(), c.runs);
  }
}

TEST(EffectJournal, EffectThatStopsItsThreadReleasesTheKey) {
  auto journal = open_journal(fresh_dir("stopped") / "effects.log");
  // run_guarded answers false when the code inside it stops through invariant_violation, so the
  // effect ends here with neither a success nor an error result.
  EXPECT_FALSE(base::run_guarded([&] {
    (void)run_effect_once(*journal, 0, 4, EffectKind::net_dial, []() -> IoResult<void> {
      base::invariant_violation("net table lock poisoned");
    });
  }));
  EXPECT_FALSE(journal->is_done({0, 4}));
  // If the stopped run still held the key, this call would wait for an outcome that never comes.
  EXPECT_EQ(
      run_effect_once(*journal, 0, 4, EffectKind::net_dial, []() -> IoResult<void> { return {}; }),
      IoResult<bool>(false));
}

TEST(EffectJournal, KindNamesAndKeys) {
  EXPECT_EQ(effect_kind_name(EffectKind::pty), "pty");
  EXPECT_EQ(effect_kind_name(EffectKind::spool), "spool");
  EXPECT_EQ(effect_kind_name(EffectKind::registry), "registry");
  // These names are also the words written in PENDING lines, so changing one changes the file text
  // that the tests above compare.
  EXPECT_EQ(effect_kind_name(EffectKind::net_dial), "net-dial");
  EXPECT_EQ(effect_kind_name(EffectKind::net_send), "net-send");
  EXPECT_FALSE(is_journaled(EffectKind::pty));
  EXPECT_TRUE(is_journaled(EffectKind::spool));
  // Both parts must be present and purely numeric: a missing part, an empty one or a trailing
  // blank gives no key.
  EXPECT_EQ(parse_effect_key("1", "2"), (EffectKey{1, 2}));
  EXPECT_EQ(parse_effect_key("1", std::nullopt), std::nullopt);
  EXPECT_EQ(parse_effect_key("", "2"), std::nullopt);
  EXPECT_EQ(parse_effect_key("1 ", "2"), std::nullopt);
}

}  // namespace
}  // namespace yav::broker
