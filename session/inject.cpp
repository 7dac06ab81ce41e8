/*
 * Runs one detached worker per injector that turns queued texts into typed keys. For each text the
 * worker opens the floor, sends the text to the binary, types the key commands that come back
 * until a commit or the deadline, and then flushes the floor into the same input queue. Connection
 * code reaches the floor through dispatch_input and shares it with the worker through its lock. A
 * failed send or a missing commit flushes first, then marks the injector faulted and ends the
 * worker.
 */
#include "session/inject.hpp"

#include <chrono>
#include <thread>
#include <variant>

#include "base/thread.hpp"
#include "base/trace.hpp"
#include "session/session_config.hpp"
#include "store/nodeid.hpp"

namespace yav::session {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFloorPoisoned = "inject floor lock poisoned";

// The result only points into `text`, which has to outlive its use; enqueue copies the bytes
// before it returns.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs the key commands of one injection until the binary commits (true) or time runs out or
// the binary's output ends (false).
bool type_key_commands(InputWriter& input, base::Receiver<KeyCmd>& commands,
                       Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    // Each wait gets only what is left until one fixed deadline, so a steady stream of key
    // commands cannot prolong an injection.
    const auto remaining = now < deadline ? deadline - now : Clock::duration::zero();
    if (remaining == Clock::duration::zero()) {
      base::wedge_trace("inject_worker: DEADLINE elapsed (no commit) → break → flush+fault");
      return false;
    }
    auto next = commands.recv_timeout(remaining);
    if (!next.item) {
      const char* why = next.status == base::RecvStatus::timed_out ? "Timeout" : "Disconnected";
      base::wedge_trace(std::string("inject_worker: cmd_rx ended (") + why +
                        ") → no commit → flush+fault");
      return false;
    }
    if (const auto* key = std::get_if<KeyCmdKey>(&*next.item)) {
      // A key name the table does not know types nothing.
      if (auto bytes = key_name_bytes(key->key)) (void)input.enqueue(bytes_of(*bytes));
    } else if (const auto* text = std::get_if<KeyCmdText>(&*next.item)) {
      (void)input.enqueue(bytes_of(text->text));
    } else if (const auto* delay = std::get_if<KeyCmdDelay>(&*next.item)) {
      // Taking the smaller of now and the deadline keeps `left` from going negative, which the
      // unsigned comparison below would read as a huge number. A delay of 500 ms with 200 ms left
      // sleeps 200 ms, so a delay cannot hold the floor open much past the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::min(Clock::now(), deadline));
      const auto wanted = delay->delay_ms < static_cast<std::uint64_t>(left.count())
                              ? std::chrono::milliseconds(delay->delay_ms)
                              : left;
      std::this_thread::sleep_for(wanted);
    } else {
      // Whatever value the commit carries, it ends the injection.
      base::wedge_trace("inject_worker: COMMIT received → flush+release");
      return true;
    }
  }
}

}  // namespace

bool InjectFloor::buffer_if_open(std::span<const std::uint8_t> chunk) {
  if (!open_) return false;
  buffered_.emplace_back(chunk.begin(), chunk.end());
  return true;
}

// Finding the floor empty and closing it happen under one lock. Were they two steps, a chunk could
// be buffered between them and stay there until the next injection.
std::optional<InputChunk> InjectFloor::pop_or_close() {
  if (buffered_.empty()) {
    open_ = false;
    return std::nullopt;
  }
  InputChunk chunk = std::move(buffered_.front());
  buffered_.pop_front();
  return chunk;
}

bool dispatch_input(const Injector* injector, std::span<const std::uint8_t> chunk) {
  bool buffered = false;
  if (injector != nullptr) buffered = injector->floor->lock()->buffer_if_open(chunk);
  base::wedge_trace("dispatch_input: " + std::to_string(chunk.size()) +
                    " bytes → buffered_in_floor=" + (buffered ? "true" : "false") +
                    " (false = passes straight to write_input)");
  return buffered;
}

