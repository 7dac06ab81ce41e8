#pragma once

// The streams peers opened that no subscriber has taken yet. Each holds a place from the moment
// the node accepts it until a subscriber takes it or it leaves the node, so a burst of streams
// opened at once meets the caps just as streams opened one by one do: the place is taken before
// the stream is registered, never when it ends. The places are counted for the peer (its key, over
// all its connections), for the peer's source network, and for the node. Without a membership
// source keys cost a stranger nothing, and addresses within one network little; so the node lets
// one network hold at most half of its places, and another network always finds room.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace yav::nethost {

class UntakenStreams;

// One stream's place in the counts, given back when it goes or when `give_back` is called.
class UntakenPlace {
 public:
  UntakenPlace() = default;
  UntakenPlace(UntakenPlace&& other) noexcept;
  UntakenPlace& operator=(UntakenPlace&& other) noexcept;
  UntakenPlace(const UntakenPlace&) = delete;
  UntakenPlace& operator=(const UntakenPlace&) = delete;
  ~UntakenPlace() { give_back(); }

  // Whether it still holds a place.
  explicit operator bool() const { return counts_ != nullptr; }
  void give_back() noexcept;

 private:
  friend class UntakenStreams;
  using Tally = std::map<std::string, std::uint64_t, std::less<>>;
  UntakenPlace(std::shared_ptr<UntakenStreams> counts, Tally::iterator peer,
               Tally::iterator network)
      : counts_(std::move(counts)), peer_(peer), network_(network) {}

  std::shared_ptr<UntakenStreams> counts_;
  Tally::iterator peer_;
  Tally::iterator network_;
};

// The places of every peer of one node. Places may outlive the node's tables, in a log still
// held, so they share the counts. Any thread.
class UntakenStreams : public std::enable_shared_from_this<UntakenStreams> {
 public:
  // The part of the node's places one network may hold: a half.
  static constexpr std::uint64_t kNetworkShareDivisor = 2;

  enum class Cap { peer, network, node };
  // The cap a new stream met, and how many places it counted then.
  struct Full {
    Cap cap;
    std::uint64_t held;
  };

  // `peer_cap` places per key, `node_cap` for the node, and half of that per network.
  UntakenStreams(std::uint64_t peer_cap, std::uint64_t node_cap);

  // A place for a new stream of `peer` from `network`, or the first cap it finds full (the key's,
  // its network's, then the node's).
  [[nodiscard]] std::expected<UntakenPlace, Full> reserve(std::string_view peer,
                                                          std::string_view network);

  struct Counts {
    std::uint64_t peer = 0;
    std::uint64_t network = 0;
    std::uint64_t node = 0;
  };
  [[nodiscard]] Counts counts(std::string_view peer, std::string_view network) const;
  [[nodiscard]] std::uint64_t network_cap() const { return network_cap_; }

 private:
  friend class UntakenPlace;
  using Tally = UntakenPlace::Tally;
  void give_back(Tally::iterator peer, Tally::iterator network) noexcept;

  const std::uint64_t peer_cap_;
  const std::uint64_t network_cap_;
  const std::uint64_t node_cap_;
  mutable std::mutex mutex_;
  // Only peers and networks that hold a place: a place keeps its entries, which go with the last.
  Tally peers_;
  Tally networks_;
  std::uint64_t node_ = 0;
};

}  // namespace yav::nethost
