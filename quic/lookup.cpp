/*
 * Publishes endpoint addresses as small JSON files that processes of one user find by node id; the
 * folder is all they share. Both publish and lookup_addresses begin with usable_lookup_dir, which
 * picks the folder and has prepare_lookup_dir create or check it on every call. Each file name
 * carries the writer's pid, so a reader can skip records of dead processes without opening them.
 */
#include "quic/lookup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quic/address_order.hpp"

namespace yav::quic {

namespace {

// An empty variable counts as unset, so YAV_HOME="" falls through to the next choice in
// state_root.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// $YAV_LOOKUP_DIR lets nodes with different state roots of one user find each other; it is
// otherwise the state root's own.
std::optional<std::filesystem::path> lookup_dir() {
  if (auto dir = env("YAV_LOOKUP_DIR")) return std::filesystem::path(*dir);
  auto root = state_root();
  if (!root) return std::nullopt;
  return *root / "lookup";
}

// The folder, when it is fit to publish in and read from; said once per process otherwise.
std::optional<std::filesystem::path> usable_lookup_dir() {
  auto dir = lookup_dir();
  if (!dir) return std::nullopt;
  auto prepared = prepare_lookup_dir(*dir);
  if (prepared) return dir;
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    std::fprintf(stderr, "LOOKUP_DIR_REFUSED: %s\n", prepared.error().c_str());
  return std::nullopt;
}

// Signal 0 delivers nothing and only tests whether the pid exists. EPERM means the process is
// there but belongs to someone else, so ESRCH alone counts as gone. Zero and negative values
// address process groups, and strtol gives 0 for a name without digits, hence the first test.
bool process_alive(long pid) {
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

}  // namespace

std::optional<std::filesystem::path> state_root() {
  if (auto home = env("YAV_HOME")) return std::filesystem::path(*home);
  if (auto xdg = env("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "yav-core";
  if (auto home = env("HOME"))
    return std::filesystem::path(*home) / ".local" / "share" / "yav-core";
  return std::nullopt;
}

std::expected<void, std::string> prepare_lookup_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(dir.string() + ": " + std::strerror(errno));
    std::error_code ec;
    // The error code is not read: if the parents could not be made, the mkdir below fails and
    // reports it.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    // Made here, so made owner-only; an existing folder's mode is its owner's business.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(dir.string() + ": " + std::strerror(errno));
    // Read again because with EEXIST another process made the path in between, and the checks
    // below must judge what is there now.
    if (::stat(dir.c_str(), &st) != 0)
      return std::unexpected(dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  // Anyone else who can write there can publish addresses under any node's id, or remove ours.
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(dir.string() + " belongs to another user; address lookup is off");
  }
  // Only the write bits matter: 0755 passes, 0775 and 1777 are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(dir.string() + " is writable by other users; address lookup is off");
  }
  return {};
}

std::optional<LookupRecord> LookupRecord::publish(const EndpointAddr& addr) {
  static std::atomic<unsigned long> counter{0};
  auto dir = usable_lookup_dir();
  if (!dir) return std::nullopt;
  // The counter keeps several records of one process apart: pid 4321 publishes <id>.4321.0.json,
  // then <id>.4321.1.json.
  const std::string name = node_id_hex(addr.node_id) + "." + std::to_string(::getpid()) + "." +
                           std::to_string(counter.fetch_add(1)) + ".json";
  const auto path = *dir / name;
  // Readers take only names ending in .json, so they skip this file while it is being written; the
  // rename then shows the record whole.
  const auto tmp = *dir / (name + ".tmp");
  const std::string body = endpoint_addr_to_json(addr).dump();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  // close stands first so that the descriptor is released even after a failed or short write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return LookupRecord(path);
}

LookupRecord::~LookupRecord() {
  // The path is empty after a move, so only the current holder removes the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<SocketAddr> lookup_addresses(const NodeId& id) {
  std::vector<SocketAddr> out;
  auto dir = usable_lookup_dir();
  if (!dir) return out;
  const std::string prefix = node_id_hex(id) + ".";
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives the end iterator, so the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || !name.ends_with(".json")) continue;
    // <id>.<pid>.<n>.json: records of processes that are gone are stale.
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (!process_alive(pid)) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded()) continue;
    auto addr = endpoint_addr_from_json(json);
    // The name only preselects; the id inside the record must match too.
    if (!addr || addr->node_id != id) continue;
    for (const auto& a : addr->direct_addresses) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  sort_for_publishing(out);
  return out;
}

}  // namespace yav::quic
