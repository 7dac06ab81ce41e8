#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The machine id: a stable identifier of the machine the daemon runs on, 64 lowercase hex
// characters. It is the SHA-256 of "yav-machine-id:" and a source value: the system's machine id
// file, or, where there is none, a random id the daemon stores once in the identity folder. Both
// sources are hashed the same way, so the result never shows the source itself. Nothing is cached:
// every call reads the sources again. Any thread may call these functions at any time.
namespace yav::store {

inline constexpr std::string_view kMachineIdLabel = "yav-machine-id:";
// The fallback file's name in the identity folder.
inline constexpr std::string_view kMachineIdFileName = "machine-id";
// Longest system machine id read; a longer file is not one.
inline constexpr std::size_t kMaxSystemIdBytes = 256;

// Where the machine id comes from; tests point these elsewhere.
struct MachineIdSources {
  // Tried in order; the first that holds an id wins.
  std::vector<std::filesystem::path> system_files;
  // The fallback id's file, asked for only when no system file holds an id.
  std::function<std::filesystem::path()> fallback_file;
};

// /etc/machine-id, then /var/lib/dbus/machine-id; the fallback file in the identity folder of the
// state root (resolving it stops the calling thread when no state root can be found).
[[nodiscard]] MachineIdSources default_machine_id_sources();

// The machine id from the default sources; none when no source gives a value.
[[nodiscard]] std::optional<std::string> machine_id();
[[nodiscard]] std::optional<std::string> machine_id(const MachineIdSources& sources);

// The trimmed content of the first file that holds an id. A file that is missing, unreadable,
// longer than kMaxSystemIdBytes or not UTF-8, or that holds nothing but white space or the word
// "uninitialized" (a system that has not set its id yet), is passed over.
[[nodiscard]] std::optional<std::string> read_system_machine_id(
    const std::vector<std::filesystem::path>& files);

// The trimmed content of `file` when it holds an id; otherwise a new id (the hex public key of a
// fresh Ed25519 key pair whose secret is dropped) written there atomically, owner-only, without a
// line end. None when that write fails. Callers in any process are kept apart by a lock on the file
// itself, so that concurrent first calls all answer the id that ends up stored.
[[nodiscard]] std::optional<std::string> load_or_create_machine_id(
    const std::filesystem::path& file);

// SHA-256 of the label followed by `value` trimmed, as lowercase hex.
[[nodiscard]] std::string hash_machine_id(std::string_view value);

// SHA-256 of `bytes` as 64 lowercase hex characters.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace yav::store
