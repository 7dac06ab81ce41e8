// The chunk log and the presence log against real broker connection writers.

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nethost/presence_log.hpp"
#include "nethost/stream_log.hpp"
#include "nethost/stream_memory.hpp"
#include "nethost/tests/nethost_support.hpp"
#include "wire/codec.hpp"
#include "wire/msg.hpp"

namespace yav::nethost {
namespace {

using testing::data_of;
using testing::FrameSink;
using testing::pattern;

std::vector<std::uint64_t> data_seqs(const std::vector<wire::Envelope>& frames) {
  std::vector<std::uint64_t> seqs;
  for (const auto& f : frames) {
    if (f.kind == "net-stream-data") seqs.push_back(f.payload.at("seq").get<std::uint64_t>());
  }
  return seqs;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

const auto kNow = StreamClock::time_point() + std::chrono::hours(1);

// Blocks for the logs of these tests, which keep few chunks.
ChunkBytes chunk_of(const std::vector<std::uint8_t>& bytes) {
  static const auto pool = ChunkPool::create(64 * kChunkBlockBytes);
  auto block = pool->try_take();
  EXPECT_TRUE(block);
  std::copy(bytes.begin(), bytes.end(), block->bytes().begin());
  return ChunkBytes{std::move(*block), bytes.size()};
}

// A log of `chunks` two-byte chunks; finished when asked.
std::unique_ptr<StreamLog> filled_log(std::uint64_t chunks, bool finished,
                                      std::uint64_t capacity = kStreamLogCapacity) {
  auto log = std::make_unique<StreamLog>(5, capacity);
  for (std::uint64_t i = 0; i < chunks; ++i) log->forward_stream_data(chunk_of(pattern(2, i)));
  if (finished) log->finish(kNow);
  return log;
}

TEST(StreamLog, ReplaysFromAnyKeptSeqThenTheEnd) {
  struct Row {
    const char* name;
    std::uint64_t from_seq;
    std::vector<std::uint64_t> seqs;
  };
  const Row rows[] = {
      {"from the start", 0, range(0, 10)},
      {"from the middle", 4, range(4, 10)},
      {"the last chunk", 9, {9}},
      {"from next_seq: only the end", 10, {}},
      {"beyond next_seq: only the end", 50, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto log = filled_log(10, true);
    FrameSink sink;
    log->attach(sink.writer, row.from_seq, kNow);
    ASSERT_TRUE(sink.wait_for(row.seqs.size() + 1));
    const auto frames = sink.frames();
    EXPECT_EQ(data_seqs(frames), row.seqs);
    EXPECT_EQ(frames.back().kind, "net-stream-eof");
    EXPECT_EQ(frames.back().payload, base::Json::parse(R"({"stream_id":5,"next_seq":10})"));
    for (const auto& f : frames) {
      if (f.kind != "net-stream-data") continue;
      const auto chunk = data_of(f);
      EXPECT_EQ(chunk.bytes, pattern(2, chunk.seq));
    }
  }
}

TEST(StreamLog, ReplayThenLiveChunksInOrderWithTheEndLast) {
  auto log = filled_log(3, false);
  FrameSink sink;
  log->attach(sink.writer, 1, kNow);
  log->forward_stream_data(chunk_of(pattern(2, 3)));
  log->forward_stream_data(chunk_of(pattern(2, 4)));
  log->finish(kNow);
  log->finish(kNow);  // a second end changes nothing
  ASSERT_TRUE(sink.wait_for(5));
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(data_seqs(frames), range(1, 5));
  EXPECT_EQ(frames.back().payload.at("next_seq"), 5);
  EXPECT_TRUE(log->finished());
  EXPECT_EQ(log->next_seq(), 5u);
  // Sent in full, its end included: nothing more can reach the subscriber, which is let go.
  EXPECT_EQ(log->subscriber(), nullptr);
}

TEST(StreamLog, AFullWindowOfUnsentChunksHasNoRoomUntilASubscriberIsSentThem) {
  constexpr std::uint64_t kWindow = 8;
  EXPECT_EQ(filled_log(3, false, kWindow)->room(), kWindow - 3);
  auto log = filled_log(kWindow, false, kWindow);
  // Nothing was dropped for room: the receive task has to wait.
  EXPECT_FALSE(log->has_room());
  EXPECT_EQ(log->room(), 0u);
  EXPECT_EQ(log->chunks().front().seq, 0u);
  FrameSink sink;
  log->attach(sink.writer, 0, kNow);
  ASSERT_TRUE(sink.wait_for(kWindow));
  EXPECT_EQ(data_seqs(sink.frames()), range(0, kWindow));
  // Sent chunks make room, one for each: the next one drops the oldest.
  ASSERT_TRUE(log->has_room());
  EXPECT_EQ(log->room(), kWindow);
  log->forward_stream_data(chunk_of(pattern(2, kWindow)));
  EXPECT_EQ(log->chunks().size(), kWindow);
  EXPECT_EQ(log->chunks().front().seq, 1u);
}

// A stream whose subscriber left keeps its window for the brain that replaces it: nothing that
// subscriber was sent makes room for a new chunk, so the receive task waits and a replay from
// seq 0 still finds every chunk; once a subscriber is there again, what it was sent makes room as
// before. While one stays, the window slides under it.
TEST(StreamLog, WithoutASubscriberTheWindowKeepsWhatTheLastOneWasSent) {
  constexpr std::uint64_t kWindow = 8;
  constexpr std::uint64_t kOffered = 20;  // chunks the peer would send, were they taken
  struct Row {
    const char* name;
    std::uint64_t sent;  // chunks the first subscriber was sent
    bool left;
    std::uint64_t taken;  // chunks taken in while that subscriber stayed or after it left
    std::uint64_t oldest;
  };
  const Row rows[] = {
      {"left before any chunk", 0, true, kWindow, 0},
      {"left after a few", 3, true, kWindow, 0},
      {"left with its window full", kWindow, true, kWindow, 0},
      {"still there", 3, false, kOffered, kOffered - kWindow},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamLog log(5, kWindow);
    FrameSink first;
    log.attach(first.writer, 0, kNow);
    for (std::uint64_t i = 0; i < row.sent; ++i) log.forward_stream_data(chunk_of(pattern(2, i)));
    ASSERT_TRUE(first.wait_for(row.sent));
    if (row.left) log.detach(first.writer.get(), kNow);
    // The receive task takes a chunk only while the window has room for it.
    while (log.next_seq() < kOffered && log.has_room()) {
      log.forward_stream_data(chunk_of(pattern(2, log.next_seq())));
    }
    EXPECT_EQ(log.next_seq(), row.taken);
    ASSERT_FALSE(log.chunks().empty());
    EXPECT_EQ(log.chunks().front().seq, row.oldest);
    if (!row.left) continue;
    FrameSink second;
    log.attach(second.writer, 0, kNow);
    ASSERT_TRUE(second.wait_for(kWindow));
    EXPECT_EQ(data_seqs(second.frames()), range(0, kWindow));
    // Sent to the replacement, the window makes room again.
    EXPECT_EQ(log.room(), kWindow);
    log.forward_stream_data(chunk_of(pattern(2, kWindow)));
    EXPECT_EQ(log.chunks().front().seq, 1u);
  }
}

TEST(StreamLog, ASecondSubscriberDisplacesTheFirstAndAStaleDetachKeepsIt) {
  StreamLog log(5, kStreamLogCapacity);
  FrameSink first, second;
  log.attach(first.writer, 0, kNow);
  log.forward_stream_data(chunk_of(pattern(1)));
  ASSERT_TRUE(first.wait_for(1));
  log.attach(second.writer, 1, kNow);
  log.detach(first.writer.get(), kNow);  // the first connection ends later
  EXPECT_EQ(log.subscriber(), second.writer);
  log.forward_stream_data(chunk_of(pattern(1)));
  ASSERT_TRUE(second.wait_for(1));
  log.detach(second.writer.get(), kNow);
  EXPECT_EQ(log.subscriber(), nullptr);
  EXPECT_EQ(data_seqs(second.frames()), std::vector<std::uint64_t>{1});
  EXPECT_EQ(first.frames().size(), 1u);
}

TEST(StreamLog, AFailedWriteKeepsTheChunkAndTheSubscriber) {
  StreamLog log(5, kStreamLogCapacity);
  std::shared_ptr<wire::ConnWriter> writer;
  {
    FrameSink gone;
    writer = gone.writer;
  }  // its peer is closed: every write fails
  log.attach(writer, 0, kNow);
  log.forward_stream_data(chunk_of(pattern(3)));
  log.finish(kNow);
  EXPECT_EQ(log.subscriber(), writer);
  EXPECT_EQ(log.chunks().size(), 1u);
  EXPECT_FALSE(log.removable());
  // A later subscriber still gets everything.
  FrameSink sink;
  log.attach(sink.writer, 0, kNow);
  ASSERT_TRUE(sink.wait_for(2));
  EXPECT_EQ(data_of(sink.frames()[0]).bytes, pattern(3));
}

// Logs that keep their chunks in one small memory, as a net host's streams do.
class Memory : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kBlocks = 5;
  static constexpr auto kLinger = std::chrono::minutes(10);

  // A log in the memory's line; its receive task's stops are counted.
  StreamLogHandle log(std::uint64_t stream_id) {
    auto log =
        std::make_shared<base::Poisonable<StreamLog>>("log", stream_id, kStreamLogCapacity, memory);
    log->lock()->link(
        StreamLogLinks{.self = log,
                       .wake = std::make_shared<quic::Notify>(),
                       .stop_reading = [this, stream_id] { stopped.push_back(stream_id); },
                       .untaken = *untaken->reserve("peer", "network")});
    logs.push_back(log);
    return log;
  }

  // Appends `n` chunks of the memory's blocks; false when it had none.
  bool append(const StreamLogHandle& log, int n) {
    for (int i = 0; i < n; ++i) {
      auto block = memory->pool().try_take();
      if (!block) return false;
      block->bytes()[0] = static_cast<std::uint8_t>(i);
      log->lock()->forward_stream_data(ChunkBytes{std::move(*block), 1});
    }
    return true;
  }

  std::optional<ChunkBlock> take() {
    removable.clear();
    return memory->take_block(waiter, true, removable);
  }

  std::shared_ptr<StreamMemory> memory =
      std::make_shared<StreamMemory>(kBlocks * kChunkBlockBytes, kLinger);
  std::shared_ptr<UntakenStreams> untaken = std::make_shared<UntakenStreams>(64, 64);
  std::shared_ptr<quic::Notify> waiter = std::make_shared<quic::Notify>();
  std::vector<StreamLogHandle> logs;
  std::vector<std::uint64_t> stopped;
  std::vector<std::uint64_t> removable;
};

// Room comes first from finished streams sent in full, then from the oldest chunks that were sent,
// never from chunks nobody was sent; a subscriber from seq 0 then starts past the released ones.
TEST_F(Memory, MakesRoomFromSentChunksInTheirOrderAndNeverFromUnsentOnes) {
  FrameSink live, done;
  auto unsent = log(1);
  auto sent_live = log(2);
  auto sent_done = log(3);
  ASSERT_TRUE(append(unsent, 1));
  sent_live->lock()->attach(live.writer, 0, kNow);
  ASSERT_TRUE(append(sent_live, 2));
  ASSERT_TRUE(append(sent_done, 2));
  sent_done->lock()->finish(kNow);
  sent_done->lock()->attach(done.writer, 0, kNow);
  ASSERT_TRUE(done.wait_for_kind("net-stream-eof"));

  auto first = take();  // all of the finished stream: two blocks
  ASSERT_TRUE(first);
  // Its chunks are gone, its row is not: the local side has yet to finish its half.
  EXPECT_TRUE(removable.empty());
  EXPECT_FALSE(sent_done->lock()->removable());
  auto second = take();
  ASSERT_TRUE(second);
  EXPECT_TRUE(sent_done->lock()->chunks().empty());
  auto third = take();  // the live stream's oldest sent chunk
  ASSERT_TRUE(third);
  EXPECT_EQ(sent_live->lock()->chunks().front().seq, 1u);
  auto fourth = take();
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(sent_live->lock()->chunks().empty());
  EXPECT_FALSE(take());  // only the chunk nobody was sent is left
  EXPECT_EQ(unsent->lock()->chunks().size(), 1u);

  // A subscriber replaying the live stream from 0 gets seq 2 first: the gap shows.
  FrameSink late;
  sent_live->lock()->attach(late.writer, 0, kNow);
  fourth.reset();
  ASSERT_TRUE(append(sent_live, 1));
  ASSERT_TRUE(late.wait_for(1));
  EXPECT_EQ(data_seqs(late.frames()), std::vector<std::uint64_t>{2});
}

// How long a finished stream keeps what it was sent in full, and when its row may go.
TEST_F(Memory, AFinishedStreamKeepsItsChunksForTheLingerOnceItHasNoSubscriber) {
  struct Row {
    const char* name;
    int chunks;
    bool subscribed;
    std::chrono::minutes back_after;  // a new subscriber comes this long after the end; 0: none
    std::chrono::minutes swept_at;
    bool kept;
  };
  const Row rows[] = {
      {"within the linger", 2, true, {}, std::chrono::minutes(9), true},
      {"past the linger", 2, true, {}, std::chrono::minutes(10), false},
      {"a replaced subscriber restarts the wait", 2, true, std::chrono::minutes(5),
       std::chrono::minutes(12), true},
      {"never subscribed: kept for a late brain", 2, false, {}, std::chrono::minutes(9), true},
      {"never subscribed, past the linger", 2, false, {}, std::chrono::minutes(10), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto l = log(logs.size() + 1);
    ASSERT_TRUE(append(l, row.chunks));
    l->lock()->finish(kNow);
    FrameSink first, second;
    if (row.subscribed) {
      l->lock()->attach(first.writer, 0, kNow);
      ASSERT_TRUE(first.wait_for_kind("net-stream-eof"));
    }
    if (row.back_after.count() != 0) {
      l->lock()->attach(second.writer, 0, kNow + row.back_after);
      ASSERT_TRUE(second.wait_for_kind("net-stream-eof"));
    }
    auto locked = l->lock();
    EXPECT_EQ(locked->subscriber(), nullptr) << "a subscriber sent everything is let go";
    EXPECT_FALSE(locked->removable());
    locked->sweep(kNow + row.swept_at);
    EXPECT_EQ(locked->chunks().size(), row.kept ? static_cast<std::size_t>(row.chunks) : 0u);
    EXPECT_EQ(locked->removable(), !row.kept);
    // A stream nobody took counts against its peer until one does.
    const auto held = [&] { return untaken->counts("peer", "network"); };
    EXPECT_EQ(held().peer, row.subscribed ? 0u : 1u);
    EXPECT_EQ(held().network, row.subscribed ? 0u : 1u);
    EXPECT_EQ(held().node, row.subscribed ? 0u : 1u);
    if (!row.subscribed) {
      FrameSink taker;
      locked->attach(taker.writer, 0, kNow);
      EXPECT_EQ(held().peer, 0u);
      EXPECT_EQ(held().network, 0u);
      EXPECT_EQ(held().node, 0u);
    }
    logs.clear();  // their blocks go back for the next row
  }
}

// A stream read to its end keeps its row until the local side has finished its half, so the
// serving brain's finishing send finds it; without that finish, until the linger has passed.
TEST_F(Memory, AStreamReadToItsEndStaysUntilTheLocalFinishOrTheLinger) {
  struct Row {
    const char* name;
    int chunks;
    bool finish_locally;
    std::chrono::minutes swept_at;
    bool removable;
  };
  const Row rows[] = {
      {"an empty stream, not yet answered", 0, false, std::chrono::minutes(0), false},
      {"an empty stream, answered", 0, true, std::chrono::minutes(0), true},
      {"an empty stream, never answered, past the linger", 0, false, std::chrono::minutes(10),
       true},
      {"a stream with chunks, not yet answered", 2, false, std::chrono::minutes(9), false},
      {"a stream with chunks, answered", 2, true, std::chrono::minutes(0), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto l = log(logs.size() + 1);
    ASSERT_TRUE(append(l, row.chunks));
    l->lock()->finish(kNow);
    EXPECT_FALSE(l->lock()->removable());  // a late brain still finds it
    FrameSink sink;
    l->lock()->attach(sink.writer, 0, kNow);
    ASSERT_TRUE(sink.wait_for_kind("net-stream-eof"));
    auto locked = l->lock();
    EXPECT_FALSE(locked->removable());
    if (row.finish_locally) locked->local_finished(false);
    locked->sweep(kNow + row.swept_at);
    EXPECT_EQ(locked->removable(), row.removable);
    logs.clear();
  }
}

// The local side gives a stream up once it has finished its side and will read no more of it: at
// once for the peer's stream; for its own, once its subscriber has left or has been sent the
// peer's answer to its end.
TEST_F(Memory, ALocalSideThatIsDoneStopsTheReadsAndReleasesEverything) {
  struct Row {
    const char* name;
    bool initiated_locally;
    bool subscribe_first;
    bool leave_after_finish;
    bool given_up;
    bool given_up_at_the_end;  // once the peer's end has come too
  };
  const Row rows[] = {
      {"the peer's stream, answered", false, true, false, true, true},
      {"the peer's stream, finished unread", false, false, false, true, true},
      {"our stream, its answer awaited", true, true, false, false, true},
      {"our stream, finished before any subscriber", true, false, false, false, false},
      {"our stream, its subscriber gone after the finish", true, true, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stopped.clear();
    const std::uint64_t id = logs.size() + 1;
    auto l = log(id);
    FrameSink sink;
    if (row.subscribe_first) l->lock()->attach(sink.writer, 0, kNow);
    ASSERT_TRUE(append(l, 2));
    l->lock()->local_finished(row.initiated_locally);
    if (row.leave_after_finish) l->lock()->detach(sink.writer.get(), kNow);
    auto locked = l->lock();
    EXPECT_EQ(locked->given_up(), row.given_up);
    EXPECT_EQ(locked->chunks().empty(), row.given_up);
    EXPECT_EQ(stopped,
              row.given_up ? std::vector<std::uint64_t>{id} : std::vector<std::uint64_t>{});
    locked->forward_stream_data(ChunkBytes{});  // a read already under way
    EXPECT_EQ(locked->chunks().size(), row.given_up ? 0u : 3u);
    locked->finish(kNow);
    EXPECT_EQ(locked->given_up(), row.given_up_at_the_end);
    EXPECT_EQ(locked->removable(), row.given_up_at_the_end);
    EXPECT_EQ(locked->chunks().empty(), row.given_up_at_the_end);
    EXPECT_EQ(stopped, row.given_up_at_the_end ? std::vector<std::uint64_t>{id}
                                               : std::vector<std::uint64_t>{});
    logs.clear();
  }
}

// Logs whose memory has a spill, in a folder of the test's own.
class Spilled : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kBlocks = 200;
  static constexpr auto kLinger = std::chrono::minutes(10);

  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "yav-spill-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    logs.clear();
    memory.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static SpillOptions eager(SpillFreeSpace free_space = nullptr) {
    return SpillOptions{.free_space = std::move(free_space),
                        .quiet_give_back = std::chrono::milliseconds(0),
                        .short_reask = std::chrono::milliseconds(5),
                        .ahead_blocks = std::numeric_limits<std::size_t>::max() / 2};
  }

  // Unless `options` say otherwise, the memory hands delivered chunks to the spill as soon as a
  // batch of them is past the newest few, as if it were always short, and a spill with nothing to
  // write gives its disk back at once: the tests of what the spill keeps then need no memory
  // pressure of their own.
  void make_memory(std::uint64_t spill_chunks, std::filesystem::path dir = {},
                   std::uint64_t blocks = kBlocks, SpillOptions options = eager()) {
    memory =
        std::make_shared<StreamMemory>(blocks * kChunkBlockBytes, kLinger, dir.empty() ? dir_ : dir,
                                       spill_chunks * kChunkBlockBytes, std::move(options));
  }

  // A log of a source network of its own unless `source` is given.
  StreamLogHandle log(std::uint64_t stream_id, std::string source = {}) {
    if (source.empty()) source = "network of " + std::to_string(stream_id);
    auto log =
        std::make_shared<base::Poisonable<StreamLog>>("log", stream_id, kStreamLogCapacity, memory);
    log->lock()->link(StreamLogLinks{
        .self = log, .wake = std::make_shared<quic::Notify>(), .source = std::move(source)});
    logs.push_back(log);
    return log;
  }

  // Appends chunks `from` to `to` (exclusive) of 1,000 bytes each, every one its own pattern.
  void append(const StreamLogHandle& log, int from, int to) {
    for (int i = from; i < to; ++i) {
      auto block = memory->pool().try_take();
      ASSERT_TRUE(block);
      const auto bytes = pattern(1000, i);
      std::copy(bytes.begin(), bytes.end(), block->bytes().begin());
      log->lock()->forward_stream_data(ChunkBytes{std::move(*block), bytes.size()});
    }
  }

  // Whether a subscriber from seq 0 gets chunks `from` to `to` with their bytes, then the end.
  void expect_replay(const StreamLogHandle& log, int from, int to) {
    FrameSink sink;
    log->lock()->attach(sink.writer, 0, kNow);
    ASSERT_TRUE(sink.wait_for_kind("net-stream-eof"));
    const auto frames = sink.frames();
    EXPECT_EQ(data_seqs(frames), range(from, to));
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      ASSERT_EQ(data_of(frames[i]).bytes, pattern(1000, from + static_cast<int>(i)));
    }
  }

  std::size_t out() { return memory->pool().blocks_out(); }

  // Memory wants room, as a receive task short of a block asks it: every chunk of the log a
  // subscriber was sent goes to the spill. Waits until it has been written.
  void press(const StreamLogHandle& log) {
    (void)log->lock()->release_for_room();
    ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
  }

  // A first brain is sent chunks 0 to `chunks` (exclusive) and leaves; all but the newest few
  // are then in the spill.
  void sent_and_left(const StreamLogHandle& log, int chunks) {
    FrameSink first;
    log->lock()->attach(first.writer, 0, kNow);
    append(log, 0, chunks);
    ASSERT_TRUE(first.wait_for(chunks));
    log->lock()->detach(first.writer.get(), kNow);
    ASSERT_TRUE(testing::eventually([&] { return out() <= 16 + kSpillBatchChunks; }));
  }

  // Appends chunks `from` to `to` as the stream's receive task does: each in a block the memory
  // gives it, waiting (bounded) while it has none to give. False when one never came.
  bool receive(const StreamLogHandle& log, int from, int to) {
    auto waiter = std::make_shared<quic::Notify>();
    std::vector<std::uint64_t> removable;
    for (int i = from; i < to; ++i) {
      std::optional<ChunkBlock> block;
      const bool read = log->lock()->subscriber() != nullptr;
      if (!testing::eventually([&] {
            block = memory->take_block(waiter, read, removable);
            return block.has_value();
          })) {
        return false;
      }
      const auto bytes = pattern(1000, i);
      std::copy(bytes.begin(), bytes.end(), block->bytes().begin());
      log->lock()->forward_stream_data(ChunkBytes{std::move(*block), bytes.size()});
    }
    return true;
  }

  std::filesystem::path dir_;
  std::shared_ptr<StreamMemory> memory;
  std::vector<StreamLogHandle> logs;
};

// What a subscriber was sent leaves a memory that runs short for the spill but for the newest few
// (on a disk, past the page cache, so that none of it is memory or waits there dirty beside the
// node's other files); once the subscriber took the end, nothing more is written; a replay from
// seq 0 reads it back byte for byte, and the spill's disk comes back once the stream is released.
TEST_F(Spilled, SentChunksLeaveMemoryAndAReplayReadsThemBack) {
  make_memory(1024);
  ASSERT_NE(memory->spill(), nullptr);
  auto l = log(1);
  FrameSink first;
  l->lock()->attach(first.writer, 0, kNow);
  append(l, 0, 150);
  ASSERT_TRUE(first.wait_for(150));
  // The newest delivered ones and a batch not yet full stay; the rest is written.
  ASSERT_TRUE(testing::eventually([&] { return out() <= 16 + kSpillBatchChunks; }));
  const std::uint64_t written = memory->spill()->slots_used();
  EXPECT_GE(written, 150u - 16 - kSpillBatchChunks);
  const std::size_t held = out();
  EXPECT_EQ(written + held, 150u);
  l->lock()->finish(kNow);
  ASSERT_TRUE(first.wait_for_kind("net-stream-eof"));
  ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
  EXPECT_EQ(out(), held);
  EXPECT_EQ(memory->spill()->slots_used(), written);
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir_.c_str(), &fs), 0);
  if (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC) {
    EXPECT_GE(memory->spill()->allocated_bytes(), written * kChunkBlockBytes)
        << dir_ << " is a disk";
    EXPECT_EQ(memory->spill()->cached_bytes(), 0u) << dir_ << " is a disk";
  }
  expect_replay(l, 0, 150);

  l->lock()->sweep(kNow + kLinger);
  EXPECT_TRUE(l->lock()->removable());
  EXPECT_TRUE(testing::eventually([&] { return memory->spill()->slots_used() == 0; }));
}

// What memory can hold needs no disk: a stream read to its end in a memory with room writes
// nothing, and once its end was taken its chunks are given up when memory wants room rather than
// written.
TEST_F(Spilled, WhatMemoryHoldsAndAnEndTakenNeedNoDisk) {
  make_memory(1024, {}, kBlocks, SpillOptions{});
  auto l = log(1);
  FrameSink reader;
  l->lock()->attach(reader.writer, 0, kNow);
  append(l, 0, 100);
  ASSERT_TRUE(reader.wait_for(100));
  l->lock()->finish(kNow);
  ASSERT_TRUE(reader.wait_for_kind("net-stream-eof"));
  EXPECT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
  EXPECT_EQ(memory->spill()->slots_used(), 0u);
  EXPECT_EQ(out(), 100u);
  EXPECT_TRUE(l->lock()->release_for_room());
  EXPECT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
  EXPECT_EQ(out(), 0u);
  EXPECT_EQ(memory->spill()->slots_used(), 0u);
  EXPECT_EQ(memory->spill()->allocated_bytes(), 0u);
}

// Delivered chunks go to the spill once memory runs short, a few batches' worth of blocks (a
// quarter of a large memory) before it is empty, so that a receive task finds blocks come back
// rather than waiting for the disk.
TEST_F(Spilled, DeliveredChunksGoToTheSpillBeforeMemoryIsEmpty) {
  make_memory(1024, {}, kBlocks, SpillOptions{});
  auto l = log(1);
  FrameSink reader;
  l->lock()->attach(reader.writer, 0, kNow);
  constexpr int kHeld = kBlocks - 2 * kSpillBatchChunks;
  append(l, 0, kHeld);
  ASSERT_TRUE(reader.wait_for(kHeld));
  EXPECT_EQ(memory->spill()->slots_used(), 0u);
  append(l, kHeld, kHeld + kSpillBatchChunks);
  ASSERT_TRUE(reader.wait_for(kHeld + kSpillBatchChunks));
  // The oldest went, whole batches of them, the newest few kept.
  ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
  EXPECT_GE(memory->spill()->slots_used(), kSpillBatchChunks);
  EXPECT_LE(out(), kHeld);
  l->lock()->finish(kNow);
  expect_replay(l, 0, kHeld + kSpillBatchChunks);
}

// A batch whose chunks went, or whose stream's end was taken, while it waited for the writer is
// not written: the disk sees only what is still wanted there.
TEST_F(Spilled, ABatchNoLongerWantedBeforeItsTurnIsNotWritten) {
  struct Row {
    const char* name;
    bool end_taken;  // else the local side gives the stream up
  };
  for (const Row row : {Row{"its chunks released", false}, Row{"its end taken", true}}) {
    SCOPED_TRACE(row.name);
    logs.clear();
    // The first ask of the file system holds the writer until the test lets it go.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    make_memory(1024, {}, kBlocks, eager([asked, gate](int) {
                  asked->store(true);
                  (void)gate.wait_for(testing::kWaitBound);
                  return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
                }));
    auto first = log(1);
    auto second = log(2);
    FrameSink first_reader, second_reader;
    first->lock()->attach(first_reader.writer, 0, kNow);
    second->lock()->attach(second_reader.writer, 0, kNow);
    append(first, 0, 16 + kSpillBatchChunks);
    ASSERT_TRUE(testing::eventually([&] { return asked->load(); }));
    append(second, 0, 16 + kSpillBatchChunks);
    ASSERT_TRUE(second_reader.wait_for(16 + kSpillBatchChunks));
    if (row.end_taken) {
      second->lock()->finish(kNow);
      ASSERT_TRUE(second_reader.wait_for_kind("net-stream-eof"));
    } else {
      second->lock()->local_finished(false);
    }
    go.set_value();
    ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
    EXPECT_EQ(memory->spill()->slots_used(), kSpillBatchChunks);
    EXPECT_LE(memory->spill()->allocated_bytes(), (kSpillBatchChunks + 1) * kChunkBlockBytes);
    if (row.end_taken) {
      // Its chunks are back in memory, whole, for a replay.
      expect_replay(second, 0, 16 + kSpillBatchChunks);
    }
    logs.clear();
    memory.reset();
  }
}

