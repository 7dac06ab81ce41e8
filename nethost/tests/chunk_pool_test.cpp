#include "nethost/chunk_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "quic/notify.hpp"

namespace yav::nethost {
namespace {

TEST(ChunkPool, NeverHasMoreBlocksOutThanTheBudgetAllows) {
  struct Row {
    std::uint64_t budget;
    std::size_t blocks;
  };
  for (const Row& row : {Row{0, 1}, Row{kChunkBlockBytes - 1, 1}, Row{3 * kChunkBlockBytes, 3},
                         Row{3 * kChunkBlockBytes + 5, 3}, Row{100 * kChunkBlockBytes, 100}}) {
    SCOPED_TRACE("budget " + std::to_string(row.budget));
    auto pool = ChunkPool::create(row.budget);
    EXPECT_EQ(pool->capacity(), row.blocks);
    std::vector<ChunkBlock> held;
    while (auto block = pool->try_take()) {
      ASSERT_EQ(block->bytes().size(), kChunkBlockBytes);
      held.push_back(std::move(*block));
      ASSERT_LE(held.size(), row.blocks);
    }
    EXPECT_EQ(held.size(), row.blocks);
    EXPECT_EQ(pool->blocks_out(), row.blocks);
    EXPECT_EQ(pool->blocks_made(), row.blocks);
    held.clear();
    EXPECT_EQ(pool->blocks_out(), 0u);
  }
}

// A budget raised within the most the pool was made with lets more blocks out, those of a run
// made short under the old budget included; it never goes past the most, nor down.
TEST(ChunkPool, ARaisedBudgetLetsMoreBlocksOutUpToTheMost) {
  auto pool = ChunkPool::create(3 * kChunkBlockBytes, PoolGrowth::on_demand, kPoolIdleGiveBack,
                                40 * kChunkBlockBytes);
  std::vector<ChunkBlock> held;
  while (auto block = pool->try_take()) held.push_back(std::move(*block));
  EXPECT_EQ(held.size(), 3u);
  struct Row {
    std::uint64_t raised_to;  // blocks
    std::size_t capacity;
  };
  for (const Row& row : {Row{20, 20}, Row{2, 20}, Row{100, 40}}) {
    SCOPED_TRACE("raised to " + std::to_string(row.raised_to));
    pool->raise_budget(row.raised_to * kChunkBlockBytes);
    while (auto block = pool->try_take()) held.push_back(std::move(*block));
    EXPECT_EQ(pool->capacity(), row.capacity);
    EXPECT_EQ(held.size(), row.capacity);
    EXPECT_EQ(pool->blocks_made(), row.capacity);
  }
  std::set<const std::uint8_t*> distinct;
  for (const auto& block : held) distinct.insert(block.bytes().data());
  EXPECT_EQ(distinct.size(), 40u);
}

TEST(ChunkPool, BlocksComeBackAndAreReusedWithoutNewMemory) {
  auto pool = ChunkPool::create(64 * kChunkBlockBytes);
  std::set<const std::uint8_t*> first;
  {
    std::vector<ChunkBlock> held;
    for (int i = 0; i < 40; ++i) {
      auto block = pool->try_take();
      ASSERT_TRUE(block);
      // Distinct blocks never overlap.
      block->bytes()[0] = static_cast<std::uint8_t>(i);
      block->bytes()[kChunkBlockBytes - 1] = static_cast<std::uint8_t>(i);
      first.insert(block->bytes().data());
      held.push_back(std::move(*block));
    }
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(held[i].bytes()[0], i);
      EXPECT_EQ(held[i].bytes()[kChunkBlockBytes - 1], i);
    }
  }
  const std::size_t made = pool->blocks_made();
  for (int round = 0; round < 10; ++round) {
    std::vector<ChunkBlock> held;
    for (int i = 0; i < 40; ++i) {
      auto block = pool->try_take();
      ASSERT_TRUE(block);
      EXPECT_TRUE(first.contains(block->bytes().data()));
      held.push_back(std::move(*block));
    }
  }
  EXPECT_EQ(pool->blocks_made(), made);
}

TEST(ChunkPool, AMovedBlockGoesBackOnceAndAWaiterHearsOfIt) {
  auto pool = ChunkPool::create(kChunkBlockBytes);
  auto waiter = std::make_shared<quic::Notify>();
  auto block = pool->take_or_wait(waiter);
  ASSERT_TRUE(block);
  EXPECT_FALSE(pool->take_or_wait(waiter));
  EXPECT_FALSE(pool->take_or_wait(waiter));  // registered once however often it asks
  ChunkBlock moved = std::move(*block);
  block.reset();  // the moved-from block gives nothing back
  EXPECT_EQ(pool->blocks_out(), 1u);
  moved = ChunkBlock();
  EXPECT_EQ(pool->blocks_out(), 0u);
  // The notify left its permit: the waiter's next wait ends at once.
  EXPECT_EQ(waiter->waiting(), 0u);
  EXPECT_TRUE(pool->try_take());
}

// The pool's own threads fault runs in before takers want them, as many blocks ahead as are out
// and a run more: a pool with a few blocks out makes one run beyond its first. Takers racing the
// growers on every side still never get more blocks than the budget allows, nor one block twice.
TEST(ChunkPool, GrowingAheadFollowsTheBlocksOutAndStaysInTheBudget) {
  struct Case {
    std::size_t capacity;
    std::size_t taken;  // before the growers are looked at
    std::size_t made_at_least;
    std::size_t made_at_most;  // out, as many again and a run (at most four runs), two runs more
  };
  for (const Case& c : {Case{5, 3, 5, 5}, Case{300, 1, 64, 64}, Case{100, 40, 100, 100},
                        Case{300, 40, 128, 176}, Case{300, 200, 300, 300}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", taken " + std::to_string(c.taken));
    auto pool = ChunkPool::create(c.capacity * kChunkBlockBytes, PoolGrowth::ahead);
    EXPECT_EQ(pool->blocks_made(), 0u);  // nothing before the first take
    std::vector<ChunkBlock> held;
    for (std::size_t i = 0; i < c.taken; ++i) {
      auto block = pool->try_take();
      ASSERT_TRUE(block);
      held.push_back(std::move(*block));
    }
    EXPECT_TRUE(pool->wait_blocks_made([&](std::size_t made) { return made >= c.made_at_least; },
                                       std::chrono::seconds(20)));
    EXPECT_GE(pool->blocks_made(), c.made_at_least);
    EXPECT_LE(pool->blocks_made(), c.made_at_most);

    std::mutex mutex;
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t) {
      takers.emplace_back([&] {
        while (auto block = pool->try_take()) {
          std::lock_guard lock(mutex);
          held.push_back(std::move(*block));
        }
      });
    }
    for (auto& taker : takers) taker.join();
    EXPECT_EQ(held.size(), c.capacity);
    EXPECT_EQ(pool->blocks_made(), c.capacity);
    std::set<const std::uint8_t*> distinct;
    for (const auto& block : held) distinct.insert(block.bytes().data());
    EXPECT_EQ(distinct.size(), c.capacity);
  }
}

