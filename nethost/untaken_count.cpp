/*
 * Keeps per-peer, per-network and whole-node counts under one mutex and pairs each raise with a
 * move-only place that undoes it. Checking the caps and raising the counts happen in one locked
 * step, so concurrent callers cannot overshoot. A place carries iterators to the two map entries
 * it raised, and its shared pointer both marks it as still counting and keeps those maps alive.
 */
#include "nethost/untaken_count.hpp"

#include <algorithm>
#include <utility>

namespace yav::nethost {

UntakenPlace::UntakenPlace(UntakenPlace&& other) noexcept
    : counts_(std::move(other.counts_)), peer_(other.peer_), network_(other.network_) {}

UntakenPlace& UntakenPlace::operator=(UntakenPlace&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back before its iterators are overwritten, or its counts would
    // stay raised.
    give_back();
    counts_ = std::move(other.counts_);
    peer_ = other.peer_;
    network_ = other.network_;
  }
  return *this;
}

void UntakenPlace::give_back() noexcept {
  // Emptying the member first makes a repeated call, or the destructor after it, do nothing.
  if (auto counts = std::move(counts_)) counts->give_back(peer_, network_);
}

UntakenStreams::UntakenStreams(std::uint64_t peer_cap, std::uint64_t node_cap)
    : peer_cap_(peer_cap),
      network_cap_(std::max<std::uint64_t>(1, node_cap / kNetworkShareDivisor)),
      node_cap_(node_cap) {}

std::expected<UntakenPlace, UntakenStreams::Full> UntakenStreams::reserve(
    std::string_view peer, std::string_view network) {
  std::lock_guard lock(mutex_);
  const auto held_by = [](const Tally& tally, std::string_view name) -> std::uint64_t {
    const auto it = tally.find(name);
    return it == tally.end() ? 0 : it->second;
  };
  if (const auto held = held_by(peers_, peer); held >= peer_cap_) {
    return std::unexpected(Full{Cap::peer, held});
  }
  if (const auto held = held_by(networks_, network); held >= network_cap_) {
    return std::unexpected(Full{Cap::network, held});
  }
  if (node_ >= node_cap_) return std::unexpected(Full{Cap::node, node_});
  auto of_peer = peers_.try_emplace(std::string(peer), 0).first;
  auto of_network = networks_.try_emplace(std::string(network), 0).first;
  ++of_peer->second;
  ++of_network->second;
  ++node_;
  return UntakenPlace(shared_from_this(), of_peer, of_network);
}

void UntakenStreams::give_back(Tally::iterator peer, Tally::iterator network) noexcept {
  std::lock_guard lock(mutex_);
  // Each place accounts for one, so at zero no other place has an iterator to this entry.
  if (--peer->second == 0) peers_.erase(peer);
  if (--network->second == 0) networks_.erase(network);
  --node_;
}

UntakenStreams::Counts UntakenStreams::counts(std::string_view peer,
                                              std::string_view network) const {
  std::lock_guard lock(mutex_);
  Counts counts{.node = node_};
  if (const auto it = peers_.find(peer); it != peers_.end()) counts.peer = it->second;
  if (const auto it = networks_.find(network); it != networks_.end()) counts.network = it->second;
  return counts;
}

}  // namespace yav::nethost
