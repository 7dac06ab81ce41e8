/*
 * Reads the access list leniently or strictly, the two differing in what a bad file means, and
 * finds an endpoint's entry in it. The functions without a path use access_path().
 */
#include "store/access.hpp"

#include <algorithm>

#include "store/json_store.hpp"
#include "store/perch.hpp"
#include "store/text_file.hpp"

namespace yav::store {

AccessStore load_access() { return load_access_from(access_path()); }

AccessStore load_access_from(const std::filesystem::path& path) {
  return load_store_file<AccessStore>(path);
}

std::expected<AccessStore, std::string> read_access_strict() {
  return read_access_strict_from(access_path());
}

std::expected<AccessStore, std::string> read_access_strict_from(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    // Only a missing file counts as an empty list; other read failures are returned as errors.
    if (text.error().kind == base::IoErrorKind::not_found) return AccessStore{};
    return std::unexpected("read " + path.string() + ": " + text.error().text);
  }
  auto store = base::decode_text<AccessStore>(*text);
  if (!store) return std::unexpected("parse " + path.string() + ": " + store.error().message);
  return std::move(*store);
}

const AccessEntry* access_entry_for(const AccessStore& store, std::string_view endpoint) {
  const auto found = std::find_if(store.entries.begin(), store.entries.end(),
                                  [&](const AccessEntry& e) { return e.endpoint == endpoint; });
  // The pointer leads into `store.entries`, so it is valid only while the store lives and its
  // entries are unchanged.
  return found == store.entries.end() ? nullptr : &*found;
}

}  // namespace yav::store
