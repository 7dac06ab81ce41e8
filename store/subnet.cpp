/*
 * Keeps the list of subnets and their seeds, on disk and in memory. Loading, saving and updating
 * go through the shared store helpers, and a lock or write failure there becomes an `Io` error.
 * add_subnet relies on find_subnet to keep names unique and stores the seed as hex text, which
 * subnet_seed turns back into bytes. It changes only the store in memory, so the caller still has
 * to save, or call it inside the callback of update_subnets.
 */
#include "store/subnet.hpp"

#include <algorithm>
#include <chrono>

#include "store/hex.hpp"
#include "store/json_store.hpp"
#include "store/perch.hpp"

namespace yav::store {

namespace fs = std::filesystem;

std::string SubnetError::display() const {
  switch (kind) {
    case Kind::AlreadyExists:
      return "subnet already exists: " + text;
    case Kind::NotFound:
      return "subnet not found: " + text;
    case Kind::Io:
      return "subnet store io: " + text;
  }
  // Reached only if `kind` holds a value outside the three enumerators. The switch has no default,
  // so a compiler can warn when a new kind is not handled.
  return text;
}

SubnetStore load_subnets() { return load_subnets_from(subnet_path()); }

SubnetStore load_subnets_from(const fs::path& path) { return load_store_file<SubnetStore>(path); }

std::expected<void, SubnetError> save_subnets(const SubnetStore& store) {
  return save_subnets_to(store, subnet_path());
}

std::expected<void, SubnetError> save_subnets_to(const SubnetStore& store, const fs::path& path) {
  // Held to the end of the function, so the write below happens under it.
  auto lock = lock_store_file(path);
  if (!lock) return std::unexpected(SubnetError{SubnetError::Kind::Io, lock.error().text});
  if (auto saved = save_store_file(path, store, FileMode::owner_only); !saved) {
    return std::unexpected(SubnetError{SubnetError::Kind::Io, saved.error().text});
  }
  return {};
}

std::expected<void, SubnetError> update_subnets(const std::function<void(SubnetStore&)>& change,
                                                std::chrono::milliseconds lock_wait) {
  return update_subnets_at(subnet_path(), change, lock_wait);
}

std::expected<void, SubnetError> update_subnets_at(const fs::path& path,
                                                   const std::function<void(SubnetStore&)>& change,
                                                   std::chrono::milliseconds lock_wait) {
  if (auto saved = update_store_file<SubnetStore>(path, change, FileMode::owner_only, lock_wait);
      !saved) {
    return std::unexpected(SubnetError{SubnetError::Kind::Io, saved.error().text});
  }
  return {};
}

std::expected<std::reference_wrapper<const SubnetRecord>, SubnetError> add_subnet(
    SubnetStore& store, std::string_view name, const Seed& seed, std::uint64_t epoch) {
  // The check comes before the append, so a refused name leaves the store untouched.
  if (find_subnet(store, name) != nullptr) {
    return std::unexpected(SubnetError{SubnetError::Kind::AlreadyExists, std::string(name)});
  }
  store.subnets.push_back(SubnetRecord{
      .name = std::string(name),
      .seed_hex = proto::to_hex(seed),
      .epoch = epoch,
      .prev_seed_hex = std::nullopt,
      .user = std::nullopt,
      .created = now_secs_text(),
      .hide_new_endpoints = false,
  });
  // Refers to an element inside the vector. A later push_back may move the records, so copy what
  // must last longer.
  return std::cref(store.subnets.back());
}

const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name) {
  const auto found = std::find_if(store.subnets.begin(), store.subnets.end(),
                                  [&](const SubnetRecord& r) { return r.name == name; });
  // The pointer borrows from `store`, so it is subject to the same limit as the reference from
  // add_subnet.
  return found == store.subnets.end() ? nullptr : &*found;
}

std::optional<Seed> subnet_seed(const SubnetRecord& record) {
  return parse_seed_hex(record.seed_hex);
}

std::optional<Seed> parse_seed_hex(std::string_view text) {
  // The digit count follows from kSeedLen at two digits a byte: 20 bytes need 40 digits, and 39 or
  // 41 give none.
  return parse_hex_exact<kSeedLen>(text);
}

std::string now_secs_text() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The cast above cuts toward zero, so 1.9 seconds gives "1". A clock set before 1970 gives a
  // negative count, which is written as "0" to keep the text free of a sign.
  return std::to_string(secs < 0 ? 0 : secs);
}

}  // namespace yav::store
