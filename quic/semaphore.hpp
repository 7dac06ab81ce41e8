#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quic/runtime.hpp"
#include "quic/wakeup.hpp"

namespace yav::quic {

// Counting semaphore; a permit goes back when its `Permit` is dropped. Waiters are served in
// arrival order. The object must outlive its permits.
class Semaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit at once, or none when all are taken (or others already wait for one).
  std::optional<Permit> try_acquire();
  // Waits for a permit; throws operation_aborted when cancelled while waiting.
  Task<Permit> acquire();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::size_t available_;
  WaiterQueue waiters_;
};

}  // namespace yav::quic
