#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"

// Bounded waits over sessions for the terminal tests: a test that goes wrong fails after its
// bound instead of hanging.
namespace yav::term::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs `session->wait()` on a thread of its own; none when the bound passes first.
inline std::optional<ExitStatus> wait_bounded(std::shared_ptr<PtySession> session,
                                              std::chrono::milliseconds bound) {
  auto [tx, rx] = base::bounded_channel<ExitStatus>(1);
  base::spawn_detached("test-wait", [session, tx]() mutable {
    if (auto status = session->wait()) tx.send(*status);
  });
  return rx.recv_timeout(bound).item;
}

// The output of a session, gathered by its reader thread.
class Output {
 public:
  explicit Output(PtySession& session) {
    auto [tx, rx] = base::unbounded_channel<std::string>();
    rx_.emplace(std::move(rx));
    auto handle = start_pty_reader(session, [tx](std::span<const std::uint8_t> block) mutable {
      tx.send(std::string(block.begin(), block.end()));
    });
    if (handle) handle_.emplace(*handle);
  }

  bool started() const { return handle_.has_value(); }
  const ReaderHandle& handle() const { return *handle_; }

  // Gathers output until `done(text)` holds or the output ends; false when the bound passes or
  // the output ends first.
  template <class Pred>
  bool until(Pred done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done(text)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || ended) return false;
      auto got = rx_->recv_timeout(deadline - now);
      if (got.status == base::RecvStatus::disconnected) ended = true;
      if (got.item) text += *got.item;
    }
    return true;
  }

  bool until_contains(std::string_view needle, std::chrono::milliseconds bound) {
    return until([&](const std::string& t) { return t.find(needle) != std::string::npos; }, bound);
  }

  // Gathers everything up to the end of the output; false when the bound passes first.
  bool until_end(std::chrono::milliseconds bound) {
    until([&](const std::string&) { return ended; }, bound);
    return ended;
  }

  std::string text;
  bool ended = false;

 private:
  std::optional<base::Receiver<std::string>> rx_;
  std::optional<ReaderHandle> handle_;
};

}  // namespace yav::term::testing
