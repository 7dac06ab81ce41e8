#pragma once

// The per-user address lookup that stands in for local-network discovery: an endpoint bound
// with lookup on publishes its id and direct addresses as one small file in a folder under the
// state root ($YAV_LOOKUP_DIR when set), and removes it when released; a dial of an id without
// addresses reads the folder.
// Nothing here sends traffic.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quic/endpoint_addr.hpp"

namespace yav::quic {

// $YAV_HOME when set and not empty, else $XDG_DATA_HOME/yav-core, else $HOME/.local/share/yav-core;
// none when neither HOME nor the others are set.
std::optional<std::filesystem::path> state_root();

// Makes the lookup folder owner-only when it is missing; an existing one is used as it is. Refused,
// with a text that says why, when it is not a folder, belongs to another user or can be written by
// group or others (such as a shared /tmp): anyone who can write there could publish addresses
// under any node's id. Publishing and reading both refuse such a folder, with one
// "LOOKUP_DIR_REFUSED: <why>" line per process on standard error.
[[nodiscard]] std::expected<void, std::string> prepare_lookup_dir(const std::filesystem::path& dir);

// One published record; removes its file when destroyed.
class LookupRecord {
 public:
  // Writes the record (file 0600, in a folder prepare_lookup_dir accepts); none when the state
  // root is unknown, the folder is refused or the write failed (lookup is then simply
  // unavailable for this endpoint).
  static std::optional<LookupRecord> publish(const EndpointAddr& addr);
  LookupRecord(LookupRecord&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  LookupRecord& operator=(LookupRecord&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  ~LookupRecord();

 private:
  explicit LookupRecord(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The direct addresses published for `id` by live processes of this user, merged.
std::vector<SocketAddr> lookup_addresses(const NodeId& id);

}  // namespace yav::quic
