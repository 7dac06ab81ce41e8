#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "store/file_lock.hpp"

// The subnets this node belongs to, each with the 20-byte seed its pairing codes derive from.
// A plain value like the roster: load whole, change in memory, save whole; saves take the lock
// beside the file, and update_subnets re-reads under it.
namespace yav::store {

inline constexpr std::size_t kSeedLen = 20;
using Seed = std::array<std::uint8_t, kSeedLen>;

struct SubnetRecord {
  std::string name;      // unique among the records `add_subnet` makes; compared byte for byte
  std::string seed_hex;  // 40 lowercase hex digits
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;  // whole seconds since 1970 in decimal
  bool hide_new_endpoints = false;

  bool operator==(const SubnetRecord&) const = default;
};

constexpr auto json_schema(std::type_identity<SubnetRecord>) {
  using enum base::Presence;
  return base::record_schema<SubnetRecord>(
      "SubnetRecord", base::field("name", &SubnetRecord::name, required),
      base::field("seed_hex", &SubnetRecord::seed_hex, required),
      base::field("epoch", &SubnetRecord::epoch, required),
      base::field("prev_seed_hex", &SubnetRecord::prev_seed_hex, omitted_when_absent),
      base::field("user", &SubnetRecord::user, omitted_when_absent),
      base::field("created", &SubnetRecord::created, required),
      base::field("hide_new_endpoints", &SubnetRecord::hide_new_endpoints, defaulted));
}

struct SubnetStore {
  std::vector<SubnetRecord> subnets;  // insertion order

  bool operator==(const SubnetStore&) const = default;
};

constexpr auto json_schema(std::type_identity<SubnetStore>) {
  using enum base::Presence;
  return base::record_schema<SubnetStore>("SubnetStore",
                                          base::field("subnets", &SubnetStore::subnets, defaulted));
}

struct SubnetError {
  enum class Kind { AlreadyExists, NotFound, Io };
  Kind kind;
  std::string text;  // the subnet name, or the message of the failure underneath

  // "subnet already exists: {}", "subnet not found: {}" or "subnet store io: {}".
  [[nodiscard]] std::string display() const;
  bool operator==(const SubnetError&) const = default;
};

// The subnet file of the state root, or of `path`; a missing, unreadable or malformed file gives
// the empty store, silently.
[[nodiscard]] SubnetStore load_subnets();
[[nodiscard]] SubnetStore load_subnets_from(const std::filesystem::path& path);

// Creates the missing folders (owner-only), then replaces the file atomically, owner-only since
// it holds the seeds, with the store as pretty-printed JSON. A file there that does not load is
// first kept beside it as "<name>.corrupt". Errors are `Io` only.
[[nodiscard]] std::expected<void, SubnetError> save_subnets(const SubnetStore& store);
[[nodiscard]] std::expected<void, SubnetError> save_subnets_to(const SubnetStore& store,
                                                               const std::filesystem::path& path);

// Under the subnet file's lock (".subnet.lock" beside it, waited for up to `lock_wait`): loads the
// store as the file now holds it, applies `change` and saves it. Errors are `Io` only.
[[nodiscard]] std::expected<void, SubnetError> update_subnets(
    const std::function<void(SubnetStore&)>& change,
    std::chrono::milliseconds lock_wait = kLockWait);
[[nodiscard]] std::expected<void, SubnetError> update_subnets_at(
    const std::filesystem::path& path, const std::function<void(SubnetStore&)>& change,
    std::chrono::milliseconds lock_wait = kLockWait);

// Appends a record made now from the name, seed and epoch and returns it (valid until the store
// changes again); `AlreadyExists` with the name, and no change, when the name is taken.
[[nodiscard]] std::expected<std::reference_wrapper<const SubnetRecord>, SubnetError> add_subnet(
    SubnetStore& store, std::string_view name, const Seed& seed, std::uint64_t epoch);
// The first record of that name, or none.
[[nodiscard]] const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name);
// The record's `seed_hex` as 20 bytes, or none when it does not read as exactly that.
[[nodiscard]] std::optional<Seed> subnet_seed(const SubnetRecord& record);
// Exactly 40 hexadecimal digits of either case, or none.
[[nodiscard]] std::optional<Seed> parse_seed_hex(std::string_view text);
// The system clock's whole seconds since 1970 in decimal; "0" before then.
[[nodiscard]] std::string now_secs_text();

}  // namespace yav::store
