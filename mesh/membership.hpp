#pragma once

// What a node tells the seed proof about itself: the subnets it belongs to with their seeds (the
// membership snapshot, from a membership source), and the hooks through which rosters and seed
// records of proven peers come and go.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "store/roster.hpp"

namespace yav::mesh {

struct PreviousSeed {
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;
};

struct SubnetMembership {
  std::string name;
  std::vector<std::uint8_t> seed;  // the current seed, of any length
  std::uint64_t epoch = 0;
  // The seed before the last change, kept while members catch up with the new one.
  std::optional<PreviousSeed> previous;
};

// One per subnet the node belongs to, in the order the source gives them.
using MembershipSnapshot = std::vector<SubnetMembership>;

// The snapshot by name; of two entries with one name, the later one is found.
using SnapshotIndex = std::map<std::string, const SubnetMembership*, std::less<>>;
[[nodiscard]] SnapshotIndex index_snapshot(const MembershipSnapshot& snapshot);

// A shared, thread-safe callable giving the node's current memberships. Copies share it.
class MembershipSource {
 public:
  explicit MembershipSource(std::function<MembershipSnapshot()> source)
      : source_(std::make_shared<const std::function<MembershipSnapshot()>>(std::move(source))) {}
  [[nodiscard]] MembershipSnapshot operator()() const { return (*source_)(); }

 private:
  std::shared_ptr<const std::function<MembershipSnapshot()>> source_;
};

enum class PeerPolicy : std::uint8_t { Allow = 0, Deny = 1, CurrentOnly = 2 };

// The node's side of the roster and record exchanges and its say over each proven subnet. Every
// callable runs on the net host's workers, several connections at once, straight from the proof's
// task: it must be thread-safe and return promptly.
struct MeshHooks {
  // (proven subnets, this node's own endpoint address as JSON) -> the roster to offer the peer.
  std::function<store::RosterStore(const std::set<std::string>& proven, const base::Json& own_addr)>
      roster_provider;
  // The peer's roster, by value.
  std::function<void(store::RosterStore roster)> roster_sink;
  // (subnet, the peer's node id) -> whether the peer's proof of that subnet counts.
  std::function<PeerPolicy(std::string_view subnet, std::string_view remote_id_hex)> peer_policy;
  // One seed record the peer sent: (subnet, seed, epoch).
  std::function<void(std::string_view subnet, std::span<const std::uint8_t> seed,
                     std::uint64_t epoch)>
      record_sink;
};

// Hooks as the proof takes them: a copy shares the callables; null means none.
using SharedMeshHooks = std::shared_ptr<const MeshHooks>;

}  // namespace yav::mesh
