#pragma once

// Blocking work of a pairing task, on a thread of its own: a store's lock may be held by another
// process for seconds, and a runtime worker must not wait on it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/thread.hpp"
#include "quic/runtime.hpp"
#include "quic/wakeup.hpp"

namespace yav::pairing {

// What a thread of its own hands back: its result, once `done` fired, or none when the work
// ended by an invariant violation.
template <class T>
struct ThreadResult {
  std::shared_ptr<quic::Wakeup> done = quic::Wakeup::make();
  std::optional<T> result;
};

// Starts `work` on a thread of its own. Not a coroutine: the thread's lambda must own its
// captures (a lambda made inside a coroutine that captures its parameters can end up with the
// caller's copies rather than the frame's under g++ 12).
template <class T>
std::shared_ptr<ThreadResult<T>> start_thread(std::string name, std::function<T()> work) {
  auto shared = std::make_shared<ThreadResult<T>>();
  base::spawn_detached(std::move(name), [shared, work = std::move(work)] {
    struct Fire {
      ThreadResult<T>& shared;
      ~Fire() { (void)shared.done->claim_and_fire(); }
    } fire{*shared};
    shared->result.emplace(work());
  });
  return shared;
}

// Runs `work` on a thread named `name` and resumes the caller with its result, or `if_stopped`
// when the work ended by an invariant violation. `work` owns all it uses: the caller may be gone
// before it ends.
template <class T>
quic::Task<T> on_own_thread(std::string name, std::function<T()> work, T if_stopped) {
  auto shared = start_thread<T>(std::move(name), std::move(work));
  co_await shared->done->wait();
  if (!shared->result) co_return std::move(if_stopped);
  co_return std::move(*shared->result);
}

}  // namespace yav::pairing
