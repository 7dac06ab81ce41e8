#pragma once

// The two steps after a successful seed proof, on the same stream: the roster exchange (each side
// offers the roster its provider gives for the proven subnets and hands the peer's to its sink)
// and the record exchange (each side sends the current seed of every subnet in which the peer
// proved only the previous one). Both fail silently and never change the proof's result.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mesh/membership.hpp"
#include "mesh/proof_stream.hpp"
#include "quic/runtime.hpp"
#include "store/roster.hpp"

namespace yav::mesh {

struct SeedRecord {
  std::string name;
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;
  bool operator==(const SeedRecord&) const = default;
};

// A message over the frame limit still goes out, and the peer's reader refuses it: the sending
// node is the one that can see why the peer never got its roster, so it says so, once per
// subnet per interval however many peers it meets. Any thread may report.
class OversizeLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(const std::string& line)>;

  OversizeLines(std::chrono::steady_clock::duration interval, Clock clock, Sink sink);

  // A line naming `subnets`, `bytes` and the frame limit, unless every one of `subnets` had a
  // line of the same kind within the interval.
  void roster_too_large(const std::set<std::string>& subnets, std::size_t bytes);
  void records_too_large(const std::set<std::string>& subnets, std::size_t bytes);

 private:
  // `line` when some subnet is due, marking all of them reported now.
  void print(std::map<std::string, std::chrono::steady_clock::time_point>& last,
             const std::set<std::string>& subnets, const std::string& line);

  const std::chrono::steady_clock::duration interval_;
  const Clock clock_;
  const Sink sink_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> roster_reported_;
  std::map<std::string, std::chrono::steady_clock::time_point> records_reported_;
};

inline constexpr std::chrono::minutes kOversizeLineInterval{1};

// The process's lines: one a minute per subnet and kind, on standard error.
[[nodiscard]] OversizeLines& oversize_lines();

// Members, then tombstones, in the given order; an absent address is an empty field, a present
// one its compact JSON text.
[[nodiscard]] std::vector<std::uint8_t> encode_roster_exchange(const store::RosterStore& roster);
// None for a short or long message, a text that is not UTF-8, or address bytes that are not one
// JSON value.
[[nodiscard]] std::optional<store::RosterStore> decode_roster_exchange(
    std::span<const std::uint8_t> bytes);

[[nodiscard]] std::vector<std::uint8_t> encode_named_blob_list(
    const std::vector<SeedRecord>& records);
[[nodiscard]] std::optional<std::vector<SeedRecord>> decode_named_blob_list(
    std::span<const std::uint8_t> bytes);

// For each name of `behind` that the index holds, in order: its current seed and epoch.
[[nodiscard]] std::vector<SeedRecord> build_seed_records(const std::vector<std::string>& behind,
                                                         const SnapshotIndex& index);

// Without hooks each returns at once, touching nothing. The dialer writes first and then reads;
// the acceptor reads first, hands what it got to its sink, and answers whatever it got. A
// message of this side over kProofFrameMax is reported to `lines` before it is written.
quic::Task<void> exchange_roster_as_dialer(ProofStream& stream, const SharedMeshHooks& hooks,
                                           const base::Json& own_addr,
                                           const std::set<std::string>& proven,
                                           OversizeLines& lines = oversize_lines());
quic::Task<void> exchange_roster_as_acceptor(ProofStream& stream, const SharedMeshHooks& hooks,
                                             const base::Json& own_addr,
                                             const std::set<std::string>& proven,
                                             OversizeLines& lines = oversize_lines());
quic::Task<void> exchange_records_as_dialer(ProofStream& stream, const SharedMeshHooks& hooks,
                                            const std::vector<std::string>& behind,
                                            const SnapshotIndex& index,
                                            OversizeLines& lines = oversize_lines());
quic::Task<void> exchange_records_as_acceptor(ProofStream& stream, const SharedMeshHooks& hooks,
                                              const std::vector<std::string>& behind,
                                              const SnapshotIndex& index,
                                              OversizeLines& lines = oversize_lines());

}  // namespace yav::mesh
