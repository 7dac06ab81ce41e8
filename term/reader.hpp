#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "term/pty.hpp"
#include "term/pty_io.hpp"

namespace yav::term {

// Bytes read from the terminal per block.
inline constexpr std::size_t kReadBlockBytes = 8192;

// The cursor-position request a child writes (ESC "[6n") and the fixed answer (row 1, column 1).
inline constexpr std::array<std::uint8_t, 4> kCursorQuery = {0x1B, '[', '6', 'n'};
inline constexpr std::array<std::uint8_t, 6> kCursorReply = {0x1B, '[', '1', ';', '1', 'R'};

// How many complete cursor-position requests end in `block`. `state` counts the bytes of the
// request matched so far (0 to 3) and carries over from one block to the next, so a request split
// across two blocks counts in the block that holds its last byte.
[[nodiscard]] std::size_t count_cursor_queries(std::uint8_t& state,
                                               std::span<const std::uint8_t> block);

// Where the reader hands each block of output; called on the reader thread.
using OutputSink = std::function<void(std::span<const std::uint8_t> block)>;

// The handle of a running reader thread. Nothing joins the thread: the handle lets the stop flag
// be set (the thread ends before its next read) and the counters be read.
class ReaderHandle {
 public:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bytes{0};           // total bytes read from the terminal
    std::atomic<std::uint64_t> cursor_replies{0};  // total cursor-position requests answered
  };

  explicit ReaderHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void stop() { shared_->stop.store(true, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t bytes_read() const {
    return shared_->bytes.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t cursor_replies() const {
    return shared_->cursor_replies.load(std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the reader thread: it reads the terminal in blocks of up to 8192 bytes, answers every
// cursor-position request of a block through `writer` (ahead of input not yet written) and then
// hands the block, unchanged, to `sink`. It ends at the end of the output, at a read error or
// when stopped, releasing the reader, the writer and the sink.
[[nodiscard]] ReaderHandle start_reader(PtyReader reader, std::shared_ptr<PtyWriter> writer,
                                        OutputSink sink);

// Takes the session's reader (reader_taken the second time) and starts the reader thread over it
// and the session's writer.
[[nodiscard]] PtyResult<ReaderHandle> start_pty_reader(PtySession& session, OutputSink sink);

}  // namespace yav::term
