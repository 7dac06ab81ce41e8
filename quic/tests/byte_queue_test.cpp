#include "quic/byte_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace yav::quic::detail {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) % 251);
  return out;
}

// Everything in [offset, end) as runs() hands it out, checking that no run crosses a block.
std::vector<std::uint8_t> joined_runs(const ByteQueue& q, std::uint64_t offset) {
  std::vector<std::uint8_t> out;
  std::span<const std::uint8_t> runs[3];
  while (offset < q.end_offset()) {
    const std::size_t n = q.runs(offset, runs);
    EXPECT_GT(n, 0u);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_LE(runs[i].size(), kBlockBytes);
      out.insert(out.end(), runs[i].begin(), runs[i].end());
      offset += runs[i].size();
    }
  }
  return out;
}

TEST(ByteQueue, TakesBackWhatWasAppendedWhateverTheSizes) {
  struct Row {
    const char* name;
    std::vector<std::size_t> appends;
    std::size_t take;  // bytes per take
  };
  const Row rows[] = {
      {"small pieces, small takes", {1, 2, 3, 100, 7}, 5},
      {"exactly one block", {kBlockBytes}, kBlockBytes},
      {"across blocks, takes smaller than a block", {kBlockBytes - 1, 2, kBlockBytes + 5}, 1000},
      {"many blocks, takes larger than a block", {5 * kBlockBytes + 17}, 3 * kBlockBytes / 2},
      {"one byte takes across a boundary", {kBlockBytes + 3}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ByteQueue q;
    std::size_t total = 0;
    for (std::size_t n : row.appends) {
      q.append(pattern(n, total));
      total += n;
    }
    ASSERT_EQ(q.size(), total);
    EXPECT_EQ(joined_runs(q, 0), pattern(total));
    std::vector<std::uint8_t> got;
    while (!q.empty()) {
      std::vector<std::uint8_t> piece(row.take);
      const std::size_t n = q.take(piece);
      ASSERT_GT(n, 0u);
      got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, pattern(total));
    EXPECT_EQ(q.begin_offset(), total);
    EXPECT_EQ(q.end_offset(), total);
  }
}

TEST(ByteQueue, DroppingThePrefixKeepsOffsetsAndTheRest) {
  ByteQueue q;
  q.append(pattern(3 * kBlockBytes));
  q.drop_until(10);  // inside the first block
  EXPECT_EQ(q.begin_offset(), 10u);
  EXPECT_EQ(joined_runs(q, 10), pattern(3 * kBlockBytes - 10, 10));
  q.drop_until(5);  // before the front: nothing
  EXPECT_EQ(q.begin_offset(), 10u);
  q.drop_until(2 * kBlockBytes + 1);  // whole blocks and a byte
  EXPECT_EQ(q.size(), kBlockBytes - 1);
  EXPECT_EQ(joined_runs(q, 2 * kBlockBytes + 1), pattern(kBlockBytes - 1, 2 * kBlockBytes + 1));
  // Runs from inside what is held, as a sender resumes after what it already sent.
  EXPECT_EQ(joined_runs(q, 2 * kBlockBytes + 100),
            pattern(kBlockBytes - 100, 2 * kBlockBytes + 100));
  q.drop_until(10 * kBlockBytes);  // past the end: everything, no further
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.begin_offset(), 3 * kBlockBytes);
  // The offsets go on from there.
  q.append(pattern(5, 3 * kBlockBytes));
  EXPECT_EQ(q.begin_offset(), 3 * kBlockBytes);
  EXPECT_EQ(joined_runs(q, 3 * kBlockBytes), pattern(5, 3 * kBlockBytes));
}

TEST(ByteQueue, TakenBytesNeverMoveWhileMoreArrive) {
  // ngtcp2 keeps pointers into unacknowledged bytes across later appends.
  ByteQueue q;
  q.append(pattern(1000));
  std::span<const std::uint8_t> first[1];
  ASSERT_EQ(q.runs(0, first), 1u);
  const std::uint8_t* where = first[0].data();
  for (int i = 0; i < 40; ++i) q.append(pattern(kBlockBytes / 3, 1000));
  std::span<const std::uint8_t> again[1];
  ASSERT_EQ(q.runs(0, again), 1u);
  EXPECT_EQ(again[0].data(), where);
  EXPECT_EQ(std::vector<std::uint8_t>(where, where + 1000), pattern(1000));
}

TEST(ByteQueue, TakeAppendingAddsToWhatTheVectorHolds) {
  ByteQueue q;
  q.append(pattern(kBlockBytes + 10));
  std::vector<std::uint8_t> out = {1, 2, 3};
  EXPECT_EQ(q.take_appending(out, 100), 100u);
  EXPECT_EQ(out.size(), 103u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 3, out.end()), pattern(100));
  out.clear();
  EXPECT_EQ(q.take_appending(out, 10 * kBlockBytes), kBlockBytes - 90);
  EXPECT_EQ(out, pattern(kBlockBytes - 90, 100));
  EXPECT_TRUE(q.empty());
}

