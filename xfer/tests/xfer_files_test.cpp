/*
 * Drives the receiving half of a file transfer against real files in a temporary folder: how
 * requests and ids become paths, how chunks gather in a temporary file beside the destination, and
 * when a commit puts that file in place. Most receive tests take the same path: begin_receive
 * gives a state, write_chunk_at fills it, commit_receive ends it, and the bytes on disk are then
 * compared with what was sent. Several tests plant files before the begin to stand for an earlier
 * receiver that died, since a new receiver finds its predecessor's work only through the
 * destination and id. The Beneath tests repeat the exercise under a serve root holding symbolic
 * links, once for each way of resolving a path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "xfer/tests/test_files.hpp"
#include "xfer/xfer_path.hpp"
#include "xfer/xfer_receive.hpp"

namespace yav::xfer {
namespace {

namespace fs = std::filesystem;
using test::pattern;
using test::read_file;
using test::write_file;

// A fresh folder per test, removed at its end.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("yav-xfer-files");
    // An empty path would make dir_ / "in" relative to the working folder, so the test stops here:
    // a fatal failure in SetUp skips the test body.
    ASSERT_FALSE(dir_.empty());
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the links planted by
  // Beneath need no special care.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// The name is the destination, a dot, the cleaned id and ".part". It depends on nothing else,
// which is what lets a later receiver of the same transfer find the file again.
TEST(TempName, FollowsTheDestinationAndTheSanitisedId) {
  struct Case {
    fs::path destination;
    std::string id;
    fs::path temp;
  };
  // Cleaning replaces whole characters, not bytes: the two-byte and the three-byte sequence around
  // the "t" each become one underscore, giving "_t_". A dot in the id is replaced too, so "a/b
  // c.d" becomes "a_b_c_d". A destination without a file name, ending in a slash or in "..", gets
  // the temporary file inside that folder, as in "root/.x.part".
  const std::vector<Case> cases = {
      {"root/in/drop.bin", "xferR", "root/in/drop.bin.xferR.part"},
      {"root/in/drop.bin", "a/b c.d", "root/in/drop.bin.a_b_c_d.part"},
      {"root/in/drop.bin", "\xc3\xa9t\xe2\x82\xac", "root/in/drop.bin._t_.part"},
      {"root/in/drop.bin", "", "root/in/drop.bin..part"},
      {"root/", "x", "root/.x.part"},
      {"root/in/..", "x", "root/in/../.x.part"},
      {"drop.bin", "x", "drop.bin.x.part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.string() + " " + c.id);
    EXPECT_EQ(temp_path_for(c.destination, c.id), c.temp);
  }
  EXPECT_EQ(sanitize_id_char(U'a'), U'a');
  EXPECT_EQ(sanitize_id_char(U'-'), U'-');
  EXPECT_EQ(sanitize_id_char(U'.'), U'_');
  EXPECT_EQ(sanitize_id_char(U'\u00e9'), U'_');
}

TEST(RequestedPath, MapsOntoTheRootOrIsRefused) {
  struct Case {
    std::string request;
    std::string result;  // the joined path, or the refusal text
  };
  // Shared tail of the refusals for requests that climb, start at a separator or name a drive.
  const std::string outside = ": must be root-relative";
  // Both slashes separate parts, and empty or "." parts are dropped. A part that is exactly ".."
  // is refused even where the path would stay inside, as in "a/../b", while "..x" is an ordinary
  // name. "C:" is refused only at the start, so "a/C:b" passes. Control characters are shown
  // escaped in the refusal; the row with a zero byte gives its length of 3 because the literal
  // alone would end at that byte.
  const std::vector<Case> cases = {
      {"notes/plan.md", "root/notes/plan.md"},
      {"notes\\plan.md", "root/notes/plan.md"},
      {"./notes//plan.md", "root/notes/plan.md"},
      {"notes/./plan.md/", "root/notes/plan.md"},
      {"a/C:b", "root/a/C:b"},
      {"..x/y..", "root/..x/y.."},
      {"../effects.log", "refused path ../effects.log" + outside},
      {"a/../b", "refused path a/../b" + outside},
      {"a\\..", "refused path a\\.." + outside},
      {"/etc/x", "refused path /etc/x" + outside},
      {"\\x", "refused path \\x" + outside},
      {"\\\\server\\share\\x", "refused path \\\\server\\share\\x" + outside},
      {"C:x", "refused path C:x" + outside},
      {"C:\\x", "refused path C:\\x" + outside},
      {"", "refused empty path"},
      {".", "refused empty path"},
      {"./.", "refused empty path"},
      {std::string("a\0b", 3), "refused path \"a\\u{0}b\": holds a control character"},
      {"a\nb", "refused path \"a\\nb\": holds a control character"},
      {"a\xc2\x85", "refused path \"a\\u{85}\": holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto got = validate_relative_path("root", c.request);
    // Compares text rather than paths, so the exact separators and the dropped trailing slash
    // count.
    EXPECT_EQ(got ? got->string() : got.error(), c.result);
  }
}

// The received count is the furthest end of any chunk written through this state, not the size of
// the file and not a sum of chunk lengths.
TEST_F(TempDir, BeginReceiveKeepsAnEarlierTempAndTracksTheHighWaterMark) {
  const fs::path dest = dir_ / "new" / "deep" / "file.bin";
  write_file(temp_path_for(dest, "t"), {9, 9, 9, 9});
  auto state = begin_receive("t", "remote/file.bin", dest, 0);
  ASSERT_TRUE(state) << state.error().text;
  // The four bytes already in the file are kept but not counted.
  EXPECT_EQ(state->received, 0u);
  EXPECT_EQ(fs::file_size(state->temp_path), 4u);

  // The chunk ends at 8 + 2 = 10, which becomes the count. Bytes 4 to 7 were written by nobody and
  // read back as zeros.
  ASSERT_TRUE(write_chunk_at(*state, 8, std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(state->received, 10u);
  EXPECT_EQ(read_file(state->temp_path), (std::vector<std::uint8_t>{9, 9, 9, 9, 0, 0, 0, 0, 1, 2}));
  // This chunk ends at 1, below the mark, so it changes the first byte and leaves the count at 10.
  ASSERT_TRUE(write_chunk_at(*state, 0, std::vector<std::uint8_t>{5}));
  EXPECT_EQ(state->received, 10u);
}

// The commit is judged by lengths on disk, not by what this receiver wrote: most rows write no
// chunk at all and still expect a definite outcome.
TEST_F(TempDir, CommitCases) {
  constexpr std::uint64_t kTotal = 150000;
  const std::string incomplete =
      "incomplete transfer x: temp holds neither 150000 bytes nor a "
      "committed final";
  struct Case {
    const char* name;
    std::optional<std::size_t> temp_len;     // what a dead receiver left, if anything
    std::optional<std::size_t> final_len;    // what the destination holds, if anything
    bool rewrite;                            // this receiver writes the whole file again
    std::string error;                       // empty: the commit succeeds
    // Salt 0 means the bytes came from the temporary file, 7 that the earlier destination is
    // untouched, and nullopt that no destination may exist.
    std::optional<std::uint8_t> final_salt;  // the destination's content afterwards
  };
  // A destination of the right length counts as an earlier commit only when no temporary file was
  // left. With 149999 bytes in the temporary file and 150000 in the destination the commit must
  // fail, since the leftover shows an unfinished transfer. In the last row 65536 stale bytes are
  // overwritten from offset 0 up to 150000.
  const std::vector<Case> cases = {
      {"temp of exactly total is moved over the destination", kTotal, std::nullopt, false, "", 0},
      {"temp replaces an existing destination", kTotal, kTotal, false, "", 0},
      {"no temp left and a destination of total: committed before", std::nullopt, kTotal, false, "",
       7},
      {"temp one byte short and no destination", kTotal - 1, std::nullopt, false, incomplete,
       std::nullopt},
      {"temp longer than total is not committed", kTotal + 1, std::nullopt, false, incomplete,
       std::nullopt},
      {"a stale temp of another length is never success, whatever the destination", kTotal - 1,
       kTotal, false, incomplete, 7},
      {"a replay rewrites the same bytes and commits", 65536, std::nullopt, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_ / "in" / "drop.bin";
    // The rows share one destination and one id, so a temporary file kept by a failed row would
    // otherwise be taken up by the next.
    fs::remove_all(dir_ / "in");
    if (c.temp_len) write_file(temp_path_for(dest, "x"), pattern(*c.temp_len));
    // Same length as a full temporary file but other bytes, so the final comparison can tell which
    // of the two survived.
    if (c.final_len) write_file(dest, pattern(*c.final_len, 7));

    auto state = begin_receive("x", "in/drop.bin", dest, kTotal);
    ASSERT_TRUE(state);
    if (c.rewrite) {
      const auto bytes = pattern(kTotal);
      ASSERT_TRUE(write_chunk_at(*state, 0, bytes));
    }
    const auto committed = commit_receive(*state, kTotal);
    if (c.error.empty()) {
      ASSERT_TRUE(committed) << committed.error().text;
      // Holds even where this receiver wrote nothing: a successful commit sets the count to the
      // total.
      EXPECT_EQ(state->received, kTotal);
      EXPECT_FALSE(fs::exists(state->temp_path));
    } else {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().kind, base::IoErrorKind::other);
      EXPECT_EQ(committed.error().text, c.error);
      // A failed commit keeps the temporary file, so what was received is not lost.
      EXPECT_TRUE(fs::exists(state->temp_path));
    }
    if (c.final_salt) {
      EXPECT_EQ(read_file(dest), pattern(kTotal, *c.final_salt));
    } else {
      EXPECT_FALSE(fs::exists(dest));
    }
    // Checked after both outcomes: a commit ends the state even when it fails, and continuing
    // takes a new begin_receive.
    const auto after = write_chunk_at(*state, 0, std::vector<std::uint8_t>{1});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "chunk after commit");
  }
}

// Past the first kWriteInlineBytes the chunks are written by the transfer's own thread: in any
// order and repeated, they land where they belong, and the commit waits for the last of them.
TEST_F(TempDir, ALargeReceiveIsWrittenWholeWhateverTheOrderOfItsChunks) {
  const fs::path dest = dir_ / "in" / "large.bin";
  // The extra 12345 bytes make the last chunk a short one.
  const auto bytes = pattern(3 * kWriteInlineBytes + 12345);
  const std::span<const std::uint8_t> all(bytes);
  // The total is given as 0 because it is not known yet; the commit supplies it, as in a fetch,
  // where the length arrives with the closing record.
  auto state = begin_receive("big", "in/large.bin", dest, 0);
  ASSERT_TRUE(state);
  constexpr std::size_t kChunk = 65536;
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) offsets.push_back(at);
  // Needs at least 41 chunks. Chunk 40 now comes early and lifts the count to 41 * 65536 = 2686976
  // while chunk 20 is still to come.
  std::swap(offsets[20], offsets[40]);
  offsets.push_back(offsets[30]);  // a replayed chunk
  for (const std::size_t at : offsets) {
    ASSERT_TRUE(write_chunk_at(*state, at, all.subspan(at, std::min(kChunk, bytes.size() - at))));
    // A plain sum of lengths would pass the file size on the replayed chunk; the furthest end does
    // not.
    EXPECT_LE(state->received, bytes.size());
  }
  ASSERT_TRUE(commit_receive(*state, bytes.size()));
  EXPECT_EQ(state->received, bytes.size());
  EXPECT_EQ(read_file(dest), bytes);
}

// A chunk handed over in its own buffer is taken, not copied: the caller reuses the buffer it gets
// back for the next chunk at once, scribbling over it first, and the file still holds every
// chunk's bytes.
TEST_F(TempDir, ChunksHandedOverInTheirBuffersAreTakenWhole) {
  const fs::path dest = dir_ / "in" / "taken.bin";
  const auto bytes = pattern(3 * kWriteInlineBytes + 777);
  auto state = begin_receive("taken", "in/taken.bin", dest, 0);
  ASSERT_TRUE(state);
  constexpr std::size_t kChunk = 65536;
  std::vector<std::uint8_t> buffer;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    // Refilled in full on each round, as nothing is assumed about what the buffer holds after the
    // call.
    buffer.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    ASSERT_TRUE(write_chunk_at(*state, at, buffer));
    // If the writer still used this memory, 0xEE bytes would show up in the file.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
  }
  ASSERT_TRUE(commit_receive(*state, bytes.size()));
  EXPECT_EQ(read_file(dest), bytes);
}

// The writer thread is woken for a few chunks at a time; the commit writes those left over, down
// to a single one past the inline part.
TEST_F(TempDir, TheLastFewChunksOfALargeReceiveAreWrittenByTheCommit) {
  for (const std::size_t extra : {1u, 2u, 5u}) {
    SCOPED_TRACE(std::to_string(extra) + " chunks past the inline part");
    const fs::path dest = dir_ / "in" / ("tail-" + std::to_string(extra) + ".bin");
    constexpr std::size_t kChunk = 65536;
    // Whole chunks only: the loop below takes kChunk bytes each time without clipping, so
    // kWriteInlineBytes must be a multiple of kChunk.
    const auto bytes = pattern(kWriteInlineBytes + extra * kChunk);
    const std::span<const std::uint8_t> all(bytes);
    auto state = begin_receive("tail", "in/tail.bin", dest, 0);
    ASSERT_TRUE(state);
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      ASSERT_TRUE(write_chunk_at(*state, at, all.subspan(at, kChunk)));
    }
    ASSERT_TRUE(commit_receive(*state, bytes.size()));
    EXPECT_EQ(read_file(dest), bytes);
  }
}

// A write that fails on the writer thread is never a success: it comes back from a later chunk
// or from the commit, which then leaves the destination alone.
TEST_F(TempDir, AWriteThatFailsOffTheReceivingThreadFailsTheReceive) {
  const fs::path dest = dir_ / "in" / "large.bin";
  const auto bytes = pattern(2 * kWriteInlineBytes);
  auto state = begin_receive("bad", "in/large.bin", dest, 0);
  ASSERT_TRUE(state);
  // Writes into a descriptor open for reading only fail.
  state->file.reset(::open(state->temp_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(state->file);
  std::optional<base::IoError> failure;
  // When the failure surfaces depends on how far the writer thread has got, so the loop accepts it
  // from whichever call reports it first.
  for (std::size_t at = kWriteInlineBytes; at < bytes.size() && !failure; at += 65536) {
    auto written = write_chunk_at(*state, at, std::span(bytes).subspan(at, 65536));
    if (!written) failure = written.error();
  }
  // Each chunk was accepted, which only means it was handed over; the commit must now report the
  // failed write.
  if (!failure) {
    auto committed = commit_receive(*state, bytes.size());
    ASSERT_FALSE(committed);
    failure = committed.error();
  }
  // Finding the text at position 0 means the message starts with it. What follows the colon is the
  // system's wording and is left open.
  EXPECT_EQ(failure->text.rfind("write " + state->temp_path.string() + ":", 0), 0u)
      << failure->text;
  EXPECT_FALSE(fs::exists(dest));
}

// Three receivers with the same id and destination share one temporary name, so each carries on
// from what the previous one left on disk.
TEST_F(TempDir, TwoReceiversOfOneTransferCommitExactlyOnce) {
  const fs::path dest = dir_ / "in" / "drop.bin";
  const auto bytes = pattern(150000);
  const std::span<const std::uint8_t> all(bytes);
  {
    // The first receiver writes the first chunk and dies.
    auto first = begin_receive("xferR", "in/drop.bin", dest, bytes.size());
    ASSERT_TRUE(first);
    ASSERT_TRUE(write_chunk_at(*first, 0, all.first(65536)));
  }
  // Dropping a state without a commit leaves its file behind; removing it takes an explicit
  // discard.
  ASSERT_TRUE(fs::exists(temp_path_for(dest, "xferR")));
  EXPECT_FALSE(fs::exists(dest));

  auto second = begin_receive("xferR", "in/drop.bin", dest, bytes.size());
  ASSERT_TRUE(second);
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    // The offsets are 0, 65536 and 131072, and the last chunk is clipped to 18928 bytes.
    ASSERT_TRUE(write_chunk_at(*second, at,
                               all.subspan(at, std::min<std::size_t>(65536, bytes.size() - at))));
  }
  ASSERT_TRUE(commit_receive(*second, bytes.size()));
  EXPECT_EQ(read_file(dest), bytes);

  // A third that replays nothing but the end finds the commit done and changes nothing.
  auto third = begin_receive("xferR", "in/drop.bin", dest, bytes.size());
  ASSERT_TRUE(third);
  ASSERT_TRUE(commit_receive(*third, bytes.size()));
  EXPECT_EQ(read_file(dest), bytes);
  // Beginning the third receiver must not leave a temporary file behind once its commit has
  // succeeded.
  for (const auto& entry : fs::directory_iterator(dest.parent_path())) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

// A regular file stands where a folder is needed. Only a nonzero system code is asked for, not a
// particular one.
TEST_F(TempDir, AFolderThatCannotBeMadeFailsTheBegin) {
  write_file(dir_ / "blocker", {1});
  const auto state = begin_receive("x", "p", dir_ / "blocker" / "sub" / "f", 0);
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().os_code, 0);
}

// The serve root with a link that stays inside it and one that leads out, in both resolutions.
class Beneath : public TempDir, public ::testing::WithParamInterface<BeneathResolution> {
 protected:
  void SetUp() override {
    // Comes first because it creates dir_, on which each path below is built.
    TempDir::SetUp();
    root_ = dir_ / "root";
    fs::create_directories(root_ / "notes");
    fs::create_directories(dir_ / "outside");
    write_file(root_ / "notes" / "plan.md", {1, 2, 3});
    write_file(dir_ / "outside" / "secret", {6, 6, 6});
    fs::create_directory_symlink(dir_ / "outside", root_ / "out");
    // The target is relative, so it is resolved from the folder holding the link and stays within
    // the root.
    fs::create_directory_symlink("notes", root_ / "alias");
    fs::create_symlink(dir_ / "outside" / "secret", root_ / "notes" / "leak");
  }
  ServeRoot open_root() {
    auto root = ServeRoot::open(root_, GetParam());
    // A non-fatal check, because the fatal ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(root);
    return std::move(*root);
  }
  fs::path root_;
};

TEST_P(Beneath, OpensInsideAndRefusesLinksLeadingOut) {
  const auto root = open_root();
  const auto names = [](std::string_view request) { return *split_requested_path(request); };
  EXPECT_TRUE(root.open_beneath(names("notes/plan.md"), O_RDONLY));
  // The link is a folder on the way in the first path and the final name in the second; both
  // positions must be covered.
  for (const char* escape : {"out/secret", "notes/leak"}) {
    SCOPED_TRACE(escape);
    const auto got = root.open_beneath(names(escape), O_RDONLY);
    ASSERT_FALSE(got);
    // The kernel reports EXDEV for a path that leaves the root, while the walk reports ELOOP for
    // meeting a link at all.
    EXPECT_EQ(got.error().os_code, GetParam() == BeneathResolution::kernel ? EXDEV : ELOOP);
  }
  // A link that stays inside is followed where the kernel can check it, refused by the walk.
  EXPECT_EQ(root.open_beneath(names("alias/plan.md"), O_RDONLY).has_value(),
            GetParam() == BeneathResolution::kernel);
}

TEST_P(Beneath, APushThroughALinkWritesNothingOutside) {
  const auto root = open_root();
  const auto names = *split_requested_path("out/new/drop.bin");
  const auto state = begin_receive_beneath(root, names, "x", "out/new/drop.bin", 3);
  ASSERT_FALSE(state);
  // Together with the count below this shows that no "new" folder was made through the link before
  // the refusal; a check of the first entry alone could miss a second one.
  EXPECT_EQ(fs::directory_iterator(dir_ / "outside")->path(), dir_ / "outside" / "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 1);

  // The same root accepts a push whose folders do not exist yet, so the refusal above is due to
  // the link and not to the missing folders.
  auto inside = begin_receive_beneath(root, *split_requested_path("in/deep/drop.bin"), "x",
                                      "in/deep/drop.bin", 3);
  ASSERT_TRUE(inside) << inside.error().text;
  EXPECT_EQ(inside->temp_path, root_ / "in" / "deep" / "drop.bin.x.part");
  ASSERT_TRUE(write_chunk_at(*inside, 0, std::vector<std::uint8_t>{4, 5, 6}));
  ASSERT_TRUE(commit_receive(*inside, 3));
  EXPECT_EQ(read_file(root_ / "in" / "deep" / "drop.bin"), (std::vector<std::uint8_t>{4, 5, 6}));
}

// Reading notes/leak is refused, but receiving onto it is allowed: the bytes go to a temporary
// file beside the link, and the commit then takes over the name without opening what the link
// points to.
TEST_P(Beneath, ALinkAtTheDestinationIsReplacedNotFollowed) {
  const auto root = open_root();
  auto state =
      begin_receive_beneath(root, *split_requested_path("notes/leak"), "x", "notes/leak", 1);
  ASSERT_TRUE(state) << state.error().text;
  ASSERT_TRUE(write_chunk_at(*state, 0, std::vector<std::uint8_t>{7}));
  ASSERT_TRUE(commit_receive(*state, 1));
  // Following the link would have left the single byte 7 here.
  EXPECT_EQ(read_file(dir_ / "outside" / "secret"), (std::vector<std::uint8_t>{6, 6, 6}));
  EXPECT_FALSE(fs::is_symlink(root_ / "notes" / "leak"));
}

// Runs each Beneath test once per resolution. The last argument names the runs, so a failure reads
// as "kernel" or "walk" instead of an index.
INSTANTIATE_TEST_SUITE_P(Resolutions, Beneath,
                         ::testing::Values(BeneathResolution::kernel, BeneathResolution::walk),
                         [](const auto& info) {
                           return info.param == BeneathResolution::kernel ? "kernel" : "walk";
                         });

}  // namespace
}  // namespace yav::xfer
