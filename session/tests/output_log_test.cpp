/*
 * Drives the output log against real writer threads and connections. The usual path is to attach
 * peers, append chunks, then detach the subscribers or destroy the log so that their queues close,
 * drop the test's own reference to each connection, and only then read what arrived at the peer.
 * That order matters because the writers run on their own, and what they sent is settled only once
 * they have finished. Where the stall time matters, a clock moved by hand stands in for the real
 * one. Tests that give the log an endpoint also compare the text of its info file.
 */
#include "session/output_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "session/tests/info_file.hpp"
#include "wire/tests/frame_peer.hpp"

namespace yav::session {
namespace {

using namespace std::chrono_literals;
using wire::AttachIntent;
using wire::testing::FramePeer;
using wire::testing::kinds_of;
using Role = wire::SubscribeOutcome::Role;

// The view borrows the string's bytes. A temporary passed in lives until the end of the full
// expression, which covers the append call around it, but the span must not be stored in a
// variable.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A clock the test moves by hand.
struct FakeClock {
  // The function made by clock() copies this pointer, so the log sees each later advance, and its
  // clock stays valid even if the FakeClock goes first.
  std::shared_ptr<std::atomic<MonotonicTime::rep>> ticks =
      std::make_shared<std::atomic<MonotonicTime::rep>>(1'000'000'000);
  MonotonicClock clock() const {
    return [ticks = ticks] { return MonotonicTime(MonotonicTime::duration(ticks->load())); };
  }
  // Adds to the raw tick count, so it relies on a steady_clock that ticks in nanoseconds. A
  // negative step moves the clock back.
  void advance(std::chrono::nanoseconds by) { ticks->fetch_add(by.count()); }
};

std::uint64_t seq_of(const wire::Envelope& frame) {
  return frame.payload.at("seq").get<std::uint64_t>();
}

std::string data_of(const wire::Envelope& frame) {
  auto bytes = base::decode_b64(frame.payload.at("data_b64").get<std::string>());
  EXPECT_TRUE(bytes);
  return std::string(bytes->begin(), bytes->end());
}

// Keeps the order of arrival, so comparing the result with a list of seqs checks order, gaps and
// repeats at once.
std::vector<std::uint64_t> output_seqs(const std::vector<wire::Envelope>& frames) {
  std::vector<std::uint64_t> seqs;
  for (const auto& frame : frames) {
    if (frame.kind == "output") seqs.push_back(seq_of(frame));
  }
  return seqs;
}

// Half-open: range(0, 3) gives 0, 1, 2, and equal bounds give an empty list.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t end) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = first; s < end; ++s) out.push_back(s);
  return out;
}

// Waits, bounded, until nobody but the test and `others` holds `conn`: the writer threads that
// held it have ended.
bool writers_ended(const std::shared_ptr<wire::ConnWriter>& conn, long others) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The 1 is the caller's own reference. A controller that is still attached needs others = 1,
  // because the log's handle keeps the connection even after the writer thread has ended.
  while (conn.use_count() > 1 + others) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(OutputLog, SeqsCountFromZeroAndTheRingKeepsTheNewest) {
  OutputLog log(1, 4096, "", 24, 80);
  for (int i = 0; i < 5000; ++i) (void)log.append(bytes_of("x"));
  const auto seqs = log.ring_seqs();
  ASSERT_EQ(seqs.size(), 4096u);
  // 5000 chunks less the 4096 kept leaves 904 dropped, seqs 0 to 903, so 904 is the oldest one
  // left.
  EXPECT_EQ(seqs.front(), 904u);
  EXPECT_EQ(seqs.back(), 4999u);
  EXPECT_EQ(log.next_seq(), 5000u);
}

TEST(OutputLog, ReplayFromASeqAfterTheRingWrapped) {
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> replayed;
  };
  // Ten chunks in a ring of four leave seqs 6 to 9. A start before 6 gets what is left from 6 on.
  // A start at 10, the next seq, or far beyond it is accepted and replays nothing.
  const Case cases[] = {
      {0, {6, 7, 8, 9}}, {6, {6, 7, 8, 9}}, {8, {8, 9}}, {9, {9}}, {10, {}}, {1000, {}},
  };
  OutputLog log(7, 4, "", 24, 80);
  for (int i = 0; i < 10; ++i) (void)log.append(bytes_of("chunk" + std::to_string(i)));
  for (const auto& c : cases) {
    SCOPED_TRACE("from seq " + std::to_string(c.from));
    auto viewer = FramePeer::make();
    auto controller = FramePeer::make();
    log.add_viewer(viewer.conn, c.from);
    log.set_controller(controller.conn, std::nullopt, c.from);
    // Detaching straight after attaching must not cut the replay short: the checks below expect
    // every kept chunk on both connections. A controller that is replaced is treated differently
    // and abandons its backlog.
    log.remove_subscriber(*viewer.conn);
    log.remove_subscriber(*controller.conn);
    viewer.conn.reset();
    controller.conn.reset();

    const auto seen = viewer.rest();
    ASSERT_FALSE(seen.empty());
    // A viewer always starts with the session's size, even with nothing to replay.
    EXPECT_EQ(seen.front().kind, "size");
    EXPECT_EQ(seen.front().payload, (base::Json{{"session_id", 7}, {"rows", 24}, {"cols", 80}}));
    EXPECT_EQ(output_seqs(seen), c.replayed);
    EXPECT_EQ(seen.size(), c.replayed.size() + 1);

    const auto driven = controller.rest();
    EXPECT_EQ(output_seqs(driven), c.replayed);
    // No extra frame here, unlike the viewer's count above: a controller is not sent the size.
    EXPECT_EQ(driven.size(), c.replayed.size());
    for (const auto& frame : driven)
      EXPECT_EQ(data_of(frame), "chunk" + std::to_string(seq_of(frame)));
  }
}

// The subscriber already in control when a subscribe arrives.
enum class Holder { none, unlabelled, labelled_p };

// Taken together, the rows say this. A viewer intent watches, whoever is in control. With no
// controller, or an unlabelled one, control and take both win. Against a labelled controller, a
// subscriber without a label is made a viewer, one with the same label replaces it, and one with
// another label is refused for control but displaces it with take.
TEST(OutputLog, AttachRules) {
  struct Case {
    const char* name;
    Holder holder;
    AttachIntent intent;
    std::optional<std::string> by;
    // For a refusal the text is the label of the controller that stays; in the other rows it is
    // empty.
    wire::SubscribeOutcome outcome;
    bool new_controls;  // the subscriber is the controller afterwards
    bool displaced;     // the old controller was sent "displaced"
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"viewer, nobody in control",
       Holder::none,
       AttachIntent::viewer,
       none,
       {Role::viewer, ""},
       false,
       false},
      {"control, nobody in control",
       Holder::none,
       AttachIntent::control,
       none,
       {Role::controller, ""},
       true,
       false},
      {"take, nobody in control",
       Holder::none,
       AttachIntent::take,
       "q",
       {Role::controller, ""},
       true,
       false},
      {"viewer beside an unlabelled controller",
       Holder::unlabelled,
       AttachIntent::viewer,
       "q",
       {Role::viewer, ""},
       false,
       false},
      {"unlabelled control replaces the unlabelled",
       Holder::unlabelled,
       AttachIntent::control,
       none,
       {Role::controller, ""},
       true,
       false},
      {"labelled control replaces the unlabelled",
       Holder::unlabelled,
       AttachIntent::control,
       "q",
       {Role::controller, ""},
       true,
       false},
      {"labelled take of the unlabelled is plain control",
       Holder::unlabelled,
       AttachIntent::take,
       "q",
       {Role::controller, ""},
       true,
       false},
      {"viewer beside p",
       Holder::labelled_p,
       AttachIntent::viewer,
       "p",
       {Role::viewer, ""},
       false,
       false},
      {"unlabelled control of p watches",
       Holder::labelled_p,
       AttachIntent::control,
       none,
       {Role::viewer, ""},
       false,
       false},
      {"unlabelled take of p watches",
       Holder::labelled_p,
       AttachIntent::take,
       none,
       {Role::viewer, ""},
       false,
       false},
      {"p again replaces p",
       Holder::labelled_p,
       AttachIntent::control,
       "p",
       {Role::controller, ""},
       true,
       false},
      {"take by p of p is plain control",
       Holder::labelled_p,
       AttachIntent::take,
       "p",
       {Role::controller, ""},
       true,
       false},
      {"control by q is refused",
       Holder::labelled_p,
       AttachIntent::control,
       "q",
       {Role::busy_controlled, "p"},
       false,
       false},
      {"take by q displaces p",
       Holder::labelled_p,
       AttachIntent::take,
       "q",
       {Role::took_control, ""},
       true,
       true},
      {"by labels compare byte for byte",
       Holder::labelled_p,
       AttachIntent::control,
       "P",
       {Role::busy_controlled, "p"},
       false,
       false},
      {"an empty label is a label",
       Holder::unlabelled,
       AttachIntent::take,
       "",
       {Role::controller, ""},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto old = FramePeer::make();
    auto fresh = FramePeer::make();
    std::vector<wire::Envelope> old_frames;
    {
      OutputLog log(3, 16, "", 24, 80);
      if (c.holder != Holder::none) {
        log.set_controller(
            old.conn, c.holder == Holder::labelled_p ? std::optional<std::string>("p") : none, 0);
      }
      // Nothing has been appended to this log, so no output can reach the old controller. Whatever
      // it receives comes from this attach alone, which lets the checks below demand exactly one
      // frame or none.
      const auto outcome = log.attach_subscriber(fresh.conn, 0, c.intent, c.by);
      EXPECT_EQ(outcome, c.outcome);
      EXPECT_EQ(log.is_controller(*fresh.conn), c.new_controls);
      const bool watches = c.outcome.role == Role::viewer;
      // A refused subscriber is neither controller nor viewer, so the count stays 0 for it as
      // well.
      EXPECT_EQ(log.viewer_count(), watches ? 1u : 0u);
      if (c.new_controls) {
        EXPECT_EQ(log.controller_by(), c.by);
      }
      // A refusal must leave the present controller attached, not merely turn the newcomer away.
      if (c.outcome.role == Role::busy_controlled) {
        EXPECT_TRUE(log.is_controller(*old.conn));
      }
    }
    // The log is gone: every writer has written what it held and let its connection go.
    old.conn.reset();
    fresh.conn.reset();
    old_frames = old.rest();
    // Only a take from a holder with a different label is announced. A controller replaced in
    // another way gets no frame about it.
    if (c.displaced) {
      ASSERT_EQ(kinds_of(old_frames), std::vector<std::string>{"displaced"});
      EXPECT_EQ(old_frames[0].payload, (base::Json{{"session_id", 3}, {"by", *c.by}}));
    } else {
      EXPECT_TRUE(old_frames.empty());
    }
  }
}

TEST(OutputLog, ViewerCapRefusesViewersButNotAnUnlabelledControlOfALabelledSession) {
  OutputLog log(4, 16, "", 24, 80);
  auto controller = FramePeer::make();
  log.set_controller(controller.conn, "p", 0);
  std::vector<FramePeer> viewers;
  for (std::size_t i = 0; i < kMaxViewers; ++i) {
    viewers.push_back(FramePeer::make());
    EXPECT_EQ(log.attach_subscriber(viewers.back().conn, 0, AttachIntent::viewer, std::nullopt),
              (wire::SubscribeOutcome{Role::viewer, ""}));
  }
  auto extra = FramePeer::make();
  EXPECT_EQ(log.attach_subscriber(extra.conn, 0, AttachIntent::viewer, std::nullopt),
            (wire::SubscribeOutcome{Role::busy_controlled, "viewer cap reached"}));
  // The refusal attached nothing, so the same connection can be used for the next subscribe.
  EXPECT_EQ(log.viewer_count(), kMaxViewers);
  // The cap applies to the viewer intent alone. An unlabelled control that meets label p is turned
  // into a viewer without that check and becomes number 33.
  EXPECT_EQ(log.attach_subscriber(extra.conn, 0, AttachIntent::control, std::nullopt),
            (wire::SubscribeOutcome{Role::viewer, ""}));
  EXPECT_EQ(log.viewer_count(), kMaxViewers + 1);
}

TEST(OutputLog, TakeQueuesDisplacedBehindTheOutputAlreadyQueued) {
  auto p = FramePeer::make();
  auto q = FramePeer::make();
  {
    OutputLog log(5, 16, "", 24, 80);
    log.set_controller(p.conn, "p", 0);
    for (int i = 0; i < 3; ++i) (void)log.append(bytes_of("a"));
    // Seq 3 is the next one to be given out, so q gets no replay and its first frame is the chunk
    // appended below. The three earlier chunks belong to p alone.
    EXPECT_EQ(log.attach_subscriber(q.conn, 3, AttachIntent::take, "q"),
              (wire::SubscribeOutcome{Role::took_control, ""}));
    (void)log.append(bytes_of("b"));
  }
  p.conn.reset();
  q.conn.reset();
  const auto to_p = p.rest();
  EXPECT_EQ(kinds_of(to_p), (std::vector<std::string>{"output", "output", "output", "displaced"}));
  EXPECT_EQ(output_seqs(to_p), range(0, 3));
  EXPECT_EQ(output_seqs(q.rest()), std::vector<std::uint64_t>{3});
}

TEST(OutputLog, AControllerReplacedDuringItsBacklogStopsAtOnce) {
  auto p = FramePeer::make(/*small_buffer=*/true);
  auto q = FramePeer::make();
  const std::string kilobyte(1024, 'k');
  {
    OutputLog log(6, 1000, "", 24, 80);
    // In base64 each chunk takes 1368 characters, so the whole backlog exceeds 1.3 MB, which p's
    // small buffer is not expected to take in while p does not read.
    for (int i = 0; i < 1000; ++i) (void)log.append(bytes_of(kilobyte));
    // p does not read: its writer is held up inside the backlog by the full socket.
    log.set_controller(p.conn, "p", 0);
    EXPECT_EQ(log.attach_subscriber(q.conn, 1000, AttachIntent::take, "q").role,
              Role::took_control);
  }
  p.conn.reset();
  q.conn.reset();
  const auto to_p = p.rest();
  // A prefix of the backlog and nothing after it, not even "displaced".
  ASSERT_LT(to_p.size(), 1000u);
  // The size counts every frame but output_seqs only the output ones, so a frame of another kind
  // would fail this comparison as surely as a gap.
  EXPECT_EQ(output_seqs(to_p), range(0, to_p.size()));
}

TEST(OutputLog, StalledControllerIsDetachedOnlyAfterFiveSeconds) {
  FakeClock time;
  OutputLog log(8, 8, "", 24, 80, time.clock());
  auto p = FramePeer::make(/*small_buffer=*/true);
  log.set_controller(p.conn, "p", 0);
  const wire::ConnWriter* p_writer = p.conn.get();

  // Enough chunks to fill the socket and then every place of the queue; all of them lost
  // after that, none detaching the controller while the clock stands still.
  constexpr std::uint64_t kChunks = kControllerQueueFrames + 2000;
  // The clock does not move in this loop, so every frame the queue accepts carries the same time
  // and a refusal finds no time elapsed.
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    ASSERT_FALSE(log.append(bytes_of("x")).stalled) << "chunk " << i;
  }
  // The next refusal comes 4.999 s after the last accepted frame, just inside the limit. The
  // further millisecond below makes it exactly 5 s, which already counts as stalled.
  time.advance(kControllerStallLimit - 1ms);
  EXPECT_FALSE(log.append(bytes_of("x")).stalled);
  EXPECT_TRUE(log.is_controller(*p_writer));

