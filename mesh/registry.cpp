#include "mesh/registry.hpp"

#include <algorithm>

#include "base/json_codec.hpp"
#include "base/json_text.hpp"

namespace yav::mesh {

namespace {

// The value of the registry's field `name` at `position`, whichever form the record took.
const base::Json* registry_field(const base::Json& record, std::string_view name,
                                 std::size_t position) {
  if (record.is_object()) {
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array() && position < record.size()) return &record[position];
  return nullptr;
}

// The records refuse a repeated key on their own; the two maps are objects too, and a key given
// twice there would silently drop one of the lists it names.
std::optional<std::string> repeated_map_key(const base::ParsedText& parsed) {
  constexpr std::pair<std::string_view, std::size_t> kMaps[] = {{"by_id", 0}, {"node_labels", 1}};
  for (const auto& [name, position] : kMaps) {
    const base::Json* map = registry_field(parsed.value(), name, position);
    if (map == nullptr || !map->is_object()) continue;
    for (const auto& [key, value] : map->items()) {
      if (parsed.duplicates().contains(*map, key)) return key;
    }
  }
  return std::nullopt;
}

}  // namespace

base::DecodeResult<SubnetRegistry> decode_subnet_registry(std::string_view text) {
  auto parsed = base::parse_json_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto key = repeated_map_key(*parsed)) {
    return base::decode_fail("duplicate key `" + *key + "`");
  }
  return base::Codec<SubnetRegistry>::decode(parsed->value(),
                                             base::DecodeContext(parsed->duplicates()));
}

std::string encode_subnet_registry(const SubnetRegistry& registry) {
  base::Json json = base::to_json(registry);
  // The schema writes every list; an instance's empty adapter list is left out of the file.
  for (auto& [id, instances] : json.at("by_id").items()) {
    for (auto& instance : instances) {
      auto adapters = instance.find("shell_adapters");
      if (adapters != instance.end() && adapters->empty()) instance.erase(adapters);
    }
  }
  return base::dump_pretty(json);
}

void evict_nodes(SubnetRegistry& registry, const std::vector<std::string>& node_ids) {
  for (auto it = registry.by_id.begin(); it != registry.by_id.end();) {
    std::erase_if(it->second, [&](const Instance& instance) {
      return std::find(node_ids.begin(), node_ids.end(), instance.node) != node_ids.end();
    });
    it = it->second.empty() ? registry.by_id.erase(it) : std::next(it);
  }
}

}  // namespace yav::mesh
