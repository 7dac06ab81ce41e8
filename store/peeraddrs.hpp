#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"

// The peer address book ("peer-addrs.json"): the last endpoint address recorded per peer node id.
// The file is rewritten only when a recorded address changes.
namespace yav::store {

struct PeerAddrStore {
  std::map<std::string, base::Json> addrs;  // written in ascending key order

  bool operator==(const PeerAddrStore&) const = default;
};

constexpr auto json_schema(std::type_identity<PeerAddrStore>) {
  using enum base::Presence;
  return base::record_schema<PeerAddrStore>("PeerAddrStore",
                                            base::field("addrs", &PeerAddrStore::addrs, defaulted));
}

// Equality of JSON values as the address book sees it: same type and content; objects with the
// same keys and equal values in any member order; arrays element by element; numbers only when
// both are integers of one value or both are floating point of one value (1 and 1.0 differ).
[[nodiscard]] bool json_values_equal(const base::Json& a, const base::Json& b);

// state root / "identity" / "peer-addrs.json".
[[nodiscard]] std::filesystem::path peer_addrs_path();

// The address book at `path`; a missing, unreadable or malformed file gives the empty store. A key
// given twice keeps its later value.
[[nodiscard]] PeerAddrStore load_peer_addrs(const std::filesystem::path& path);

// Stores `value` under `key`; false, and no change, when an equal value is stored there already.
bool set_peer_addr(PeerAddrStore& store, std::string_view key, base::Json value);

// Creates the missing folders (owner-only), then replaces the file atomically with the store as
// pretty-printed JSON; a file there that does not load is first kept beside it as
// "<name>.corrupt". Errors keep the kind of the failing step.
[[nodiscard]] base::IoResult<void> save_peer_addrs(const PeerAddrStore& store,
                                                   const std::filesystem::path& path);

// Under the file's lock (".peer-addrs.lock" beside it): loads the file, sets the key and saves
// only when that changed something.
[[nodiscard]] base::IoResult<void> record_peer_addr(const std::filesystem::path& path,
                                                    std::string_view key, base::Json value);

}  // namespace yav::store