  time.advance(1ms);
  const auto outcome = log.append(bytes_of("x"));
  ASSERT_TRUE(outcome.stalled);
  // append only reports the stall; the controller stays attached until this call, which
  // drain_chunk makes in normal running.
  log.drop_stalled_controller(outcome.generation);
  EXPECT_FALSE(log.controller_by());
  EXPECT_FALSE(log.is_controller(*p_writer));

  // The writer delivers what it had queued, in order: a gap-free run from seq 0, then whatever
  // found room again after the first loss (when the writer got to run between two appends).
  // resume_seq stops right after the run, at the first frame the controller lost.
  p.conn.reset();
  const auto delivered = output_seqs(p.rest());
  ASSERT_FALSE(delivered.empty());
  EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
  // Sorted and without equal neighbours means strictly increasing, so no chunk was delivered
  // twice.
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end());
  // Counts the leading seqs that equal their own position. If 0, 1, 2, 5, 6 were delivered,
  // position 3 holds 5 and the run is 3. Later deliveries must not move resume_seq past the gap,
  // or a client resuming there would miss 3 and 4.
  std::uint64_t run = 0;
  while (run < delivered.size() && delivered[run] == run) ++run;
  ASSERT_LT(run, kChunks);
  EXPECT_EQ(log.resume_seq(), run);
}

