/*
 * Finds the instances a machine left behind under older node ids and evicts them from its subnet's
 * registry file. A repair first looks at the registry without a lock. If something is stale, it
 * locks the file, reads it again, tombstones and reports each old id in the roster, and writes the
 * registry back. The old ids are then merged into a record shared by the folder's subnets, under a
 * second lock. Both files are replaced by writing a temporary file and renaming it over the
 * target, and failures of those writes do not change the result.
 */
#include "mesh/registryhost.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "base/json_codec.hpp"
#include "base/json_text.hpp"
#include "base/printable.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "store/json_store.hpp"
#include "store/text_file.hpp"

namespace yav::mesh {

namespace fs = std::filesystem;

namespace {

// Creates or truncates `path` and writes `bytes`; nothing is flushed to stable storage.
base::IoResult<void> write_new_file(const fs::path& path, std::string_view bytes) {
  // O_TRUNC clears whatever an earlier failed attempt left under the same name, so old bytes
  // cannot trail the new ones.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(base::last_os_error("create " + path.string()));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::last_os_error("write " + path.string()));
    // A write may take only part of the bytes: if 60 of 100 go out, the remaining 40 are tried in
    // the next round. Empty input skips the loop and leaves an empty file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand because close can report a late write error, which a destructor would swallow.
  if (::close(fd.release()) != 0) {
    return std::unexpected(base::last_os_error("close " + path.string()));
  }
  return {};
}

void report_to_stderr(std::string_view line) {
  // One write per line, so lines of different threads never mix.
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string rekeyed_line(std::string_view subnet, const Intro& intro, std::string_view stale_id,
                         std::string_view new_node_id) {
  // Every placeholder is peer-supplied or read from a file: printed so it cannot break the line.
  return "MACHINE_REKEYED:" + base::printable(subnet) + " machine '" +
         base::printable(intro.label) + "' (id " + base::printable(short_id(intro.machine_id)) +
         "…): last seen as " + base::printable(short_id(stale_id)) + "…, now presents " +
         base::printable(short_id(new_node_id)) +
         "… (roster tombstoned — awareness only, not a block)";
}

// The ids of an earlier repair record; none readable gives none.
std::set<std::string> load_repair_record(const fs::path& path) {
  auto text = store::read_text_file(path);
  if (!text) return {};
  auto ids = base::decode_text<std::set<std::string>>(*text);
  if (!ids) return {};
  return std::move(*ids);
}

// A registry read from its file and the stale ids it holds; none when the file cannot be read or
// decoded, or holds nothing stale.
struct Rekeyed {
  SubnetRegistry registry;
  // Holds at least one id, since load_rekeyed gives none rather than an empty list.
  std::vector<std::string> stale;
};

std::optional<Rekeyed> load_rekeyed(const fs::path& path, const Intro& intro,
                                    std::string_view new_node_id) {
  auto text = store::read_text_file(path);
  if (!text) return std::nullopt;
  auto registry = decode_subnet_registry(*text);
  if (!registry) return std::nullopt;
  // The ids are copied out of the registry, so moving the registry into the result below does not
  // disturb them.
  std::vector<std::string> stale = find_rekeyed_instances(registry->by_id, intro, new_node_id);
  if (stale.empty()) return std::nullopt;
  return Rekeyed{std::move(*registry), std::move(stale)};
}

}  // namespace

const RepairSeams& system_repair_seams() {
  // The static is built once, on the first call, and the reference stays usable for later callers.
  // The lock wait keeps its default.
  static const RepairSeams seams{store::system_rename_seams(), unix_now_secs, report_to_stderr};
  return seams;
}

// With a: [n1, n2] and b: [n1, n3], all matching the Intro, and n3 as the new id, the result is
// n1, n2: the second n1 is already listed and n3 is the current identity.
std::vector<std::string> find_rekeyed_instances(
    const std::map<std::string, std::vector<Instance>>& by_id, const Intro& intro,
    std::string_view new_node_id) {
  std::vector<std::string> stale;
  for (const auto& [id, instances] : by_id) {
    for (const Instance& instance : instances) {
      if (instance.node == new_node_id) continue;
      // An absent label or machine id never equals a string, so an instance that lacks either one
      // is left alone. Both must match, as a label by itself may be shared by two machines.
      if (instance.node_label != intro.label || instance.machine_id != intro.machine_id) continue;
      if (std::find(stale.begin(), stale.end(), instance.node) == stale.end()) {
        stale.push_back(instance.node);
      }
    }
  }
  return stale;
}

std::vector<EvictionRecord> repair_evict_rekeyed(store::RosterStore& roster,
                                                 std::string_view subnet,
                                                 std::string_view new_node_id, const Intro& intro,
                                                 const fs::path& registry_dir,
                                                 const RepairSeams& seams) {
  // The name is checked before any file is touched, since it becomes part of a path.
  auto path = subnet_registry_path(registry_dir, subnet);
  if (!path) {
    seams.report("REGISTRY_REPAIR_SKIPPED: " + path.error().text);
    return {};
  }
  // Most joins have nothing to repair: only a registry that shows a stale instance is worth a
  // wait for its lock, and a lock file beside it.
  if (!load_rekeyed(*path, intro, new_node_id)) return {};
  // Declared outside the block so that the registry's lock is released before the record's lock is
  // requested. The two are never held together here, so repairs cannot block each other by taking
  // them in opposite orders.
  std::vector<EvictionRecord> evicted;
  {
    auto lock = store::lock_store_file(*path, seams.lock_wait);
    if (!lock) {
      seams.report("REGISTRY_REPAIR_SKIPPED: " + base::printable(lock.error().text));
      return {};
    }
    // Read again under the lock: another writer may have changed the file since.
    auto rekeyed = load_rekeyed(*path, intro, new_node_id);
    // Another repair may have evicted the same ids while this one waited. Leaving here avoids a
    // second tombstone and a second line for them.
    if (!rekeyed) return {};
    auto& [registry, stale] = *rekeyed;
    evicted.reserve(stale.size());
    for (const std::string& old_id : stale) {
      const std::string stamp = std::to_string(seams.now_secs());
      // Tombstone, line and result entry come before the file write, whose outcome is ignored. If
      // that write fails, the old instances stay in the file and a later repair for the same
      // machine finds them again.
      store::add_tombstone(roster, subnet, old_id, stamp);
      seams.report(rekeyed_line(subnet, intro, old_id, new_node_id));
      evicted.push_back(
          EvictionRecord{intro.label, intro.machine_id, old_id, std::string(new_node_id)});
    }
    evict_nodes(registry, stale);
    (void)write_json_atomic_retrying(*path, encode_subnet_registry(registry), seams.rename);
  }

  // Like a failed write, a record that cannot be locked is left as it is.
  const fs::path record_path = repair_evict_meta_path(registry_dir);
  auto lock = store::lock_store_file(record_path, seams.lock_wait);
  if (!lock) return evicted;
  // Read only once the lock is held, so ids added by another repair in the meantime are carried
  // over into the rewrite.
  std::set<std::string> record = load_repair_record(record_path);
  // The set merges an id that is already recorded and keeps the record in ascending order.
  for (const auto& e : evicted) record.insert(e.old_node_id);
  (void)write_json_atomic_retrying(
      record_path, base::dump_pretty(base::Codec<std::set<std::string>>::encode(record)),
      seams.rename);
  return evicted;
}

base::IoResult<void> write_json_atomic_retrying(const fs::path& path, std::string_view bytes,
                                                const store::RenameSeams& seams) {
  fs::path temporary = path;
  // "lab.json" gives "lab.json.tmp" and "repair-evict.meta" gives "repair-evict.json.tmp", in the
  // target's own folder, so the rename stays within one directory. The name is fixed per target,
  // so two writers of one target would share it; the repair calls this under the target's lock.
  temporary.replace_extension("json.tmp");
  if (auto written = write_new_file(temporary, bytes); !written) return written;
  std::chrono::milliseconds pause = kRegistryFirstBackoff;
  for (int attempt = 1;; ++attempt) {
    auto renamed = seams.rename(temporary, path);
    // The last attempt returns before the sleep. Five failures therefore cost four pauses, 300 ms
    // in all, during which the caller's lock stays held.
    if (renamed || attempt == kRegistryWriteAttempts) return renamed;
    seams.sleep(pause);
    pause *= 2;
  }
}

std::optional<std::string> subnet_file_name_fault(std::string_view subnet) {
  if (subnet.empty()) return "it is empty";
  // Only the whole names are refused: "a..b" passes, because without a separator the dots cannot
  // lead out of the folder.
  if (subnet == "." || subnet == "..") return "it names a folder";
  for (char c : subnet) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    // The cast lets names in UTF-8 through.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') return "it holds a path separator";
    if (byte < 0x20 || byte == 0x7F) return "it holds a control character";
  }
  return std::nullopt;
}

base::IoResult<fs::path> subnet_registry_path(const fs::path& registry_dir,
                                              std::string_view subnet) {
  if (auto fault = subnet_file_name_fault(subnet)) {
    return base::io_fail(
        base::IoErrorKind::invalid_data,
        "subnet name '" + base::printable(subnet) + "' cannot name a registry file: " + *fault);
  }
  // The suffix is appended to the text instead of set as an extension, so "a.b" becomes "a.b.json"
  // and not "a.json".
  return registry_dir / (std::string(subnet) + ".json");
}

fs::path repair_evict_meta_path(const fs::path& registry_dir) {
  // Registry files end in ".json", so no subnet name can produce this path.
  return registry_dir / "repair-evict.meta";
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string short_id(std::string_view text) {
  std::size_t at = 0;
  for (int chars = 0; chars < 8 && at < text.size(); ++chars) {
    // A byte that does not decode counts as one character of length 1. Eight two-byte characters
    // give 16 bytes, and the cut does not fall inside a decoded character.
    auto c = base::decode_utf8_at(text, at);
    at += c ? c->length : 1;
  }
  return std::string(text.substr(0, at));
}

}  // namespace yav::mesh
