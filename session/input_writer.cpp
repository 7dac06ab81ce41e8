/*
 * Puts a queue between those who type and the terminal: enqueue copies a chunk into it and returns
 * at once with the outcome, while a detached thread takes the chunks out in order and writes them.
 * The backpressure flag turns runs of full or accepted sends into single updates of the info file.
 */
#include "session/input_writer.hpp"

#include "base/thread.hpp"
#include "base/trace.hpp"
#include "session/session_config.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"

namespace yav::session {

namespace {

void input_writer_loop(base::Receiver<InputChunk>& queue, term::PtySession& pty) {
  for (;;) {
    auto next = queue.recv();
    // No item means that the senders are gone and the queue is empty, so the thread ends.
    if (!next.item) return;
    base::wedge_trace("input_writer: write_input " + std::to_string(next.item->size()) +
                      " bytes to PTY");
    // A terminal that refuses the write loses the chunk; the next one is tried all the same.
    (void)pty.write_input(*next.item);
  }
}

}  // namespace

InputWriter::InputWriter(base::Sender<InputChunk> queue, std::string endpoint)
    : queue_(std::move(queue)), endpoint_(std::move(endpoint)) {}

Enqueued InputWriter::enqueue(std::span<const std::uint8_t> chunk) {
  switch (queue_.send(InputChunk(chunk.begin(), chunk.end()))) {
    case base::SendStatus::ok:
      // exchange gives the previous value, so only the call that flips the flag writes the file:
      // three drops in a row followed by an accepted chunk make two writes, not four.
      if (backpressure_.exchange(false)) persist_input_backpressure(*this, false);
      return Enqueued::queued;
    case base::SendStatus::full:
      if (!backpressure_.exchange(true)) persist_input_backpressure(*this, true);
      return Enqueued::dropped_full;
    case base::SendStatus::closed:
      break;
  }
  return Enqueued::dropped_closed;
}

std::shared_ptr<InputWriter> start_input_writer(std::shared_ptr<term::PtySession> pty,
                                                std::string endpoint) {
  auto [sender, receiver] = base::bounded_channel<InputChunk>(input_queue_depth());
  // The thread holds the receiver and the terminal but not the InputWriter, whose sender would
  // otherwise keep the queue open for good.
  base::spawn_detached("yav-pty-input",
                       [receiver = std::move(receiver), pty = std::move(pty)]() mutable {
                         input_writer_loop(receiver, *pty);
                       });
  return std::make_shared<InputWriter>(std::move(sender), std::move(endpoint));
}

void persist_input_backpressure(const InputWriter& writer, bool dropping) {
  if (writer.endpoint().empty()) return;
  auto folder = store::session_dir(writer.endpoint());
  if (!folder) return;
  (void)store::set_info_input_backpressure(*folder, dropping);
}

}  // namespace yav::session
