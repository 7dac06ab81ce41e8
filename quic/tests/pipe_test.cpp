/*
 * Exercises the in-memory duplex pipe: back-pressure, end of stream, and what one side sees when
 * the other goes away. Each test splits both ends into halves, and bytes written at one end are
 * read at the other. A write that must block runs as a spawned task while the test body works the
 * opposite side, then waits on a Notify for it to finish.
 */
#include "quic/pipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "quic/notify.hpp"
#include "quic/runtime.hpp"
#include "quic/tests/test_support.hpp"

namespace yav::quic {
namespace {

using testing::yield_until;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // The period of 251 does not divide the buffer size, so data shifted by a whole buffer shows up:
  // offset 65,536 holds 25, not 0.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

Task<std::vector<std::uint8_t>> read_all(PipeReader& reader) {
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buf(10'000);
  for (;;) {
    auto n = co_await reader.read(buf);
    EXPECT_TRUE(n.has_value());
    // A read of 0 bytes is the end of the stream, so this returns only once the writer has shut
    // down or gone, or a read has failed.
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + *n);
  }
}

TEST(DuplexPipe, AWriterBeyondTheBufferWaitsForTheReader) {
  Runtime rt(2, "yav-pipe-test");
  auto [a, b] = duplex_pipe();
  auto [a_read, a_write] = std::move(a).split();
  auto [b_read, b_write] = std::move(b).split();
  const auto data = pattern(kPipeBufferBytes + 1000);
  rt.block_on([&]() -> Task<void> {
    std::atomic<bool> written{false};
    Notify done;
    auto writer = [&]() -> Task<void> {
      auto r = co_await a_write.write_all(data);
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(a_write.shutdown().has_value());
      written = true;
      done.notify_one();
    };
    // The coroutine reaches its captures through the writer closure, so that is a named local and
    // the body waits on done before returning.
    spawn_task(rt.executor(), writer());
    // The buffer holds exactly 65,536 bytes; the rest waits.
    EXPECT_FALSE(co_await yield_until([&] { return written.load(); }, 2000));
    // Draining makes room for the last 1000 bytes; the writer's shutdown then ends this loop.
    auto got = co_await read_all(b_read);
    co_await done.notified();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(got, data);
  }());
}

TEST(DuplexPipe, EndOfStreamComesAfterTheBufferedBytesBothWays) {
  Runtime rt(1, "yav-pipe-test");
  auto [a, b] = duplex_pipe();
  auto [a_read, a_write] = std::move(a).split();
  auto [b_read, b_write] = std::move(b).split();
  rt.block_on([&]() -> Task<void> {
    const std::vector<std::uint8_t> ten(10, 1), twenty(20, 2);
    // Both writes fit in the buffer, so they complete with no reader running.
    EXPECT_TRUE((co_await a_write.write_all(ten)).has_value());
    EXPECT_TRUE((co_await a_write.write_all(twenty)).has_value());
    EXPECT_TRUE(a_write.shutdown().has_value());
    auto got = co_await read_all(b_read);
    EXPECT_EQ(got.size(), 30u);
    // The other direction is independent and still open.
    EXPECT_TRUE((co_await b_write.write_all(ten)).has_value());
    std::vector<std::uint8_t> buf(64);
    auto n = co_await a_read.read(buf);
    EXPECT_EQ(n.value_or(0), 10u);
    // A write after shutdown fails.
    auto late = co_await a_write.write_all(ten);
    EXPECT_FALSE(late.has_value());
  }());
}

TEST(DuplexPipe, DroppedWriterEndsTheStreamAndDroppedReaderBreaksTheWriter) {
  Runtime rt(1, "yav-pipe-test");
  auto [a, b] = duplex_pipe(16);
  auto [a_read, a_write] = std::move(a).split();
  auto [b_read, b_write] = std::move(b).split();
  rt.block_on([&]() -> Task<void> {
    { auto gone = std::move(a_write); }
    std::vector<std::uint8_t> buf(8);
    auto n = co_await b_read.read(buf);
    // The fallback of 99 keeps a read error from passing as end of stream.
    EXPECT_EQ(n.value_or(99), 0u);

    // A writer blocked on a full buffer is released with an error when the reader goes away.
    std::atomic<bool> failed{false};
    Notify done;
    auto writer = [&]() -> Task<void> {
      auto r = co_await b_write.write_all(pattern(100));
      failed = !r.has_value();
      if (!r) {
        EXPECT_NE(r.error().text.find("Broken pipe"), std::string::npos);
      }
      done.notify_one();
    };
    spawn_task(rt.executor(), writer());
    // The condition never holds; the wait just gives the writer turns to fill the 16 bytes and
    // block with 84 left.
    co_await yield_until([] { return false; }, 100);
    { auto gone = std::move(a_read); }
    co_await done.notified();
    EXPECT_TRUE(failed.load());
  }());
}

}  // namespace
}  // namespace yav::quic