// The places a released stream leaves are kept for the next batches only up to a few batches'
// worth: the disk of the rest goes back while another stream keeps its chunks there.
TEST_F(Spilled, AReleasedStreamGivesBackTheDiskPastAFewBatches) {
  make_memory(1024);
  auto kept = log(1);
  auto gone = log(2);
  FrameSink kept_sink;
  FrameSink gone_sink;
  kept->lock()->attach(kept_sink.writer, 0, kNow);
  gone->lock()->attach(gone_sink.writer, 0, kNow);
  append(kept, 0, 100);
  for (int from = 0; from < 500; from += 100) {
    append(gone, from, from + 100);
    // The memory holds 200 blocks: each round waits for the spill to take what it was given.
    ASSERT_TRUE(testing::eventually([&] { return out() <= 2 * (16 + kSpillBatchChunks); }));
  }
  ASSERT_NO_FATAL_FAILURE(press(kept));
  ASSERT_NO_FATAL_FAILURE(press(gone));
  kept->lock()->finish(kNow);
  gone->lock()->finish(kNow);
  ASSERT_TRUE(testing::eventually([&] { return memory->spill()->slots_used() == 600; }));

  gone->lock()->sweep(kNow + kLinger);
  ASSERT_TRUE(testing::eventually([&] { return memory->spill()->slots_used() == 100; }));
  // A place's worth beside them for the file system's own blocks: the map of a file full of holes.
  EXPECT_TRUE(testing::eventually([&] {
    return memory->spill()->allocated_bytes() <= (100 + kSpillFreeKept + 1) * kChunkBlockBytes;
  })) << memory->spill()->allocated_bytes();
  expect_replay(kept, 0, 100);
}

