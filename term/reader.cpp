#include "term/reader.hpp"

#include <vector>

#include "base/thread.hpp"

namespace yav::term {

namespace {

void reader_loop(PtyReader& reader, PtyWriter& writer, const OutputSink& sink,
                 ReaderHandle::Shared& shared) {
  std::vector<std::uint8_t> buffer(kReadBlockBytes);
  std::uint8_t matched = 0;
  std::vector<std::uint8_t> replies;
  while (!shared.stop.load(std::memory_order_relaxed)) {
    auto got = reader.read(buffer, writer);
    if (!got || *got == 0) return;
    const std::span<const std::uint8_t> block(buffer.data(), *got);

    if (const std::size_t queries = count_cursor_queries(matched, block); queries > 0) {
      replies.clear();
      for (std::size_t i = 0; i < queries; ++i) {
        replies.insert(replies.end(), kCursorReply.begin(), kCursorReply.end());
      }
      // A poisoned writer lock skips this block's replies; the block is still delivered.
      (void)writer.send_reply(replies);
      shared.cursor_replies.fetch_add(queries, std::memory_order_relaxed);
    }
    // Counted before the block is handed on, so whoever sees the block also sees it counted.
    shared.bytes.fetch_add(block.size(), std::memory_order_relaxed);
    sink(block);
  }
}

}  // namespace

std::size_t count_cursor_queries(std::uint8_t& state, std::span<const std::uint8_t> block) {
  std::size_t count = 0;
  for (const std::uint8_t byte : block) {
    if (byte == kCursorQuery[state]) {
      if (++state == kCursorQuery.size()) {
        state = 0;
        ++count;
      }
    } else {
      state = byte == kCursorQuery[0] ? 1 : 0;
    }
  }
  return count;
}

ReaderHandle start_reader(PtyReader reader, std::shared_ptr<PtyWriter> writer, OutputSink sink) {
  auto shared = std::make_shared<ReaderHandle::Shared>();
  base::spawn_detached("yav-pty-reader", [reader = std::move(reader), writer = std::move(writer),
                                          sink = std::move(sink), shared]() mutable {
    reader_loop(reader, *writer, sink, *shared);
    // Release everything here, on the thread, so the log behind the sink is freed once its last
    // holder lets go.
    sink = nullptr;
    writer.reset();
    reader = PtyReader(base::UniqueFd());
  });
  return ReaderHandle(std::move(shared));
}

PtyResult<ReaderHandle> start_pty_reader(PtySession& session, OutputSink sink) {
  auto reader = session.take_reader();
  if (!reader) return std::unexpected(reader.error());
  return start_reader(std::move(*reader), session.writer(), std::move(sink));
}

}  // namespace yav::term
