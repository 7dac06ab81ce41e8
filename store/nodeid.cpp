/*
 * Reads or creates the node's signing key, reads the epoch number and picks the machine's label.
 * The three share no state and differ in how they fail: key errors reach the caller, an unusable
 * epoch counts as 0, and a missing label is none. Key text goes from file to trimmed hex to bytes
 * to identity, and a new key takes the opposite way.
 */
#include "store/nodeid.hpp"

#include <sodium.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "store/atomic.hpp"
#include "store/dirs.hpp"
#include "store/hex.hpp"
#include "store/perch.hpp"
#include "store/text.hpp"
#include "store/text_file.hpp"

namespace yav::store {

namespace fs = std::filesystem;

namespace {

// Wipes a text that held a secret when it goes out of scope.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { sodium_memzero(text.data(), text.size()); }
};

// A label's text: `value` trimmed, when it is UTF-8 and not blank.
std::optional<std::string> label_of(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  const std::string_view label = trim_white_space(value);
  if (label.empty()) return std::nullopt;
  return std::string(label);
}

}  // namespace

std::string NodeKeyError::display() const {
  return kind == Kind::InvalidKey ? "invalid node key" : "node key io: " + text;
}

std::expected<proto::Identity, NodeKeyError> node_key() {
  return load_or_create_node_key(node_key_path());
}

std::expected<proto::Identity, NodeKeyError> load_or_create_node_key(const fs::path& path) {
  const auto io = [](const base::IoError& error) {
    return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, error.text});
  };
  auto text = read_text_file(path);
  if (text) {
    // Wipes the file's text on both returns below, the one for an invalid key included.
    WipeOnExit wipe{*text};
    auto secret = parse_key_hex(trim_white_space(*text));
    if (!secret) return std::unexpected(NodeKeyError{NodeKeyError::Kind::InvalidKey, {}});
    proto::Identity identity = proto::signing_key_from_bytes(*secret);
    // The identity has been built from these bytes by now, so the plain copy can go.
    sodium_memzero(secret->data(), secret->size());
    return identity;
  }
  // Only a missing file may lead to a new key. After any other read error a key may still be
  // there, and writing over it would change the node's identity.
  if (text.error().kind != base::IoErrorKind::not_found) return io(text.error());

  proto::Identity identity = proto::generate_identity();
  if (auto made = create_parent_dirs(path, FileMode::owner_only); !made) return io(made.error());
  proto::SecretKeyBytes secret = proto::secret_key_bytes(identity);
  std::string hex = key_hex(secret);
  sodium_memzero(secret.data(), secret.size());
  // Declared after `hex`, so it is destroyed first and wipes the characters while the string still
  // exists.
  WipeOnExit wipe{hex};
  // The new identity is handed out only once it is stored; otherwise the node would run under a
  // key that the next start could not find.
  if (auto written = write_atomic(path, hex, FileMode::owner_only); !written) {
    return io(written.error());
  }
  return identity;
}

std::optional<proto::SecretKeyBytes> parse_key_hex(std::string_view text) {
  return parse_hex_exact<proto::kSecretKeyLen>(text);
}

std::string key_hex(std::span<const std::uint8_t> bytes) { return proto::to_hex(bytes); }

EpochFile read_epoch() { return read_epoch_at(epoch_path()); }

EpochFile read_epoch_at(const fs::path& path) {
  EpochFile file{path, 0};
  const auto text = read_text_file(path);
  if (!text) return file;
  const std::string_view digits = trim_white_space(*text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" and "1.5" parse in part and
  // fail the `end` test. "-1" and "+1" match nothing, and 18446744073709551616 (2^64) sets the
  // range error.
  if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
    file.epoch = value;
  }
  return file;
}

std::optional<std::string> system_host_name() {
  // Longer than any host name the kernel keeps (64 bytes), so the name is never cut.
  char name[256] = {};
  // The last byte is held back and stays zero, so the name is terminated whatever the call writes.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> computer_name() {
  const char* variable = std::getenv("COMPUTERNAME");
  return computer_name_from(variable ? std::optional<std::string_view>(variable) : std::nullopt,
                            system_host_name);
}

std::optional<std::string> computer_name_from(std::optional<std::string_view> computer_name_var,
                                              const HostNameSource& host_name) {
  if (computer_name_var) {
    if (auto label = label_of(*computer_name_var)) return label;
  }
  // Asked only when the variable gave no label, so a value of blanks ends up here just like an
  // unset one.
  if (auto host = host_name()) return label_of(*host);
  return std::nullopt;
}

}  // namespace yav::store
