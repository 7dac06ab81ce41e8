#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace yav::nethost {

// The finished streams of one peer that no subscriber has taken, counted for the peer, over all
// its connections, and in the count of the whole node that every peer's count shares. Any thread;
// relaxed, as the counts only decide whether new streams are taken.
class UntakenCount {
 public:
  explicit UntakenCount(std::shared_ptr<std::atomic<std::uint64_t>> node)
      : node_(std::move(node)) {}

  void add() {
    peer_.fetch_add(1, std::memory_order_relaxed);
    node_->fetch_add(1, std::memory_order_relaxed);
  }
  void remove() {
    peer_.fetch_sub(1, std::memory_order_relaxed);
    node_->fetch_sub(1, std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t peer() const { return peer_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t node() const { return node_->load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> peer_{0};
  const std::shared_ptr<std::atomic<std::uint64_t>> node_;
};

}  // namespace yav::nethost