// A run none of whose blocks has been out for the pool's idle time goes back to the system and is
// made afresh when it is needed again; a run with a block out stays. Takes favour the lowest runs,
// so that the others are the ones that fall idle.
TEST(ChunkPool, RunsLeftIdleGoBackAndAreMadeAgainWhenNeeded) {
  constexpr std::size_t kRun = 32;
  const auto idle = std::chrono::seconds(5);
  auto pool = ChunkPool::create(4 * kRun * kChunkBlockBytes, PoolGrowth::on_demand, idle);
  std::vector<ChunkBlock> held;
  for (std::size_t i = 0; i < 4 * kRun; ++i) {
    auto block = pool->try_take();
    ASSERT_TRUE(block);
    std::fill(block->bytes().begin(), block->bytes().end(), std::uint8_t{0xab});
    held.push_back(std::move(*block));
  }
  EXPECT_EQ(pool->blocks_made(), 4 * kRun);
  ChunkBlock lowest = std::move(held.front());
  held.clear();

  const auto now = PoolClock::now();
  EXPECT_EQ(pool->give_back_idle(now), 0u) << "not idle for long enough yet";
  EXPECT_EQ(pool->give_back_idle(now + idle), 3 * kRun);
  EXPECT_EQ(pool->blocks_made(), kRun);
  EXPECT_EQ(lowest.bytes()[0], 0xab) << "the run in use keeps its pages";

  // The run still made serves the next takes; one more makes a fresh run, whose pages were given
  // back and so come zeroed.
  for (std::size_t i = 1; i < kRun; ++i) {
    auto block = pool->try_take();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->bytes()[0], 0xab);
    held.push_back(std::move(*block));
  }
  EXPECT_EQ(pool->blocks_made(), kRun);
  auto fresh = pool->try_take();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(pool->blocks_made(), 2 * kRun);
  EXPECT_EQ(fresh->bytes()[0], 0);
  EXPECT_EQ(fresh->bytes()[kChunkBlockBytes - 1], 0);
}

// A pool that grows ahead gives idle runs back on its own threads once nothing is out.
TEST(ChunkPool, APoolThatGrowsAheadGivesIdleRunsBackByItself) {
  auto pool =
      ChunkPool::create(300 * kChunkBlockBytes, PoolGrowth::ahead, std::chrono::milliseconds(20));
  {
    std::vector<ChunkBlock> held;
    for (int i = 0; i < 100; ++i) {
      auto block = pool->try_take();
      ASSERT_TRUE(block);
      held.push_back(std::move(*block));
    }
    EXPECT_GE(pool->blocks_made(), 100u);
  }
  EXPECT_TRUE(
      pool->wait_blocks_made([](std::size_t made) { return made == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(pool->blocks_made(), 0u);
  EXPECT_TRUE(pool->try_take());
}

}  // namespace
}  // namespace yav::nethost
