/*
 * Tests the reader and writer over plain pipes, so no terminal or child is needed. The request
 * counter is fed blocks directly. PipeReader drives the reader thread and notes, with each block,
 * the replies already in the reply pipe, which makes the order of reply and hand-over visible. The
 * last test fills a pipe so that a writer has to wait, then checks the order in which replies and
 * input leave.
 */
#include "term/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "term/tests/test_support.hpp"

namespace yav::term {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;

constexpr auto kBound = 10s;

TEST(CountCursorQueries, MatchesAcrossBlocksAndRestartsOnEscape) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::size_t> counts;  // per block
  };
  // In the near-miss case "\x1b[6\x1b[6n" the second ESC drops the partial match and starts a new
  // one, so the count is 1 and not 0.
  const Case cases[] = {
      {"one request", {"\x1b[6n"}, {1}},
      {"two in one block", {"a\x1b[6nb\x1b[6nc"}, {2}},
      {"split after the bracket", {"x\x1b[", "6ny"}, {0, 1}},
      {"split after each byte", {"\x1b", "[", "6", "n"}, {0, 0, 0, 1}},
      {"ESC ESC restarts the match", {"\x1b\x1b[6n"}, {1}},
      {"ESC ESC split", {"\x1b", "\x1b[6n"}, {0, 1}},
      {"another final byte", {"\x1b[6x"}, {0}},
      {"an n after a near miss", {"\x1b[6xn"}, {0}},
      {"a near miss then a request", {"\x1b[6\x1b[6n"}, {1}},
      {"wrong second byte", {"\x1b]6n"}, {0}},
      {"back to back", {"\x1b[6n\x1b[6n\x1b[6n"}, {3}},
      {"no request", {"plain text\r\n"}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Carries a partial match from one block to the next, so it is reset per case and not per
    // block. Fed one byte at a time, the request is counted only at its n: 0, 0, 0, 1.
    std::uint8_t state = 0;
    ASSERT_EQ(c.blocks.size(), c.counts.size());
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(count_cursor_queries(state, bytes_of(c.blocks[i])), c.counts[i]) << "block " << i;
    }
  }
}

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

// `flags` applies to both ends: with O_NONBLOCK a write to a full pipe and a read from an empty
// one fail at once instead of blocking.
Pipe make_pipe(int flags = 0) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Whatever `fd` (non-blocking) holds now.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, got);
  return out;
}

// A reader thread over pipes: the test writes "terminal output" into `output.write` and reads the
// replies from `replies.read`. Each delivered block is recorded with the replies that had reached
// the writer side when the block was handed on.
struct PipeReader {
  struct Delivery {
    std::string block;
    std::string replies_before;
  };

  PipeReader() : output(make_pipe()), replies(make_pipe(O_NONBLOCK)) {
    // The constructor's own sender goes when it returns, leaving senders only with the sink. That
    // is why a disconnected channel later means the sink has been released.
    auto [tx, rx] = base::unbounded_channel<Delivery>();
    deliveries.emplace(std::move(rx));
    // The sink borrows the descriptor's number; `replies` keeps owning it, so this object must
    // outlive the deliveries.
    const int reply_fd = replies.read.get();
    handle.emplace(start_reader(
        PtyReader(std::move(output.read)), std::make_shared<PtyWriter>(std::move(replies.write)),
        [tx, reply_fd](std::span<const std::uint8_t> block) mutable {
          tx.send({std::string(block.begin(), block.end()), drain(reply_fd)});
        }));
  }

  std::optional<Delivery> next() { return deliveries->recv_timeout(kBound).item; }

  void write(std::string_view bytes) {
    // Suits short texts only: the pipe must have room for them, as a blocking write would
    // otherwise depend on the reader's progress.
    ASSERT_EQ(::write(output.write.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  Pipe output;
  Pipe replies;
  std::optional<base::Receiver<Delivery>> deliveries;
  std::optional<ReaderHandle> handle;
};

TEST(Reader, RepliesAreWrittenBeforeTheBlockIsHandedOnUnchanged) {
  PipeReader reader;
  reader.write("a\x1b[6nb\x1b[6nc");
  auto got = reader.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->block, "a\x1b[6nb\x1b[6nc");
  EXPECT_EQ(got->replies_before, "\x1b[1;1R\x1b[1;1R");
  EXPECT_EQ(reader.handle->cursor_replies(), 2u);
  EXPECT_EQ(reader.handle->bytes_read(), got->block.size());
}

TEST(Reader, RequestSplitAcrossReadsIsAnsweredAfterTheSecond) {
  PipeReader reader;
  reader.write("x\x1b[");
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->block, "x\x1b[");
  EXPECT_EQ(first->replies_before, "");
  // Sent only after the first block has arrived; otherwise one read could take both parts and the
  // split would go untested.
  reader.write("6ny");
  auto second = reader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->block, "6ny");
  EXPECT_EQ(second->replies_before, "\x1b[1;1R");
}

TEST(Reader, ReadsBlocksOfAtMost8192BytesAndEndsAtEndOfOutput) {
  PipeReader reader;
  reader.write(std::string(kReadBlockBytes + 10, 'z'));
  auto first = reader.next();
  auto second = reader.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->block.size(), kReadBlockBytes);
  EXPECT_EQ(second->block.size(), 10u);

  // The end of the output ends the thread, which lets the sink (and its sender) go.
  reader.output.write.reset();
  auto end = reader.deliveries->recv_timeout(kBound);
  EXPECT_EQ(end.status, base::RecvStatus::disconnected);
  EXPECT_EQ(reader.handle->bytes_read(), kReadBlockBytes + 10);
}

TEST(PtyWriter, RepliesGoAheadOfInputThatWaitsForRoom) {
  auto pipe = make_pipe(O_NONBLOCK);
  // A small pipe, so 10000 bytes of input cannot fit in one go even after it has been emptied.
  ASSERT_GT(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
  std::string filler;
  while (::write(pipe.write.get(), "f", 1) == 1) filler += 'f';
  auto writer = std::make_shared<PtyWriter>(std::move(pipe.write));

  const std::string input(10000, 'i');
  auto [done_tx, done_rx] = base::bounded_channel<bool>(1);
  base::spawn_detached("test-input", [writer, input, done_tx]() mutable {
    done_tx.send(writer->write_all(bytes_of(input)).has_value());
  });

  // Never waits, whatever the input writer is doing.
  auto [reply_tx, reply_rx] = base::bounded_channel<bool>(1);
  base::spawn_detached("test-reply", [writer, reply_tx]() mutable {
    reply_tx.send(writer->send_reply(bytes_of("\x1b[1;1R")));
  });
  ASSERT_EQ(reply_rx.recv_timeout(kBound).item, true);
  // Nothing has been read yet, so the accepted reply is queued, not written.
  EXPECT_TRUE(writer->replies_pending());

  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // The reply is 6 bytes long; with 4096 bytes of filler the total is 4096 + 6 + 10000 = 14102.
  const std::size_t total = filler.size() + 6 + input.size();
  while (seen.size() < total && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms limit lets the loop look at its deadline again even if nothing arrives.
    pollfd entry{.fd = pipe.read.get(), .events = POLLIN, .revents = 0};
    ::poll(&entry, 1, 100);
    seen += drain(pipe.read.get());
  }
  EXPECT_EQ(done_rx.recv_timeout(kBound).item, true);
  // The pipe was full before either thread began and the reply was queued before any draining, so
  // it must follow the filler directly, whichever thread ran first.
  EXPECT_TRUE(seen == filler + "\x1b[1;1R" + input) << seen.size() << " of " << total;
}

}  // namespace
}  // namespace yav::term
