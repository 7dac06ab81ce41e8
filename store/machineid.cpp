#include "store/machineid.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"
#include "proto/identity.hpp"
#include "store/atomic.hpp"
#include "store/dirs.hpp"
#include "store/file_lock.hpp"
#include "store/perch.hpp"
#include "store/text.hpp"
#include "store/text_file.hpp"

namespace yav::store {

namespace {

// At most `limit` + 1 bytes of `path`, so that a caller can tell a file longer than `limit`.
std::optional<std::string> read_prefix(const std::filesystem::path& path, std::size_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out(limit + 1, '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t got = ::read(fd.get(), out.data() + have, out.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return out;
}

// The trimmed id that `file` holds, none when it holds none.
std::optional<std::string> stored_id(const std::filesystem::path& file) {
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  const auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

MachineIdSources default_machine_id_sources() {
  return MachineIdSources{
      .system_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"},
      .fallback_file = [] { return identity_dir() / kMachineIdFileName; },
  };
}

std::optional<std::string> machine_id() { return machine_id(default_machine_id_sources()); }

std::optional<std::string> machine_id(const MachineIdSources& sources) {
  auto value = read_system_machine_id(sources.system_files);
  if (!value) value = load_or_create_machine_id(sources.fallback_file());
  if (!value) return std::nullopt;
  return hash_machine_id(*value);
}

std::optional<std::string> read_system_machine_id(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    auto text = read_prefix(file, kMaxSystemIdBytes);
    if (!text || text->size() > kMaxSystemIdBytes || !is_valid_utf8(*text)) continue;
    const auto trimmed = trim_white_space(*text);
    if (trimmed.empty() || trimmed == "uninitialized") continue;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> load_or_create_machine_id(const std::filesystem::path& file) {
  if (auto id = stored_id(file)) return id;

  (void)create_parent_dirs(file, FileMode::owner_only);
  // Whoever holds the lock is the only writer; a caller that waited finds the id already there.
  // Without the lock (a folder that cannot be written) the write below fails as well.
  auto lock = FileLock::acquire(file);
  if (lock) {
    if (auto id = stored_id(file)) return id;
  }

  const auto identity = proto::generate_identity();
  std::string id = proto::public_key_hex(proto::public_key(identity));
  if (!write_atomic(file, id, FileMode::owner_only)) return std::nullopt;
  return id;
}

std::string hash_machine_id(std::string_view value) {
  std::string input(kMachineIdLabel);
  input += trim_white_space(value);
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  return proto::to_hex(digest);
}

}  // namespace yav::store
