#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "term/pty.hpp"

// Everything typed into a session's terminal passes one bounded queue that never blocks its
// producer, drained by one writer thread per session. A full queue drops the chunk and raises the
// session's backpressure flag, which the session's info.json shows while it lasts.
namespace yav::session {

using InputChunk = std::vector<std::uint8_t>;

enum class Enqueued {
  queued,
  dropped_full,    // every place of the queue was taken
  dropped_closed,  // the writer thread has ended
};

// The sending side of a session's input queue. Shared (by reference counting) by the session's
// table entry, its inject worker and connection threads in the middle of a command; the writer
// thread ends once the last holder is gone and every chunk still queued has been written.
// Every member may be called from any thread.
class InputWriter {
 public:
  InputWriter(base::Sender<InputChunk> queue, std::string endpoint);
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // Offers `chunk` to the queue without waiting. The backpressure flag follows the outcome (set
  // by a full queue, cleared by an accepted chunk, left alone when the writer has ended), and
  // each change of it is written to the info file once.
  [[nodiscard]] Enqueued enqueue(std::span<const std::uint8_t> chunk);

  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
  [[nodiscard]] bool backpressure() const { return backpressure_.load(); }

 private:
  base::Sender<InputChunk> queue_;
  const std::string endpoint_;
  std::atomic<bool> backpressure_{false};
};

// Creates the queue with `input_queue_depth()` places and starts the writer thread, which owns
// `pty` and writes each chunk to it in order ("WEDGE_TRACE: input_writer: write_input ..." before
// each); a chunk the terminal refuses is lost.
[[nodiscard]] std::shared_ptr<InputWriter> start_input_writer(std::shared_ptr<term::PtySession> pty,
                                                              std::string endpoint);

// Writes `dropping` as `input_backpressure` into the info file of the writer's endpoint (nothing
// for the endpoint ""). Blocks on the file's cross-process lock; failures are ignored.
void persist_input_backpressure(const InputWriter& writer, bool dropping);

}  // namespace yav::session
