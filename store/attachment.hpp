#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "store/subnet.hpp"

// The subnets this node is detached from ("attachment.json"). This system only reads it.
namespace yav::store {

struct AttachmentStore {
  std::set<std::string> detached;  // a name listed twice counts once

  bool operator==(const AttachmentStore&) const = default;
};

constexpr auto json_schema(std::type_identity<AttachmentStore>) {
  using enum base::Presence;
  return base::record_schema<AttachmentStore>(
      "AttachmentStore", base::field("detached", &AttachmentStore::detached, defaulted));
}

// state root / "identity" / "attachment.json".
[[nodiscard]] std::filesystem::path attachment_path();

// The attachment file of the state root, or of `path`; a missing, unreadable or malformed file
// gives the empty store, which detaches nothing.
[[nodiscard]] AttachmentStore load_attachment();
[[nodiscard]] AttachmentStore load_attachment_from(const std::filesystem::path& path);

// Whether `subnet` is detached (byte for byte).
[[nodiscard]] bool is_detached(const AttachmentStore& store, std::string_view subnet);
// Removes the records of detached subnets from `subnets`, keeping the order of the rest.
void retain_attached_subnets(const AttachmentStore& store, std::vector<SubnetRecord>& subnets);

}  // namespace yav::store