TEST(OutputLog, ClockGoingBackwardsCountsAsNoTime) {
  FakeClock time;
  OutputLog log(9, 8, "", 24, 80, time.clock());
  auto p = FramePeer::make(/*small_buffer=*/true);
  log.set_controller(p.conn, std::nullopt, 0);
  for (std::uint64_t i = 0; i < kControllerQueueFrames + 2000; ++i) (void)log.append(bytes_of("x"));
  // The last accepted frame now lies an hour in the future. The negative difference must not be
  // read as a long wait, which would detach the controller at the next refusal.
  time.advance(-1h);
  EXPECT_FALSE(log.append(bytes_of("x")).stalled);
}

TEST(OutputLog, AControllerWhoseWriterEndedIsDroppedUnlessReplacedMeanwhile) {
  OutputLog log(10, 8, "", 24, 80);
  (void)log.append(bytes_of("x"));
  auto gone = FramePeer::make();
  gone.reader.reset();  // the client has gone: the first write fails and the writer ends
  // Seq 0 is already in the ring, so the writer has a backlog to send and meets the broken
  // connection without another append.
  log.set_controller(gone.conn, std::nullopt, 0);
  ASSERT_TRUE(writers_ended(gone.conn, /*others=*/1));

  // This log runs on the real clock, and no five seconds have passed: a queue whose writer has
  // ended is reported at once.
  const auto outcome = log.append(bytes_of("y"));
  ASSERT_TRUE(outcome.stalled);
  // Someone else took control between the append and the drop: it stays.
  auto next = FramePeer::make();
  log.set_controller(next.conn, "n", 2);
  // The generation is that of the controller that has gone. The newer one has raised the number,
  // so this call must do nothing.
  log.drop_stalled_controller(outcome.generation);
  EXPECT_TRUE(log.is_controller(*next.conn));

  const auto again = log.append(bytes_of("z"));
  EXPECT_FALSE(again.stalled);
  // Exactly one controller was set in between, and the drop that did nothing must not have raised
  // the number.
  EXPECT_EQ(again.generation, outcome.generation + 1);
}

