// The chunk log and the presence log against real broker connection writers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/codec.hpp"
#include "wire/msg.hpp"
#include "nethost/presence_log.hpp"
#include "nethost/stream_log.hpp"
#include "nethost/tests/nethost_support.hpp"

namespace yav::daemon {
namespace {

using testing::data_of;
using testing::FrameSink;
using testing::pattern;

std::vector<std::uint64_t> data_seqs(const std::vector<Envelope>& frames) {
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

// A log of `chunks` two-byte chunks; finished when asked.
StreamLog filled_log(std::uint64_t chunks, bool finished) {
  StreamLog log(5, kStreamLogCapacity);
  for (std::uint64_t i = 0; i < chunks; ++i) log.forward_stream_data(pattern(2, i));
  if (finished) log.finish();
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
    StreamLog log = filled_log(10, true);
    FrameSink sink;
    log.attach(sink.writer, row.from_seq);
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
  StreamLog log = filled_log(3, false);
  FrameSink sink;
  log.attach(sink.writer, 1);
  log.forward_stream_data(pattern(2, 3));
  log.forward_stream_data(pattern(2, 4));
  log.finish();
  log.finish();  // a second end changes nothing
  ASSERT_TRUE(sink.wait_for(5));
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(data_seqs(frames), range(1, 5));
  EXPECT_EQ(frames.back().payload.at("next_seq"), 5);
  EXPECT_TRUE(log.finished());
  EXPECT_EQ(log.next_seq(), 5u);
}

TEST(StreamLog, The4097thChunkDropsSeqZero) {
  StreamLog log = filled_log(kStreamLogCapacity + 1, false);
  ASSERT_EQ(log.chunks().size(), kStreamLogCapacity);
  EXPECT_EQ(log.chunks().front().seq, 1u);
  EXPECT_EQ(log.next_seq(), kStreamLogCapacity + 1);
  FrameSink sink;
  log.attach(sink.writer, 0);
  ASSERT_TRUE(sink.wait_for(kStreamLogCapacity));
  const auto seqs = data_seqs(sink.frames());
  EXPECT_EQ(seqs, range(1, kStreamLogCapacity + 1));
}

TEST(StreamLog, ASecondSubscriberDisplacesTheFirstAndAStaleDetachKeepsIt) {
  StreamLog log(5, kStreamLogCapacity);
  FrameSink first, second;
  log.attach(first.writer, 0);
  log.forward_stream_data(pattern(1));
  ASSERT_TRUE(first.wait_for(1));
  log.attach(second.writer, 1);
  log.detach(first.writer.get());  // the first connection ends later
  EXPECT_EQ(log.subscriber(), second.writer);
  log.forward_stream_data(pattern(1));
  log.finish();
  ASSERT_TRUE(second.wait_for(2));
  EXPECT_EQ(data_seqs(second.frames()), std::vector<std::uint64_t>{1});
  EXPECT_EQ(first.frames().size(), 1u);
  log.detach(second.writer.get());
  EXPECT_EQ(log.subscriber(), nullptr);
}

TEST(StreamLog, AFailedWriteKeepsTheChunkAndTheSubscriber) {
  StreamLog log(5, kStreamLogCapacity);
  std::shared_ptr<ConnWriter> writer;
  {
    FrameSink gone;
    writer = gone.writer;
  }  // its peer is closed: every write fails
  log.attach(writer, 0);
  log.forward_stream_data(pattern(3));
  log.finish();
  EXPECT_EQ(log.subscriber(), writer);
  EXPECT_EQ(log.chunks().size(), 1u);
  // A later subscriber still gets everything.
  FrameSink sink;
  log.attach(sink.writer, 0);
  ASSERT_TRUE(sink.wait_for(2));
  EXPECT_EQ(data_of(sink.frames()[0]).bytes, pattern(3));
}

std::vector<std::uint64_t> event_seqs(const std::vector<Envelope>& frames) {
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
}  // namespace yav::daemon
