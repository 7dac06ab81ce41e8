#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/identity.hpp"

namespace yav::store {

// Why the node key could not be had.
struct NodeKeyError {
  enum class Kind {
    Io,          // reading, making the folder or writing failed; `text` says why
    InvalidKey,  // the file is there but does not hold a key
  };
  Kind kind = Kind::Io;
  std::string text;

  // "node key io: <text>" or "invalid node key".
  [[nodiscard]] std::string display() const;
  bool operator==(const NodeKeyError&) const = default;
};

// `load_or_create_node_key(node_key_path())`.
[[nodiscard]] std::expected<proto::Identity, NodeKeyError> node_key();

// The node's signing key from the file at `path`: 64 hex digits of either case, white space
// around them ignored. A missing file is created with a new key (folders owner-only, the file
// 0600, 64 lowercase digits, no line break); a file that cannot be read (or is not UTF-8) is `Io`
// and one that holds no key is `InvalidKey`, and neither is ever rewritten. Creation is not
// coordinated between callers: those that may race on a missing file keep themselves apart.
[[nodiscard]] std::expected<proto::Identity, NodeKeyError> load_or_create_node_key(
    const std::filesystem::path& path);

// Exactly 64 ASCII hex digits of either case as 32 bytes; none otherwise.
[[nodiscard]] std::optional<proto::SecretKeyBytes> parse_key_hex(std::string_view text);
// Two lowercase hex digits per byte.
[[nodiscard]] std::string key_hex(std::span<const std::uint8_t> bytes);

// One read of the epoch file: the path read and the number it held (0 when it held none).
struct EpochFile {
  std::filesystem::path path;
  std::uint64_t epoch = 0;

  bool operator==(const EpochFile&) const = default;
};

// The epoch file of the identity folder (`epoch_path`); see `read_epoch_at`.
[[nodiscard]] EpochFile read_epoch();
// The trimmed decimal unsigned 64-bit number in the file at `path`; 0 when the file is missing or
// unreadable or its text is anything else (empty, signed, fractional, 2^64 or more). Never fails.
[[nodiscard]] EpochFile read_epoch_at(const std::filesystem::path& path);
[[nodiscard]] inline std::uint64_t epoch_value(const EpochFile& file) { return file.epoch; }

// Where a machine's host name comes from; none when it cannot be had.
using HostNameSource = std::function<std::optional<std::string>()>;

// The kernel's host name (gethostname); none when the call fails.
[[nodiscard]] std::optional<std::string> system_host_name();

// This machine's label: `COMPUTERNAME` trimmed of white space, unless it is unset, not UTF-8 or
// blank; then the host name, trimmed, under the same checks (a Linux machine seldom sets
// `COMPUTERNAME`, and a node without a label cannot introduce itself to a seed holder); none
// when neither gives one. Read afresh on every call.
[[nodiscard]] std::optional<std::string> computer_name();
// `computer_name` with the variable's value (none for unset) and the host name given.
[[nodiscard]] std::optional<std::string> computer_name_from(
    std::optional<std::string_view> computer_name_var, const HostNameSource& host_name);

}  // namespace yav::store