// A brain that replaces one that died, at any point of a stream and however late it comes while
// the stream is within its window, replays it from seq 0 whole, each chunk once, then the end:
// what the first brain was sent waits in the spill, never dropped for room, even in a memory of
// a few blocks.
TEST_F(Spilled, AReplacementBrainReplaysTheWholeStreamWhereverTheFirstOneDied) {
  constexpr int kChunks = 120;
  struct Row {
    int died_at;  // chunks the first brain was sent
    int came_at;  // chunks that had arrived when the replacement subscribed
  };
  const Row rows[] = {
      {0, 0},   {0, 5},     {1, 1},     {1, 6},     {40, 40},   {40, 45},
      {64, 68}, {100, 100}, {100, 105}, {119, 120}, {120, 120},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("died at " + std::to_string(row.died_at) + ", replaced at " +
                 std::to_string(row.came_at));
    make_memory(1024, {}, 8);
    auto l = log(1);
    {
      FrameSink first;
      l->lock()->attach(first.writer, 0, kNow);
      ASSERT_TRUE(receive(l, 0, row.died_at));
      ASSERT_TRUE(first.wait_for(row.died_at));
      l->lock()->detach(first.writer.get(), kNow);
    }
    ASSERT_TRUE(receive(l, row.died_at, row.came_at));
    if (row.came_at == kChunks) l->lock()->finish(kNow);
    FrameSink second;
    l->lock()->attach(second.writer, 0, kNow);
    ASSERT_TRUE(receive(l, row.came_at, kChunks));
    l->lock()->finish(kNow);
    ASSERT_TRUE(second.wait_for_kind("net-stream-eof"));
    const auto frames = second.frames();
    ASSERT_EQ(data_seqs(frames), range(0, kChunks));
    for (int i = 0; i < kChunks; ++i) ASSERT_EQ(data_of(frames[i]).bytes, pattern(1000, i));
    EXPECT_EQ(frames.back().payload.at("next_seq"), kChunks);
    logs.clear();
    memory.reset();
  }
}

