#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "store/file_lock.hpp"

// The roster: members of the subnets this node belongs to, and removed members (tombstones).
// A plain value: load it whole, change it in memory, save it whole. Saves take the lock beside
// the file, so two writers never tear it; a writer whose change must not drop another's
// (anything that loaded the roster a while before it saves) uses update_roster.
namespace yav::store {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<base::Json> address;  // an endpoint address, opaque here
  std::string last_seen;
  std::uint64_t lease_epoch = 0;  // a larger value supersedes a smaller one

  bool operator==(const RosterEntry&) const = default;
};

constexpr auto json_schema(std::type_identity<RosterEntry>) {
  using enum base::Presence;
  return base::record_schema<RosterEntry>(
      "RosterEntry", base::field("pubkey_hex", &RosterEntry::pubkey_hex, required),
      base::field("subnet", &RosterEntry::subnet, required),
      base::field("label", &RosterEntry::label, required),
      base::field("machine_id", &RosterEntry::machine_id, required),
      base::field("address", &RosterEntry::address, omitted_when_absent),
      base::field("last_seen", &RosterEntry::last_seen, required),
      base::field("lease_epoch", &RosterEntry::lease_epoch, required));
}

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  bool operator==(const Tombstone&) const = default;
};

constexpr auto json_schema(std::type_identity<Tombstone>) {
  using enum base::Presence;
  return base::record_schema<Tombstone>("Tombstone",
                                        base::field("pubkey_hex", &Tombstone::pubkey_hex, required),
                                        base::field("subnet", &Tombstone::subnet, required),
                                        base::field("stamp", &Tombstone::stamp, required));
}

// Both lists keep insertion order; members and tombstones never consult each other.
struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  bool operator==(const RosterStore&) const = default;
};

constexpr auto json_schema(std::type_identity<RosterStore>) {
  using enum base::Presence;
  return base::record_schema<RosterStore>(
      "RosterStore", base::field("members", &RosterStore::members, defaulted),
      base::field("tombstones", &RosterStore::tombstones, defaulted));
}

struct RosterError {
  std::string message;  // the text of the failure underneath

  // "roster store io: <message>"
  [[nodiscard]] std::string display() const;
  bool operator==(const RosterError&) const = default;
};

enum class UpsertOutcome { Added, Updated, Unchanged };

// The roster file of the state root, or of `path`. A missing, unreadable or malformed file (one
// bad record is enough) gives the empty store; nothing is reported.
[[nodiscard]] RosterStore load_roster();
[[nodiscard]] RosterStore load_roster_from(const std::filesystem::path& path);

// Creates the missing folders (owner-only), then replaces the file atomically with the store as
// pretty-printed JSON, under the file's lock. A file there that does not load is first kept beside
// it as
// "<name>.corrupt", so a bad record never silently costs the whole roster.
[[nodiscard]] std::expected<void, RosterError> save_roster(const RosterStore& store);
[[nodiscard]] std::expected<void, RosterError> save_roster_to(const RosterStore& store,
                                                              const std::filesystem::path& path);

// Under the roster file's lock (".roster.lock" beside it, shared across threads and processes):
// loads the roster as the file now holds it, applies `change` and saves it. Waits up to
// `lock_wait` for the lock. Errors are the lock's or the save's.
[[nodiscard]] std::expected<void, RosterError> update_roster(
    const std::function<void(RosterStore&)>& change,
    std::chrono::milliseconds lock_wait = kLockWait);
[[nodiscard]] std::expected<void, RosterError> update_roster_at(
    const std::filesystem::path& path, const std::function<void(RosterStore&)>& change,
    std::chrono::milliseconds lock_wait = kLockWait);

// Appends an entry for a new (subnet, pubkey_hex); replaces the first stored one in place only
// when the new `lease_epoch` is larger; otherwise keeps the stored one untouched.
UpsertOutcome upsert_member(RosterStore& store, RosterEntry entry);
// Replaces the first entry for (subnet, pubkey_hex) whatever its `lease_epoch`, or appends.
void set_member(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                std::string_view label, std::string_view machine_id,
                std::optional<base::Json> address, std::string_view last_seen,
                std::uint64_t lease_epoch);
// Copies of the members and tombstones of one subnet, in stored order.
[[nodiscard]] RosterStore roster_for_subnet(const RosterStore& store, std::string_view subnet);
[[nodiscard]] bool is_tombstoned(const RosterStore& store, std::string_view subnet,
                                 std::string_view pubkey_hex);
// Appends a tombstone unless the pair has one already (the first stamp stays).
void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view stamp);
// Removes every tombstone of the pair; true when there was one.
bool clear_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex);

}  // namespace yav::store