TEST(OutputLog, AViewerThatDoesNotReadIsEvictedAndToldAfterItsQueue) {
  // The file has to exist before the viewer attaches, since the log adds its key to it and ignores
  // failures.
  const auto folder = testing::make_info_file("evict-me");
  OutputLog log(11, 8, "evict-me", 24, 80);
  auto viewer = FramePeer::make(/*small_buffer=*/true);
  EXPECT_EQ(log.attach_subscriber(viewer.conn, 0, AttachIntent::viewer, std::nullopt).role,
            Role::viewer);
  EXPECT_EQ(
      testing::read_info_text(folder),
      R"({"id":"x","started":"t","pid":1,"session_id":"s","state":"running","viewer_count":1})");

  std::uint64_t appended = 0;
  // The upper bound turns a viewer that is never evicted into a failed assertion below instead of
  // an endless loop.
  while (log.viewer_count() == 1 && appended < 100'000) {
    (void)log.append(bytes_of("x"));
    ++appended;
  }
  ASSERT_EQ(log.viewer_count(), 0u);
  // With no viewers left the key is taken out again, not written as 0, so the text matches the
  // original exactly.
  EXPECT_EQ(testing::read_info_text(folder), testing::kFiveKeys);

  viewer.conn.reset();
  const auto frames = viewer.rest();
  // Also guards the iterators below, which step over the first and the last frame.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().kind, "size");
  EXPECT_EQ(frames.back().kind, "viewer_evicted");
  EXPECT_EQ(frames.back().payload, (base::Json{{"session_id", 11}}));
  const std::vector<wire::Envelope> middle(frames.begin() + 1, frames.end() - 1);
  // Everything the viewer's queue had accepted, in order, and nothing after the eviction.
  EXPECT_EQ(output_seqs(middle), range(0, middle.size()));
  // The append that ended the loop was the one refused. If that was the 300th, seqs 0 to 298 were
  // delivered, which is 299 frames, and seq 299 was lost.
  EXPECT_EQ(middle.size() + 1, appended);
}