std::uint64_t flush_inject_floor(base::Poisonable<InjectFloor>& floor, InputWriter& input) {
  std::uint64_t total = 0;
  for (;;) {
    // The lock is held for this statement only, so operator input can still be buffered while a
    // chunk is being enqueued. The floor closes one pass after the last chunk went into the queue,
    // so input that then passes straight through lands behind it.
    auto chunk = floor.lock()->pop_or_close();
    if (!chunk) break;
    total += chunk->size();
    (void)input.enqueue(*chunk);
  }
  base::wedge_trace("flush_inject_floor: enqueued " + std::to_string(total) +
                    " buffered controller bytes to InputWriter (0 = nothing was buffered/flushed)");
  return total;
}

void translation_fault(std::atomic<bool>& faulted, TranslationBinary& binary,
                       std::string_view reason) {
  // Set before the binary is terminated, which can take a while, so usable() already answers false
  // in the meantime.
  faulted.store(true);
  base::diag_line("TRANSLATION_FAULT: " + std::string(reason) +
                  " — terminating binary, reverting to raw inject");
  terminate_binary(binary);
}

void inject_worker(InputWriter& input, TranslationBinary& binary,
                   base::Poisonable<InjectFloor>& floor, base::Receiver<std::string>& requests,
                   base::Receiver<KeyCmd>& commands, std::atomic<bool>& faulted) {
  for (;;) {
    auto text = requests.recv();
    if (!text.item) {
      // The request queue has closed, which is the ordinary end: the binary goes, but no fault is
      // recorded.
      terminate_binary(binary);
      return;
    }
    // Key commands sent between injections belong to no injection.
    while (commands.try_recv().item) {
    }
    // Opened before the text is sent, so operator input that arrives while the binary works on it
    // is already held back.
    floor.lock()->open();
    base::wedge_trace("inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)");

    if (!send_to_binary(binary, ToBinaryEvent{std::move(*text.item)})) {
      // The worker is about to end, and nobody else would close the floor: without this flush
      // operator input would keep buffering and never reach the terminal.
      flush_inject_floor(floor, input);
      translation_fault(faulted, binary, "stdin write failed");
      return;
    }
    // The deadline counts from here, after the text was handed over, so time spent on the send
    // does not shorten it.
    const bool committed =
        type_key_commands(input, commands, Clock::now() + inject_commit_deadline());
    // The operator's input goes behind everything the injection typed.
    flush_inject_floor(floor, input);
    if (!committed) {
      translation_fault(faulted, binary, "no {commit} within INJECT_COMMIT_DEADLINE");
      return;
    }
  }
}

std::shared_ptr<Injector> start_injector(const std::string& endpoint,
                                         std::shared_ptr<InputWriter> input,
                                         const std::string& path) {
  // The binary's side gets the sender and the worker the receiver, so the worker sees its commands
  // end when the binary's side lets go of the sender.
  auto [command_tx, command_rx] = base::unbounded_channel<KeyCmd>();
  auto binary = spawn_translation_binary(path, std::move(command_tx));
  if (!binary) {
    base::diag_line("TRANSLATION_SPAWN_FAILED:" + path + ": " + binary.error().text +
                    " — degrading to raw inject");
    return nullptr;
  }
  // A binary that cannot take its init record fails the first injection instead.
  (void)send_to_binary(**binary,
                       ToBinaryInit{endpoint, store::computer_name().value_or(std::string())});

  auto floor = std::make_shared<base::Poisonable<InjectFloor>>(kFloorPoisoned);
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  // The worker takes only the receiver. If it held a sender as well, dropping the injector would
  // not close the queue and the worker would wait forever.
  auto [request_tx, request_rx] = base::unbounded_channel<std::string>();
  base::spawn_detached(
      "yav-inject", [input = std::move(input), binary = *binary, floor, faulted,
                     requests = std::move(request_rx), commands = std::move(command_rx)]() mutable {
        inject_worker(*input, *binary, *floor, requests, commands, *faulted);
      });
  // The worker captured its own references to floor, flag and binary above, so moving these into
  // the handle takes nothing from it.
  return std::make_shared<Injector>(
      Injector{std::move(floor), std::move(request_tx), std::move(*binary), std::move(faulted)});
}

}  // namespace yav::session
