#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"

// The per-endpoint access list ("trust/access.json"). This system only reads it.
namespace yav::store {

struct AccessEntry {
  std::string endpoint;            // compared byte for byte
  std::vector<std::string> nodes;  // node ids admitted to the endpoint
  std::vector<std::string> users;  // listed, never interpreted

  bool operator==(const AccessEntry&) const = default;
};

constexpr auto json_schema(std::type_identity<AccessEntry>) {
  using enum base::Presence;
  return base::record_schema<AccessEntry>("AccessEntry",
                                          base::field("endpoint", &AccessEntry::endpoint, required),
                                          base::field("nodes", &AccessEntry::nodes, defaulted),
                                          base::field("users", &AccessEntry::users, defaulted));
}

struct AccessStore {
  std::vector<AccessEntry> entries;  // file order

  bool operator==(const AccessStore&) const = default;
};

constexpr auto json_schema(std::type_identity<AccessStore>) {
  using enum base::Presence;
  return base::record_schema<AccessStore>("AccessStore",
                                          base::field("entries", &AccessStore::entries, defaulted));
}

// The access list of the state root, or of `path`; a missing, unreadable or malformed file gives
// the empty store, which admits no node anywhere.
[[nodiscard]] AccessStore load_access();
[[nodiscard]] AccessStore load_access_from(const std::filesystem::path& path);

// The access list as a gate that must fail closed reads it: the empty store when the file does
// not exist, the file's store when it reads and decodes, and otherwise why it did not ("read
// <path>: <reason>" or "parse <path>: <reason>"), which the gate takes as a refusal of everyone.
[[nodiscard]] std::expected<AccessStore, std::string> read_access_strict();
[[nodiscard]] std::expected<AccessStore, std::string> read_access_strict_from(
    const std::filesystem::path& path);

// The first entry for `endpoint` in file order, or none; later ones are never consulted.
[[nodiscard]] const AccessEntry* access_entry_for(const AccessStore& store,
                                                  std::string_view endpoint);

}  // namespace yav::store
