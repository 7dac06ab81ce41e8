/*
 * Keeps one JSON address per peer key and rewrites the file only when an address differs.
 * `record_peer_addr` runs `set_peer_addr` inside the locked load, edit and save of the shared
 * store code; its result, decided by `json_values_equal`, tells whether to save.
 */
#include "store/peeraddrs.hpp"

#include <algorithm>
#include <cstdint>

#include "store/json_store.hpp"
#include "store/perch.hpp"

namespace yav::store {

namespace fs = std::filesystem;
using base::Json;

namespace {

// One integer may be held as signed or as unsigned. With mixed operands the sign is tested before
// the cast: signed 5 equals unsigned 5, while -1 would otherwise turn into 2^64 - 1 and match that
// number.
bool integers_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) {
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const Json& signed_one = a.is_number_unsigned() ? b : a;
  const Json& unsigned_one = a.is_number_unsigned() ? a : b;
  const std::int64_t s = signed_one.get<std::int64_t>();
  return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
}

}  // namespace

bool json_values_equal(const Json& a, const Json& b) {
  // Has to come before the type comparison, which would call a signed and an unsigned 5 different.
  if (a.is_number_integer() || b.is_number_integer()) {
    return a.is_number_integer() && b.is_number_integer() && integers_equal(a, b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` proves the key sets equal, so `b` needs no
    // walk of its own.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !json_values_equal(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Json& x, const Json& y) { return json_values_equal(x, y); });
  }
  return a == b;
}

fs::path peer_addrs_path() { return state_root() / "identity" / "peer-addrs.json"; }

PeerAddrStore load_peer_addrs(const fs::path& path) { return load_store_file<PeerAddrStore>(path); }

bool set_peer_addr(PeerAddrStore& store, std::string_view key, Json value) {
  const auto found = store.addrs.find(std::string(key));
  if (found != store.addrs.end() && json_values_equal(found->second, value)) return false;
  store.addrs.insert_or_assign(std::string(key), std::move(value));
  return true;
}

base::IoResult<void> save_peer_addrs(const PeerAddrStore& store, const fs::path& path) {
  return save_store_file(path, store, FileMode::standard);
}

// `value` is moved out inside the callback, which is sound because the update calls it at most
// once.
base::IoResult<void> record_peer_addr(const fs::path& path, std::string_view key, Json value) {
  // A join and a responder record at once (and nodes sharing a state root): under the file's
  // lock, on the file as it is then.
  return update_store_file_if_changed<PeerAddrStore>(
      path, [&](PeerAddrStore& store) { return set_peer_addr(store, key, std::move(value)); },
      FileMode::standard);
}

}  // namespace yav::store
