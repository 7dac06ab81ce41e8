#pragma once

// The per-user address lookup that stands in for local-network discovery: an endpoint bound
// with lookup on publishes its id and direct addresses as one small file in a folder under the
// state root ($YAV_LOOKUP_DIR when set), and removes it when released; a dial of an id without
// addresses reads the folder.
// Nothing here sends traffic.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quic/endpoint_addr.hpp"

namespace yav::quic {

// $YAV_HOME when set and not empty, else $XDG_DATA_HOME/yav-core, else $HOME/.local/share/yav-core;
// none when neither HOME nor the others are set.
std::optional<std::filesystem::path> state_root();

// One published record; removes its file when destroyed.
class LookupRecord {
 public:
  // Writes the record (folder 0700, file 0600); none when the state root is unknown or the
  // write failed (lookup is then simply unavailable for this endpoint).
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
