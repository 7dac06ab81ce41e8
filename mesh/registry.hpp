#pragma once

// The registry of one subnet: the instances known under each id, each naming the node it runs
// on, and a table of node labels. One JSON file per subnet; the repair of re-keyed machines is
// its only reader and writer here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.hpp"
#include "base/json_record.hpp"

namespace yav::mesh {

enum class Status { Active, Dormant, Suspended, Offline };

constexpr auto json_enum_schema(std::type_identity<Status>) {
  return base::enum_schema<Status>({{Status::Active, "Active"},
                                    {Status::Dormant, "Dormant"},
                                    {Status::Suspended, "Suspended"},
                                    {Status::Offline, "Offline"}});
}

struct Instance {
  std::string node;  // a node id
  Status status = Status::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;  // left out of the file when empty
  std::optional<std::string> node_label;    // the machine label of the node
  std::optional<std::string> machine_id;    // the machine id of the node
  std::optional<std::string> endpoint_type;

  bool operator==(const Instance&) const = default;
};

constexpr auto json_schema(std::type_identity<Instance>) {
  using enum base::Presence;
  return base::record_schema<Instance>(
      "Instance", base::field("node", &Instance::node, required),
      base::field("status", &Instance::status, required),
      base::field("epoch", &Instance::epoch, required),
      base::field("resources", &Instance::resources, omitted_when_absent),
      base::field("last_active_ms", &Instance::last_active_ms, omitted_when_absent),
      base::field("shell_adapters", &Instance::shell_adapters, defaulted),
      base::field("node_label", &Instance::node_label, omitted_when_absent),
      base::field("machine_id", &Instance::machine_id, omitted_when_absent),
      base::field("endpoint_type", &Instance::endpoint_type, omitted_when_absent));
}

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;
};

constexpr auto json_schema(std::type_identity<NodeLabel>) {
  using enum base::Presence;
  return base::record_schema<NodeLabel>("NodeLabel",
                                        base::field("label", &NodeLabel::label, required),
                                        base::field("epoch", &NodeLabel::epoch, required));
}

// Both maps are kept in ascending byte order of their keys; the lists keep their order.
struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;

  bool operator==(const SubnetRegistry&) const = default;
};

constexpr auto json_schema(std::type_identity<SubnetRegistry>) {
  using enum base::Presence;
  return base::record_schema<SubnetRegistry>(
      "SubnetRegistry", base::field("by_id", &SubnetRegistry::by_id, defaulted),
      base::field("node_labels", &SubnetRegistry::node_labels, defaulted));
}

// Reads a registry file's text. Refused: a key given twice in any one object (the two maps
// included), a missing required field, a value of the wrong type, a status other than the four
// names as written. Unknown keys are skipped. Each record may also be an array of its fields.
[[nodiscard]] base::DecodeResult<SubnetRegistry> decode_subnet_registry(std::string_view text);
// Pretty JSON, two-space indentation, the omissions of the schemas.
[[nodiscard]] std::string encode_subnet_registry(const SubnetRegistry& registry);

// Removes every instance whose node is one of `node_ids` (exact text), keeping the others in
// order, then every id whose list became empty. Node labels are left alone.
void evict_nodes(SubnetRegistry& registry, const std::vector<std::string>& node_ids);

}  // namespace yav::mesh