// The descriptor of the spill file in `dir`, which is open here unlinked; -1 when none is.
int spill_fd_in(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(dir.string() + "/")) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// A chunk that cannot be read back from the spill ends the replay for its subscriber with an
// error naming the stream and the chunk, not with a gap followed by the stream's end.
TEST_F(Spilled, ASpillThatCannotBeReadEndsTheReplayWithAnError) {
  struct Row {
    const char* name;
    bool lock_let_go;
  };
  for (const Row row : {Row{"read with the lock held", false}, Row{"read with it let go", true}}) {
    SCOPED_TRACE(row.name);
    logs.clear();
    make_memory(1024);
    auto l = log(7);
    ASSERT_NO_FATAL_FAILURE(sent_and_left(l, 100));
    const int fd = spill_fd_in(dir_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ::testing::internal::CaptureStderr();
    FrameSink second;
    if (row.lock_let_go) {
      (void)subscribe_log(l, second.writer, 0, kNow);
    } else {
      l->lock()->attach(second.writer, 0, kNow);
    }
    l->lock()->finish(kNow);
    ASSERT_TRUE(second.wait_for(1));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "net host: stream 7 chunk seq 0 cannot be read back from the spill\n");
    const auto frames = second.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, "error");
    EXPECT_EQ(frames[0].payload,
              base::Json::parse(R"({"message":"stream 7 cannot be replayed: its chunk seq 0 )"
                                R"(cannot be read back from the spill"})"));
    EXPECT_EQ(l->lock()->subscriber(), nullptr);
  }
}

