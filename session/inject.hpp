#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/poisonable.hpp"
#include "session/input_writer.hpp"
#include "session/translation.hpp"

// Injection through a session's translation binary. Injected text goes to the binary, whose key
// commands are typed into the session; while an injection runs, the operator's own input waits on
// the session's inject floor and is released behind the injected keys when the binary commits or
// the commit deadline passes. A binary that fails is terminated and the session injects raw from
// then on.
namespace yav::session {

// Operator input held back while an injection runs. Not synchronised: it lives behind its
// injector's lock, which covers one call.
class InjectFloor {
 public:
  // From now on operator input buffers.
  void open() { open_ = true; }
  [[nodiscard]] bool is_open() const { return open_; }
  // Appends a copy of `chunk` and answers true while open; false (nothing kept) when closed.
  [[nodiscard]] bool buffer_if_open(std::span<const std::uint8_t> chunk);
  // The oldest chunk; when none is left, closes the floor in the same step and gives none.
  [[nodiscard]] std::optional<InputChunk> pop_or_close();

 private:
  std::deque<InputChunk> buffered_;
  bool open_ = false;
};

using SharedFloor = std::shared_ptr<base::Poisonable<InjectFloor>>;

// A session's injection handle, kept by its table entry. Dropping the last reference closes the
// request queue, which ends the inject worker and terminates the binary.
struct Injector {
  SharedFloor floor;
  base::Sender<std::string> requests;  // texts for the inject worker, unbounded
  std::shared_ptr<TranslationBinary> binary;
  std::shared_ptr<std::atomic<bool>> faulted;  // set once by a translation fault, never cleared

  // An injector is usable until its first fault.
  [[nodiscard]] bool usable() const { return !faulted->load(); }
};

// Starts the translation binary at `path` for a session with `endpoint`, sends it the "init"
// record, and starts the inject worker feeding `input`. When the binary cannot be started,
// prints "TRANSLATION_SPAWN_FAILED:<path>: <error> — degrading to raw inject" and gives none.
[[nodiscard]] std::shared_ptr<Injector> start_injector(const std::string& endpoint,
                                                       std::shared_ptr<InputWriter> input,
                                                       const std::string& path);

// Operator input for a session: buffered on the floor while an injection runs (true), else left
// for the caller to enqueue (false; always false without an injector).
[[nodiscard]] bool dispatch_input(const Injector* injector, std::span<const std::uint8_t> chunk);

// Moves every buffered chunk, oldest first, to `input` and closes the floor; chunks that arrive
// during the flush are flushed in the same pass. Gives the number of bytes flushed.
std::uint64_t flush_inject_floor(base::Poisonable<InjectFloor>& floor, InputWriter& input);

// Marks the injector faulted, prints "TRANSLATION_FAULT: <reason> — terminating binary,
// reverting to raw inject" and terminates the binary (up to about 500 ms).
void translation_fault(std::atomic<bool>& faulted, TranslationBinary& binary,
                       std::string_view reason);

// The inject worker's body: one injection at a time until the request queue closes (then the
// binary is terminated) or a translation fault ends it.
void inject_worker(InputWriter& input, TranslationBinary& binary,
                   base::Poisonable<InjectFloor>& floor, base::Receiver<std::string>& requests,
                   base::Receiver<KeyCmd>& commands, std::atomic<bool>& faulted);

}  // namespace yav::session
