#include "store/access.hpp"

#include <algorithm>

#include "store/json_store.hpp"
#include "store/perch.hpp"

namespace yav::store {

AccessStore load_access() { return load_access_from(access_path()); }

AccessStore load_access_from(const std::filesystem::path& path) {
  return load_store_file<AccessStore>(path);
}

const AccessEntry* access_entry_for(const AccessStore& store, std::string_view endpoint) {
  const auto found = std::find_if(store.entries.begin(), store.entries.end(),
                                  [&](const AccessEntry& e) { return e.endpoint == endpoint; });
  return found == store.entries.end() ? nullptr : &*found;
}

}  // namespace yav::store