TEST(OutputLog, SizeGoesToViewersOnlyAndUnsubscribingIsNoEviction) {
  auto controller = FramePeer::make();
  auto viewer = FramePeer::make();
  OutputLog log(12, 8, "", 24, 80);
  log.set_controller(controller.conn, std::nullopt, 0);
  log.add_viewer(viewer.conn, 0);
  log.add_viewer(controller.conn, 0);  // one connection may control and watch at once
  log.set_size(40, 100);
  EXPECT_EQ(log.rows(), 40);
  EXPECT_EQ(log.cols(), 100);

  {
    // These copies own the connections too. The block releases them, as they would otherwise
    // outlive the resets below and keep the connections alive.
    const auto conns = log.subscriber_conns();
    // The list is not reduced to distinct connections: the one that both controls and watches
    // appears twice, first as the controller.
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_EQ(conns[0], controller.conn);
  }

  log.remove_subscriber(*controller.conn);  // as controller and as viewer
  EXPECT_FALSE(log.is_controller(*controller.conn));
  EXPECT_EQ(log.viewer_count(), 1u);
  log.remove_subscriber(*viewer.conn);
  controller.conn.reset();
  viewer.conn.reset();

  const auto to_viewer = viewer.rest();
  // One size comes from attaching and one from set_size. No eviction notice follows, although the
  // viewer was removed by the log.
  ASSERT_EQ(kinds_of(to_viewer), (std::vector<std::string>{"size", "size"}));
  EXPECT_EQ(to_viewer[1].payload, (base::Json{{"session_id", 12}, {"rows", 40}, {"cols", 100}}));
  // The controller's connection saw the size only through its own viewer.
  EXPECT_EQ(kinds_of(controller.rest()), (std::vector<std::string>{"size", "size"}));
}

