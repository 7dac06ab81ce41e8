/*
 * Reads and writes the roster file and edits the roster value in memory. The forms without a path
 * pass roster_path() to the forms that take one, and those leave the file work to shared store
 * helpers, turning a failure's text into a RosterError. The editing functions touch only the
 * RosterStore they are given, so a change reaches disk when the caller saves that store or makes
 * the edit inside the callback of update_roster.
 */
#include "store/roster.hpp"

#include <algorithm>

#include "store/json_store.hpp"
#include "store/perch.hpp"

namespace yav::store {

namespace fs = std::filesystem;

namespace {

// Matches members and tombstones alike, because the lambda is generic. It copies the two views but
// not their characters, so the strings behind them must outlive the predicate.
auto same_pair(std::string_view subnet, std::string_view pubkey_hex) {
  return [=](const auto& record) {
    return record.subnet == subnet && record.pubkey_hex == pubkey_hex;
  };
}

}  // namespace

std::string RosterError::display() const { return "roster store io: " + message; }

RosterStore load_roster() { return load_roster_from(roster_path()); }

RosterStore load_roster_from(const fs::path& path) { return load_store_file<RosterStore>(path); }

std::expected<void, RosterError> save_roster(const RosterStore& store) {
  return save_roster_to(store, roster_path());
}

std::expected<void, RosterError> save_roster_to(const RosterStore& store, const fs::path& path) {
  // The lock stays in a named local so that it is still held while the file is replaced below. If
  // it can't be had, the function returns before writing.
  auto lock = lock_store_file(path);
  if (!lock) return std::unexpected(RosterError{lock.error().text});
  if (auto saved = save_store_file(path, store, FileMode::standard); !saved) {
    return std::unexpected(RosterError{saved.error().text});
  }
  return {};
}

std::expected<void, RosterError> update_roster(const std::function<void(RosterStore&)>& change,
                                               std::chrono::milliseconds lock_wait) {
  return update_roster_at(roster_path(), change, lock_wait);
}

std::expected<void, RosterError> update_roster_at(const fs::path& path,
                                                  const std::function<void(RosterStore&)>& change,
                                                  std::chrono::milliseconds lock_wait) {
  // No lock is taken here: `lock_wait` goes down to the helper, which locks around its own load,
  // change and save.
  if (auto saved = update_store_file<RosterStore>(path, change, FileMode::standard, lock_wait);
      !saved) {
    return std::unexpected(RosterError{saved.error().text});
  }
  return {};
}

UpsertOutcome upsert_member(RosterStore& store, RosterEntry entry) {
  auto& members = store.members;
  // The predicate views the strings inside `entry`, so the search has to finish before `entry` is
  // moved from.
  const auto found =
      std::find_if(members.begin(), members.end(), same_pair(entry.subnet, entry.pubkey_hex));
  if (found == members.end()) {
    members.push_back(std::move(entry));
    return UpsertOutcome::Added;
  }
  // The comparison is strict. With 5 stored, an incoming 6 replaces the entry, while another 5 is
  // dropped even if its label or address differs.
  if (found->lease_epoch < entry.lease_epoch) {
    *found = std::move(entry);
    return UpsertOutcome::Updated;
  }
  return UpsertOutcome::Unchanged;
}

void set_member(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                std::string_view label, std::string_view machine_id,
                std::optional<base::Json> address, std::string_view last_seen,
                std::uint64_t lease_epoch) {
  // The values follow the field order of RosterEntry, with pubkey_hex before subnet, the reverse
  // of the parameters. Both are strings, so a swap would still compile.
  RosterEntry entry{
      std::string(pubkey_hex), std::string(subnet),    std::string(label), std::string(machine_id),
      std::move(address),      std::string(last_seen), lease_epoch};
  auto& members = store.members;
  const auto found = std::find_if(members.begin(), members.end(), same_pair(subnet, pubkey_hex));
  if (found == members.end()) {
    members.push_back(std::move(entry));
  } else {
    *found = std::move(entry);
  }
}

RosterStore roster_for_subnet(const RosterStore& store, std::string_view subnet) {
  // The result knows one subnet only, so saving it as the roster would drop the records of the
  // others.
  RosterStore part;
  const auto in_subnet = [&](const auto& record) { return record.subnet == subnet; };
  std::copy_if(store.members.begin(), store.members.end(), std::back_inserter(part.members),
               in_subnet);
  std::copy_if(store.tombstones.begin(), store.tombstones.end(),
               std::back_inserter(part.tombstones), in_subnet);
  return part;
}

bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex) {
  return std::any_of(store.tombstones.begin(), store.tombstones.end(),
                     same_pair(subnet, pubkey_hex));
}

void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view stamp) {
  // To renew a stamp, call clear_tombstone first: adding "1" and then "2" for a pair leaves "1".
  if (is_tombstoned(store, subnet, pubkey_hex)) return;
  store.tombstones.push_back(
      Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool clear_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex) {
  // Erasing all matches, not just the first, makes is_tombstoned false afterwards even if the list
  // held the pair twice.
  return std::erase_if(store.tombstones, same_pair(subnet, pubkey_hex)) > 0;
}

}  // namespace yav::store
