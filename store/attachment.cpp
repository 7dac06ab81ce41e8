/*
 * Loads the set of detached subnets from a JSON file and filters subnet records against it, with
 * `is_detached` as the one test of membership.
 */
#include "store/attachment.hpp"

#include "store/json_store.hpp"
#include "store/perch.hpp"

namespace yav::store {

namespace fs = std::filesystem;

fs::path attachment_path() { return state_root() / "identity" / "attachment.json"; }

AttachmentStore load_attachment() { return load_attachment_from(attachment_path()); }

AttachmentStore load_attachment_from(const fs::path& path) {
  return load_store_file<AttachmentStore>(path);
}

bool is_detached(const AttachmentStore& store, std::string_view subnet) {
  // The set compares `std::string` keys only, so the view is copied into a string for the lookup.
  return store.detached.find(std::string(subnet)) != store.detached.end();
}

void retain_attached_subnets(const AttachmentStore& store, std::vector<SubnetRecord>& subnets) {
  std::erase_if(subnets, [&](const SubnetRecord& r) { return is_detached(store, r.name); });
}

}  // namespace yav::store