TEST(OutputLog, DrivenByFollowsTheController) {
  const auto folder = testing::make_info_file("driven");
  OutputLog log(13, 8, "driven", 24, 80);
  auto p = FramePeer::make();
  log.set_controller(p.conn, "p", 0);
  // The whole text is compared, so the update must also leave the five existing keys and their
  // order as they were.
  EXPECT_EQ(
      testing::read_info_text(folder),
      R"({"id":"x","started":"t","pid":1,"session_id":"s","state":"running","driven_by":"p"})");
  log.clear_controller();
  EXPECT_EQ(testing::read_info_text(folder), testing::kFiveKeys);
}

TEST(OutputLog, DrainChunkDetachesAStalledController) {
  auto log = make_shared_log(14, 8, "", 24, 80);
  auto gone = FramePeer::make();
  gone.reader.reset();
  // The guard is a temporary and gives the lock back at the end of the statement. Held in a
  // variable, it would block drain_chunk, which takes the same lock.
  log->lock()->set_controller(gone.conn, std::nullopt, 0);
  drain_chunk(*log, bytes_of("x"));  // the backlog is empty: this chunk is the first write
  ASSERT_TRUE(writers_ended(gone.conn, /*others=*/1));
  // The first chunk was queued and its write ended the writer. This one finds the queue without a
  // reader, and drain_chunk acts on the reported stall itself.
  drain_chunk(*log, bytes_of("y"));
  EXPECT_FALSE(log->lock()->is_controller(*gone.conn));
  EXPECT_EQ(session_info_of(14, "e", *log).controller_by, std::nullopt);
}

}  // namespace
}  // namespace yav::session