// A finished stream whose replay met a chunk it could not read back loses that subscriber like
// any other: it waits out the linger for another brain from then on, then gives everything back
// and may leave the table.
TEST_F(Spilled, AFinishedStreamWhoseReplayCouldNotBeReadGoesAfterTheLinger) {
  make_memory(1024);
  auto l = log(7);
  ASSERT_NO_FATAL_FAILURE(sent_and_left(l, 100));
  l->lock()->finish(kNow);
  ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
  const int fd = spill_fd_in(dir_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  const auto replayed_at = kNow + std::chrono::minutes(5);
  ::testing::internal::CaptureStderr();
  FrameSink second;
  EXPECT_FALSE(subscribe_log(l, second.writer, 0, replayed_at));
  ASSERT_TRUE(second.wait_for_kind("error"));
  (void)::testing::internal::GetCapturedStderr();
  auto locked = l->lock();
  EXPECT_EQ(locked->subscriber(), nullptr);
  locked->sweep(replayed_at + kLinger - std::chrono::minutes(1));
  EXPECT_FALSE(locked->removable());
  EXPECT_EQ(locked->chunks().size(), 100u);
  locked->sweep(replayed_at + kLinger);
  EXPECT_TRUE(locked->removable());
  EXPECT_TRUE(locked->chunks().empty());
  EXPECT_TRUE(testing::eventually([&] { return memory->spill()->slots_used() == 0; }));
}

// A replay reads the spill with the log's lock let go: while a read is under way, others take the
// lock (a listing, the receive task with a live chunk), and the live chunk still reaches the
// subscriber after every replayed one, each once.
TEST_F(Spilled, AReplayReadsTheSpillWithoutHoldingTheLogsLock) {
  make_memory(1024);
  auto l = log(1);
  ASSERT_NO_FATAL_FAILURE(sent_and_left(l, 100));
  std::atomic<bool> asked{false};
  bool lock_was_free = false;
  std::thread taker;
  memory->spill()->set_read_hook([&] {
    if (asked.exchange(true)) return;
    std::promise<void> got;
    auto taken = got.get_future();
    taker = std::thread([&, got = std::move(got)]() mutable {
      auto guard = l->lock();
      auto block = memory->pool().try_take();
      ASSERT_TRUE(block);
      const auto bytes = pattern(1000, 100);
      std::copy(bytes.begin(), bytes.end(), block->bytes().begin());
      guard->forward_stream_data(ChunkBytes{std::move(*block), bytes.size()});
      got.set_value();
    });
    lock_was_free = taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  FrameSink second;
  (void)subscribe_log(l, second.writer, 0, kNow);
  taker.join();
  EXPECT_TRUE(lock_was_free);
  ASSERT_TRUE(second.wait_for(101));
  const auto frames = second.frames();
  EXPECT_EQ(data_seqs(frames), range(0, 101));
  for (int i = 0; i < 101; ++i) ASSERT_EQ(data_of(frames[i]).bytes, pattern(1000, i));
  EXPECT_FALSE(l->lock()->replaying());
}

// A read pinned before places are released still finds their bytes: while it is held, later
// batches take no released place and the spill gives back none of their disk, though more were
// released than it keeps and, but for the new batches, the spill then held nothing; once it is let
// go, the next batch takes the lowest of them again.
TEST_F(Spilled, APinnedReadKeepsReleasedPlacesAsTheyWere) {
  struct Row {
    const char* name;
    bool another_stream;       // keeps 100 chunks in the spill throughout
    std::uint64_t next_first;  // where the batches written under the pin begin
  };
  for (const Row row : {Row{"another stream keeps its chunks", true, 400},
                        Row{"the spill holds nothing else", false, 300}}) {
    SCOPED_TRACE(row.name);
    logs.clear();
    make_memory(1024);
    // All of a stream goes to the spill, a round at a time, and then it finishes.
    const auto spill_whole = [&](const StreamLogHandle& l, int chunks) {
      FrameSink sink;
      l->lock()->attach(sink.writer, 0, kNow);
      for (int from = 0; from < chunks; from += 100) {
        append(l, from, from + 100);
        ASSERT_TRUE(testing::eventually([&] { return out() <= 16 + kSpillBatchChunks; }));
      }
      ASSERT_NO_FATAL_FAILURE(press(l));
      l->lock()->finish(kNow);
      ASSERT_TRUE(sink.wait_for_kind("net-stream-eof"));
      ASSERT_TRUE(testing::eventually([&] { return out() == 0; }));
    };
    const auto places_of = [](const StreamLogHandle& l) {
      std::vector<std::uint64_t> places;
      for (const StreamChunk& chunk : l->lock()->chunks()) {
        if (chunk.slot) places.push_back(chunk.slot.place());
      }
      return places;
    };
    auto gone = log(1);
    ASSERT_NO_FATAL_FAILURE(spill_whole(gone, 300));
    ASSERT_EQ(places_of(gone), range(0, 300));
    const std::uint64_t kept = row.another_stream ? 100 : 0;
    if (row.another_stream) {
      ASSERT_NO_FATAL_FAILURE(spill_whole(log(2), 100));
    }

    SpillReadPin pin(memory->spill()->shared_from_this());
    gone->lock()->sweep(kNow + kLinger);
    ASSERT_TRUE(gone->lock()->chunks().empty());
    auto next = log(3);
    FrameSink reader;
    next->lock()->attach(reader.writer, 0, kNow);
    append(next, 0, 16 + 2 * kSpillBatchChunks);
    ASSERT_TRUE(testing::eventually(
        [&] { return memory->spill()->batches_pending() == 0 && out() == 16; }));
    EXPECT_EQ(places_of(next), range(row.next_first, row.next_first + 2 * kSpillBatchChunks));
    std::vector<std::uint8_t> bytes(1000);
    for (std::uint64_t place = 0; place < 300; ++place) {
      ASSERT_TRUE(pin.spill()->read_place(place, bytes)) << place;
      ASSERT_EQ(bytes, pattern(1000, place)) << place;
    }

    pin = SpillReadPin{};
    append(next, 16 + 2 * kSpillBatchChunks, 16 + 3 * kSpillBatchChunks);
    ASSERT_TRUE(testing::eventually(
        [&] { return memory->spill()->batches_pending() == 0 && out() == 16; }));
    auto expected = range(row.next_first, row.next_first + 2 * kSpillBatchChunks);
    const auto lowest = range(0, kSpillBatchChunks);
    expected.insert(expected.end(), lowest.begin(), lowest.end());
    EXPECT_EQ(places_of(next), expected);
    EXPECT_EQ(memory->spill()->slots_used(), kept + 3 * kSpillBatchChunks);
  }
}

// Chunks that come back from a spill with no room stay in memory, and go to the spill once it has
// room again rather than being dropped when memory wants room: a replay from seq 0 is whole.
TEST_F(Spilled, ChunksBackFromAFullSpillAreSpilledOnceItHasRoom) {
  make_memory(4 * kSpillBatchChunks);
  const int kFill = 16 + 2 * kSpillBatchChunks;
  auto filler = log(1);
  auto other_filler = log(2);
  FrameSink reader, other_reader;
  filler->lock()->attach(reader.writer, 0, kNow);
  other_filler->lock()->attach(other_reader.writer, 0, kNow);
  append(filler, 0, kFill);
  append(other_filler, 0, kFill);
  ASSERT_TRUE(
      testing::eventually([&] { return memory->spill()->slots_used() == 4 * kSpillBatchChunks; }));

  const int kChunks = 16 + kSpillBatchChunks;
  auto l = log(3);
  FrameSink first;
  l->lock()->attach(first.writer, 0, kNow);
  append(l, 0, kChunks);
  ASSERT_TRUE(first.wait_for(kChunks));
  // Its batch found the spill full of streams in flight, and came back.
  ASSERT_TRUE(testing::eventually(
      [&] { return memory->spill()->batches_pending() == 0 && out() == 16 + 16 + kChunks; }));
  EXPECT_EQ(memory->spill()->slots_used(), 4 * kSpillBatchChunks);

  filler->lock()->local_finished(false);  // gives its spill back
  ASSERT_TRUE(
      testing::eventually([&] { return memory->spill()->slots_used() == 2 * kSpillBatchChunks; }));
  // Memory wants room, more than once: what came back is spilled, not dropped.
  for (int i = 0; i < 3; ++i) {
    (void)l->lock()->release_for_room();
    ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
  }
  EXPECT_EQ(memory->spill()->slots_used(), 2 * kSpillBatchChunks + kChunks);
  l->lock()->detach(first.writer.get(), kNow);
  l->lock()->finish(kNow);
  expect_replay(l, 0, kChunks);
}

// No one peer holds more than half the spill: its batches past that come back and stay in memory,
// and another peer's streams still find room.
TEST_F(Spilled, NoOnePeerHoldsMoreThanHalfTheSpill) {
  make_memory(4 * kSpillBatchChunks);
  auto greedy = log(1, "aa");
  FrameSink reader;
  greedy->lock()->attach(reader.writer, 0, kNow);
  append(greedy, 0, 16 + 3 * kSpillBatchChunks);
  ASSERT_TRUE(testing::eventually(
      [&] { return memory->spill()->batches_pending() == 0 && out() == 16 + kSpillBatchChunks; }));
  EXPECT_EQ(memory->spill()->slots_used(), 2 * kSpillBatchChunks);
  auto other = log(2, "bb");
  FrameSink second;
  other->lock()->attach(second.writer, 0, kNow);
  append(other, 0, 16 + kSpillBatchChunks);
  ASSERT_TRUE(testing::eventually([&] {
    return memory->spill()->batches_pending() == 0 && out() == 16 + kSpillBatchChunks + 16;
  }));
  EXPECT_EQ(memory->spill()->slots_used(), 3 * kSpillBatchChunks);
  // What came back past the share is not handed to the spill again while the peer holds its
  // share, though the spill has room for it.
  (void)greedy->lock()->release_for_room();
  EXPECT_EQ(memory->spill()->batches_pending(), 0u);
}

// The networks that hold places share the spill in equal parts, none more than half of it: batches
// that come from each in turn get that part, in whole batches, and what comes past it stays in
// memory; the streams of one network together hold one part, however many they are.
TEST_F(Spilled, TheNetworksThatHoldPlacesShareTheSpillInEqualParts) {
  constexpr std::uint64_t kBatches = 6;
  constexpr int kTurns = 4;
  struct Row {
    const char* name;
    std::vector<std::string> sources;           // one stream of each, in turn
    std::map<std::string, std::uint64_t> held;  // batches each network holds in the end
  };
  const Row rows[] = {
      {"one network alone: half", {"n1"}, {{"n1", 3}}},
      {"two networks: half each", {"n1", "n2"}, {{"n1", 3}, {"n2", 3}}},
      {"three networks: a third each", {"n1", "n2", "n3"}, {{"n1", 2}, {"n2", 2}, {"n3", 2}}},
      {"four networks: a quarter each, in whole batches",
       {"n1", "n2", "n3", "n4"},
       {{"n1", 1}, {"n2", 1}, {"n3", 1}, {"n4", 1}}},
      {"two streams of one network beside another: one part between them",
       {"n1", "n1", "n2"},
       {{"n1", 3}, {"n2", 3}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    make_memory(kBatches * kSpillBatchChunks, {}, 800);
    std::vector<std::unique_ptr<FrameSink>> readers;
    for (std::size_t i = 0; i < row.sources.size(); ++i) {
      readers.push_back(std::make_unique<FrameSink>());
      log(i + 1, row.sources[i])->lock()->attach(readers.back()->writer, 0, kNow);
    }
    // The newest few of each stay in memory; then a batch of each, in turns.
    int next = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
      const int upto = next + (turn == 0 ? 16 : 0) + static_cast<int>(kSpillBatchChunks);
      for (const auto& l : logs) {
        append(l, next, upto);
        ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
      }
      next = upto;
    }
    std::map<std::string, std::uint64_t> held;
    for (std::size_t i = 0; i < logs.size(); ++i) {
      auto locked = logs[i]->lock();
      EXPECT_EQ(locked->chunks().size(), static_cast<std::size_t>(next)) << "nothing is dropped";
      for (const auto& chunk : locked->chunks()) {
        if (chunk.slot) held[row.sources[i]] += 1;
      }
    }
    for (auto& [source, chunks] : held) chunks /= kSpillBatchChunks;
    EXPECT_EQ(held, row.held);
    logs.clear();
    memory.reset();
  }
}

// A peer that holds its share makes room from its own finished streams that linger there, and
// from no other peer's.
TEST_F(Spilled, APeerAtItsShareTakesRoomFromItsOwnLingeringStreams) {
  make_memory(4 * kSpillBatchChunks);
  auto others = log(1, "bb");
  auto own = log(2, "aa");
  for (const auto& done : {others, own}) {
    FrameSink sink;
    done->lock()->attach(sink.writer, 0, kNow);
    append(done, 0, 2 * kSpillBatchChunks);
    ASSERT_TRUE(sink.wait_for(2 * kSpillBatchChunks));
    ASSERT_NO_FATAL_FAILURE(press(done));
    done->lock()->finish(kNow);
    ASSERT_TRUE(sink.wait_for_kind("net-stream-eof"));
  }
  ASSERT_TRUE(testing::eventually([&] { return out() == 0; }));
  auto live = log(3, "aa");
  FrameSink reader;
  live->lock()->attach(reader.writer, 0, kNow);
  append(live, 0, 16 + kSpillBatchChunks);
  ASSERT_TRUE(
      testing::eventually([&] { return memory->spill()->batches_pending() == 0 && out() == 16; }));
  EXPECT_TRUE(own->lock()->chunks().empty());
  EXPECT_EQ(others->lock()->chunks().size(), 2 * kSpillBatchChunks);
  EXPECT_EQ(memory->spill()->slots_used(), 3 * kSpillBatchChunks);
}

// A full spill makes room from the finished streams sent in full that linger there, lowest id
// first; chunks nobody was sent never go to the spill at all.
TEST_F(Spilled, AFullSpillTakesRoomFromLingeringFinishedStreams) {
  // Two peers' finished streams fill it, each with its share.
  make_memory(4 * kSpillBatchChunks);
  auto done = log(1);
  auto also_done = log(4);
  FrameSink sink, also_sink;
  done->lock()->attach(sink.writer, 0, kNow);
  also_done->lock()->attach(also_sink.writer, 0, kNow);
  append(done, 0, 2 * kSpillBatchChunks);
  append(also_done, 0, 2 * kSpillBatchChunks);
  ASSERT_TRUE(sink.wait_for(2 * kSpillBatchChunks));
  ASSERT_TRUE(also_sink.wait_for(2 * kSpillBatchChunks));
  ASSERT_NO_FATAL_FAILURE(press(done));
  ASSERT_NO_FATAL_FAILURE(press(also_done));
  done->lock()->finish(kNow);
  also_done->lock()->finish(kNow);
  ASSERT_TRUE(testing::eventually([&] { return out() == 0; }));

  auto unsent = log(2);
  append(unsent, 0, 100);
  auto live = log(3);
  FrameSink reader;
  live->lock()->attach(reader.writer, 0, kNow);
  append(live, 0, 16 + 2 * kSpillBatchChunks);
  // The live stream's batches took the lingering stream's room.
  ASSERT_TRUE(testing::eventually([&] { return out() == 100 + 16; }));
  EXPECT_TRUE(done->lock()->chunks().empty());
  EXPECT_EQ(also_done->lock()->chunks().size(), 2 * kSpillBatchChunks);
  EXPECT_EQ(unsent->lock()->chunks().size(), 100u);
  live->lock()->finish(kNow);
  expect_replay(live, 0, 16 + 2 * kSpillBatchChunks);
}

// A spill that cannot be made says so in one line; the chunks then stay in memory, as they would
// without one, and are replayed from there.
TEST_F(Spilled, ASpillThatCannotBeMadeLeavesTheChunksInMemory) {
  ::testing::internal::CaptureStderr();
  make_memory(1024, dir_ / "missing");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(memory->spill(), nullptr);
  EXPECT_NE(said.find("net host: the stream spill in " + (dir_ / "missing").string() +
                      " cannot be written"),
            std::string::npos)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
  auto l = log(1);
  FrameSink sink;
  l->lock()->attach(sink.writer, 0, kNow);
  append(l, 0, 100);
  l->lock()->finish(kNow);
  EXPECT_EQ(out(), 100u);
  expect_replay(l, 0, 100);
}

// Where no spill can be made, memory takes over its budget, so that a stream in flight still
// keeps its window for a replacement brain: a memory of a few blocks whose spill would have held
// 300 chunks holds 300 blocks, and a brain that replaces one that died replays from seq 0.
TEST_F(Spilled, WithoutASpillMemoryKeepsTheWindowUnderTheSpillsBudget) {
  const auto file = dir_ / "a file";
  { std::ofstream(file) << "not a folder"; }
  ::testing::internal::CaptureStderr();
  make_memory(300, file, 8);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(memory->spill(), nullptr);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(memory->pool().capacity(), 300u);
  constexpr int kChunks = 200;
  auto l = log(1);
  {
    FrameSink first;
    l->lock()->attach(first.writer, 0, kNow);
    ASSERT_TRUE(receive(l, 0, 150));
    ASSERT_TRUE(first.wait_for(150));
    l->lock()->detach(first.writer.get(), kNow);
  }
  ASSERT_TRUE(receive(l, 150, kChunks));
  l->lock()->finish(kNow);
  expect_replay(l, 0, kChunks);
}

// A finished stream gives its spill back as soon as nobody can use it: at once when it failed (its
// bytes can never make a whole stream), after the linger when its brain left before its end (a
// replacement may still come), and never while a brain may still come back within the linger.
TEST_F(Spilled, AFinishedStreamThatFailedOrWasLeftGivesItsSpillBack) {
  struct Row {
    const char* name;
    bool failed;
    bool left_before_the_end;
    bool kept_at_once;
    bool kept_after_the_linger;
  };
  const Row rows[] = {
      {"failed, its brain gone", true, true, false, false},
      {"failed, read to its end", true, false, false, false},
      {"ended, its brain gone before the end", false, true, true, false},
  };
  make_memory(1024);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto l = log(logs.size() + 1);
    FrameSink brain;
    l->lock()->attach(brain.writer, 0, kNow);
    append(l, 0, 100);
    ASSERT_TRUE(brain.wait_for(100));
    if (row.left_before_the_end) l->lock()->detach(brain.writer.get(), kNow);
    l->lock()->finish(kNow, row.failed);
    if (!row.left_before_the_end) {
      ASSERT_TRUE(brain.wait_for_kind("net-stream-eof"));
    }
    ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
    EXPECT_EQ(l->lock()->chunks().size(), row.kept_at_once ? 100u : 0u);
    l->lock()->sweep(kNow + kLinger);
    EXPECT_EQ(l->lock()->chunks().size(), row.kept_after_the_linger ? 100u : 0u);
    EXPECT_TRUE(testing::eventually([&] { return memory->spill()->slots_used() == 0; }));
    EXPECT_EQ(out(), 0u);
  }
}

// A file system with room for `places` of the spill's places past the spill's margin of 256 MiB
// (`places` may change), less what the spill's file takes already.
SpillFreeSpace disk_with_room(std::shared_ptr<std::atomic<std::uint64_t>> places) {
  return [places](int fd) {
    struct stat info {};
    const std::uint64_t taken = ::fstat(fd, &info) == 0 ? info.st_blocks * 512ull : 0;
    const std::uint64_t room = places->load() * kChunkBlockBytes;
    return std::optional<std::uint64_t>((256ull << 20) + (room > taken ? room - taken : 0));
  };
}

// The spill never takes the last free space of its file system: what its file takes is held
// within what is free there less a margin of 256 MiB. A disk that fills is said in one line, and
// what does not fit stays in memory, none of it lost, the memory holding the spill's budget
// meanwhile.
TEST_F(Spilled, TheSpillLeavesItsFileSystemAMarginAndLosesNothingWhenItIsFull) {
  auto room = std::make_shared<std::atomic<std::uint64_t>>(128);
  make_memory(1024, {}, 8, eager(disk_with_room(room)));
  ASSERT_NE(memory->spill(), nullptr);
  ::testing::internal::CaptureStderr();
  constexpr int kChunks = 300;
  auto l = log(1);
  {
    FrameSink first;
    l->lock()->attach(first.writer, 0, kNow);
    ASSERT_TRUE(receive(l, 0, kChunks));
    ASSERT_TRUE(first.wait_for(kChunks));
    l->lock()->detach(first.writer.get(), kNow);
  }
  l->lock()->finish(kNow);
  ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "net host: the stream spill in " + dir_.string() +
                      " stops at 8 MiB: its file system has little room left; what does not fit "
                      "stays in memory\n");
  EXPECT_EQ(memory->spill()->slots_used(), 128u);
  EXPECT_TRUE(memory->spill()->usable());
  expect_replay(l, 0, kChunks);
}

// Every way the file comes to take more disk asks the file system first: growing past its end,
// taking again places whose disk it gave back, growing again after it was emptied. With no room
// the batch comes back, said in one line, and the spill goes on with what it holds.
TEST_F(Spilled, TheFileTakesNoDiskItsFileSystemCannotSpare) {
  struct Row {
    const char* name;
    // Fills the spill and lets part of it go; gives the places the file then holds.
    std::function<std::uint64_t()> before;
    std::uint64_t kept;  // places still holding chunks after `before`
  };
  const auto stream_in_spill = [&](std::uint64_t id, int chunks) {
    auto l = log(id);
    FrameSink sink;
    l->lock()->attach(sink.writer, 0, kNow);
    for (int from = 0; from < chunks; from += 100) {
      append(l, from, std::min(chunks, from + 100));
      EXPECT_TRUE(testing::eventually([&] { return out() <= 16 + kSpillBatchChunks; }));
    }
    press(l);
    return l;
  };
  const auto places_held = [&] { return memory->spill()->allocated_bytes() / kChunkBlockBytes; };
  const Row rows[] = {
      {"holes a released stream left",
       [&] {
         auto kept = stream_in_spill(1, 100);
         auto gone = stream_in_spill(2, 300);
         gone->lock()->local_finished(false);
         // The disk of the places past the few kept goes back.
         EXPECT_TRUE(testing::eventually([&] { return places_held() <= 100 + kSpillFreeKept; }));
         return places_held();
       },
       100},
      {"a file that was emptied",
       [&] {
         auto gone = stream_in_spill(1, 100);
         gone->lock()->local_finished(false);
         EXPECT_TRUE(testing::eventually([&] { return places_held() == 0; }));
         return std::uint64_t{0};
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    auto room = std::make_shared<std::atomic<std::uint64_t>>(1024);
    make_memory(1024, {}, 1000, eager(disk_with_room(room)));
    const std::uint64_t held = row.before();
    ASSERT_EQ(memory->spill()->slots_used(), row.kept);
    // Others take what the file gave back.
    room->store(held);
    ::testing::internal::CaptureStderr();
    auto next = log(10);
    FrameSink reader;
    next->lock()->attach(reader.writer, 0, kNow);
    // Past the free places still holding their disk, by a batch.
    const int chunks = static_cast<int>(held - row.kept) + 16 + kSpillBatchChunks;
    append(next, 0, chunks);
    ASSERT_TRUE(reader.wait_for(chunks));
    ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "net host: the stream spill in " + dir_.string() + " stops at " +
                        std::to_string(held * kChunkBlockBytes >> 20) +
                        " MiB: its file system has little room left; what does not fit stays in "
                        "memory\n");
    EXPECT_EQ(memory->spill()->slots_used(), held);
    EXPECT_LE(places_held(), held);
    EXPECT_TRUE(memory->spill()->usable());
    next->lock()->finish(kNow);
    expect_replay(next, 0, chunks);
    logs.clear();
    memory.reset();
  }
}

// A disk that is full when the file system said it had room (its reserve, another writer, a
// quota) fails the write: that batch comes back and the spill stops, said in one line, as for a
// disk short of room, rather than the spill being given up for good. A tmpfs of a few places,
// mounted where only this test sees it, is the full disk.
TEST_F(Spilled, AWriteThatFindsTheDiskFullIsAShortDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
  }
  const auto small = dir_ / "small";
  std::filesystem::create_directory(small);
  ASSERT_EQ(
      ::mount("yav-spill-test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700"),
      0)
      << std::strerror(errno);
  make_memory(1024, small, 8,
              eager([](int) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); }));
  ASSERT_NE(memory->spill(), nullptr);
  ::testing::internal::CaptureStderr();
  constexpr int kChunks = 300;
  auto l = log(1);
  {
    FrameSink first;
    l->lock()->attach(first.writer, 0, kNow);
    ASSERT_TRUE(receive(l, 0, kChunks));
    ASSERT_TRUE(first.wait_for(kChunks));
    l->lock()->detach(first.writer.get(), kNow);
  }
  l->lock()->finish(kNow);
  ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string line = "net host: the stream spill in " + small.string() + " stops at ";
  EXPECT_EQ(said.substr(0, line.size()), line) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_TRUE(memory->spill()->usable());
  EXPECT_GT(memory->spill()->slots_used(), 0u);
  expect_replay(l, 0, kChunks);
  logs.clear();
  memory.reset();
  EXPECT_EQ(::umount2(small.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

// A memory that took over the spill's budget while the spill's disk was short gives it back once
// the disk has room again, or once the spill holds nothing: a node does not stay at the spill's
// budget in memory for the rest of its life.
TEST_F(Spilled, AMemoryLentToAShortDiskComesBackToItsBudget) {
  struct Row {
    const char* name;
    bool room_again;  // else the stream that held the spill goes
  };
  for (const Row row : {Row{"the disk has room again", true}, Row{"the spill is empty", false}}) {
    SCOPED_TRACE(row.name);
    logs.clear();
    auto room = std::make_shared<std::atomic<std::uint64_t>>(1024);
    make_memory(1024, {}, 8, eager(disk_with_room(room)));
    room->store(kSpillBatchChunks);  // others take the rest
    ::testing::internal::CaptureStderr();
    auto l = log(1);
    FrameSink reader;
    l->lock()->attach(reader.writer, 0, kNow);
    ASSERT_TRUE(receive(l, 0, 300));
    ASSERT_TRUE(reader.wait_for(300));
    ASSERT_TRUE(testing::eventually([&] { return memory->spill()->batches_pending() == 0; }));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_GE(memory->spill()->slots_used(), kSpillBatchChunks);
    EXPECT_GT(memory->pool().capacity(), 8u);
    if (row.room_again) {
      room->store(1024);
    } else {
      l->lock()->local_finished(false);
    }
    // Memory follows the spill when a block is next taken.
    EXPECT_TRUE(testing::eventually([&] {
      (void)memory->try_take_free(true);
      return memory->pool().capacity() == 8;
    }));
    logs.clear();
    memory.reset();
  }
}

// The spill's writer can be left holding the last hold on a log when everything else lets go of
// it, the memory and the spill in it included: it then destroys them on its own thread, and must
// neither join itself nor go on in a spill that is gone.
TEST_F(Spilled, AWriterLeftWithTheLastHoldOnALogEndsCleanly) {
  make_memory(1024);
  std::weak_ptr<StreamMemory> gone = memory;
  ASSERT_NE(memory->spill(), nullptr);
  std::weak_ptr<StreamSpill> spill = memory->spill()->weak_from_this();
  FrameSink sink;
  auto l = std::make_shared<base::Poisonable<StreamLog>>("log", 1, kStreamLogCapacity, memory);
  std::optional<base::Poisonable<StreamLog>::Guard> held(l->lock());
  (*held)->link(StreamLogLinks{.self = l, .wake = std::make_shared<quic::Notify>()});
  (*held)->attach(sink.writer, 0, kNow);
  // Appended under one hold, so the batch these make waits for it at the writer.
  for (int i = 0; i < 16 + static_cast<int>(kSpillBatchChunks); ++i) {
    auto block = memory->pool().try_take();
    ASSERT_TRUE(block);
    (*held)->forward_stream_data(ChunkBytes{std::move(*block), 1000});
  }
  ASSERT_TRUE(sink.wait_for(16 + kSpillBatchChunks));
  // The writer has written the batch and holds the log while it waits for its lock.
  ASSERT_TRUE(testing::eventually([&] { return l.use_count() == 2; }));
  memory.reset();
  l.reset();
  held.reset();
  EXPECT_TRUE(testing::eventually([&] { return gone.expired(); }));
  // The writer ended on its own and let go of the spill last.
  EXPECT_TRUE(testing::eventually([&] { return spill.expired(); }));
}

std::vector<std::uint64_t> event_seqs(const std::vector<wire::Envelope>& frames) {
  std::vector<std::uint64_t> seqs;
  for (const auto& f : frames) {
    EXPECT_EQ(f.kind, "net-presence-event");
    seqs.push_back(f.payload.at("seq").get<std::uint64_t>());
  }
  return seqs;
}

// A log that has seen 5000 events.
PresenceLog busy_presence_log() {
  PresenceLog log(kPresenceLogCapacity);
  for (std::uint64_t i = 0; i < 5000; ++i) {
    log.broadcast_presence(i % 2 ? kPresenceDisconnected : kPresenceConnected, i / 2 + 1, "ab");
  }
  return log;
}

TEST(PresenceLog, KeepsTheNewestEventsAndReplaysThemFromAnySeqThenLiveOnes) {
  struct Row {
    const char* name;
    std::uint64_t from_seq;
    std::vector<std::uint64_t> seqs;
  };
  const Row rows[] = {
      {"from 0: the newest 4096", 0, range(904, 5000)},
      {"from a kept seq", 4990, range(4990, 5000)},
      {"from next_seq", 5000, {}},
      {"beyond next_seq", 7000, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PresenceLog log = busy_presence_log();
    FrameSink sink;
    log.attach(sink.writer, row.from_seq);
    log.broadcast_presence(kPresenceConnected, 99, "cd");
    ASSERT_TRUE(sink.wait_for(row.seqs.size() + 1));
    auto seqs = event_seqs(sink.frames());
    ASSERT_EQ(seqs.size(), row.seqs.size() + 1);
    EXPECT_EQ(seqs.back(), 5000u) << "the live event comes last";
    seqs.pop_back();
    EXPECT_EQ(seqs, row.seqs);
    EXPECT_EQ(log.events().size(), kPresenceLogCapacity);
  }
}

TEST(PresenceLog, EventsCarryTheirRecord) {
  PresenceLog log(kPresenceLogCapacity);
  FrameSink sink;
  log.attach(sink.writer, 0);
  log.broadcast_presence(kPresenceConnected, 1, "aa");
  log.broadcast_presence(kPresenceDisconnected, 1, "aa");
  ASSERT_TRUE(sink.wait_for(2));
  const auto frames = sink.frames();
  EXPECT_EQ(frames[0].payload,
            base::Json::parse(R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"aa"})"));
  EXPECT_EQ(
      frames[1].payload,
      base::Json::parse(R"({"seq":1,"kind":"disconnected","conn_id":1,"remote_id_hex":"aa"})"));
}

TEST(PresenceLog, ADisplacedSubscribersLateDetachLeavesTheNewOne) {
  PresenceLog log(kPresenceLogCapacity);
  FrameSink first, second;
  log.attach(first.writer, 0);
  log.attach(second.writer, 0);
  log.detach(first.writer.get());
  EXPECT_EQ(log.subscriber(), second.writer);
  log.broadcast_presence(kPresenceConnected, 1, "aa");
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_TRUE(first.frames().empty());
  log.detach(second.writer.get());
  EXPECT_EQ(log.subscriber(), nullptr);
}

}  // namespace
}  // namespace yav::nethost