TEST(ByteQueue, TakeBlocksHandsTheBytesOverInTheirBlocks) {
  struct Row {
    const char* name;
    std::size_t appended;
    std::size_t dropped;  // before the take, so the first block starts part way
    std::size_t room;     // the most bytes the take may hand over
    std::size_t taken;    // what it hands over
    std::vector<std::size_t> outs;
  };
  const Row rows[] = {
      {"inside one block", 1000, 10, 990, 990, {990}},
      {"from part way, across blocks, into odd buffers",
       3 * kBlockBytes + 5,
       kBlockBytes + 7,
       2 * kBlockBytes - 2,
       2 * kBlockBytes - 2,
       {100'000, 7, 65'536}},
      {"room to spare", 2 * kBlockBytes, 0, 3 * kBlockBytes, 2 * kBlockBytes, {3 * kBlockBytes}},
      {"buffers of one byte across a boundary",
       kBlockBytes + 2,
       kBlockBytes - 2,
       4,
       4,
       {1, 1, 1, 1}},
      // Less room than waits: the whole blocks that fit, from a front block started part way.
      {"the blocks before the cut",
       4 * kBlockBytes,
       100,
       2 * kBlockBytes + 5,
       2 * kBlockBytes - 100,
       {2 * kBlockBytes}},
      {"a cut on a block's end",
       4 * kBlockBytes,
       100,
       2 * kBlockBytes - 100,
       2 * kBlockBytes - 100,
       {kBlockBytes, kBlockBytes}},
      {"not even the front block", 2 * kBlockBytes, 100, kBlockBytes - 101, 0, {kBlockBytes}},
      {"the last block, which holds the end", kBlockBytes / 2, 0, kBlockBytes / 4, 0, {10}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto pool = std::make_shared<BlockPool>();
    TakenBytes held;
    std::vector<std::vector<std::uint8_t>> buffers;
    {
      ByteQueue q(pool);
      q.append(pattern(row.appended));
      q.drop_until(row.dropped);
      ASSERT_EQ(q.take_blocks(row.room, held), row.taken);
      EXPECT_EQ(held.size, row.taken);
      // The queue goes on where the taken bytes end, with what it kept and what comes next.
      const std::size_t next = row.dropped + row.taken;
      EXPECT_EQ(q.begin_offset(), next);
      q.append(pattern(10, row.appended));
      EXPECT_EQ(joined_runs(q, next), pattern(row.appended + 10 - next, next));
    }
    pool.reset();  // what is held keeps its pool
    std::vector<std::span<std::uint8_t>> outs;
    for (std::size_t n : row.outs) outs.emplace_back(buffers.emplace_back(n, 0xEE));
    held.copy_to(outs);
    std::vector<std::uint8_t> got;
    std::size_t left = held.size;
    for (const auto& buffer : buffers) {
      const std::size_t n = std::min(left, buffer.size());
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      // Nothing past the bytes is touched.
      for (std::size_t i = n; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
      left -= n;
    }
    EXPECT_EQ(got, pattern(row.taken, row.dropped));
    held.clear();
  }
}

TEST(ByteQueue, BlocksComeBackThroughThePool) {
  auto pool = std::make_shared<BlockPool>();
  auto front_block = [](const ByteQueue& q) {
    std::span<const std::uint8_t> run[1];
    return q.runs(q.begin_offset(), run) == 1 ? run[0].data() : nullptr;
  };
  const std::uint8_t* block = nullptr;
  {
    ByteQueue q(pool);
    q.append(pattern(kBlockBytes));
    block = front_block(q);
    q.clear();
    // The next append takes the drained block again.
    q.append(pattern(10));
    EXPECT_EQ(front_block(q), block);
  }
  // A queue that goes away hands back what it holds.
  auto taken = pool->take();
  EXPECT_EQ(taken.get(), block);
}

TEST(BlockPool, TakesNewMemoryOnlyWhenEveryBlockItMadeIsOut) {
  // Idle runs would go back only after hours: none goes during the test, however slow it runs.
  auto pool = std::make_shared<BlockPool>(std::chrono::hours(10));
  // More than one run's worth, so a second run is made.
  constexpr std::size_t kTaken = 40;
  std::set<std::uint8_t*> first;
  {
    std::vector<BlockPool::Block> blocks;
    for (std::size_t i = 0; i < kTaken; ++i) {
      blocks.push_back(pool->take());
      std::memset(blocks.back().get(), static_cast<int>(i), kBlockBytes);  // all of it is ours
      first.insert(blocks.back().get());
    }
    EXPECT_EQ(first.size(), kTaken);
  }
  // Every block came back: the same number taken again is the same memory.
  std::vector<BlockPool::Block> again;
  std::set<std::uint8_t*> second;
  for (std::size_t i = 0; i < kTaken; ++i) {
    again.push_back(pool->take());
    second.insert(again.back().get());
  }
  EXPECT_EQ(second, first);
}

// Runs none of whose blocks has been out for the idle time go back to the system, but for one kept
// for the next queue; a run with a block out stays.
TEST(BlockPool, GivesBackRunsLeftIdleButOne) {
  constexpr std::size_t kRun = 32;  // blocks per run
  const auto idle = std::chrono::hours(10);
  auto pool = std::make_shared<BlockPool>(idle);
  std::vector<BlockPool::Block> blocks;
  for (std::size_t i = 0; i < 4 * kRun; ++i) blocks.push_back(pool->take());
  EXPECT_EQ(pool->runs(), 4u);
  BlockPool::Block kept = std::move(blocks.front());
  blocks.clear();
  const auto now = BlockPool::Clock::now();
  EXPECT_EQ(pool->give_back_idle(now), 0u) << "not idle for long enough yet";
  EXPECT_EQ(pool->give_back_idle(now + idle), 2u);
  EXPECT_EQ(pool->runs(), 2u) << "the run in use and one idle run stay";
  std::memset(kept.get(), 1, kBlockBytes);  // still ours
  // The pool makes runs again as queues need them.
  for (std::size_t i = 0; i < 3 * kRun; ++i) blocks.push_back(pool->take());
  EXPECT_EQ(pool->runs(), 4u);
}

}  // namespace
}  // namespace yav::quic::detail
