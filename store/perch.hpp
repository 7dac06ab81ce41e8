#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

// Where the per-user state lives. Every function here only computes a path: it reads the
// environment afresh on each call, caches nothing and creates nothing, so it may be called from
// any thread. Everything under the state root is shared by every daemon instance of the user.
namespace yav::store {

// The state root: `YAV_HOME` unchanged when it is set, valid UTF-8 and not empty; otherwise
// `default_state_root()`. When no root can be found (no usable `XDG_DATA_HOME` and `HOME` unset or
// not UTF-8) the calling thread stops with an invariant violation whose message is
// "XDG_DATA_HOME or HOME must be set: " and the reason ("NotPresent" or "NotUnicode").
[[nodiscard]] std::filesystem::path state_root();
// The state root as `state_root` finds it, or none where it finds none (instead of stopping).
[[nodiscard]] std::optional<std::filesystem::path> find_state_root();
// `XDG_DATA_HOME`/yav-core when that is set, valid UTF-8 and not empty; else
// `HOME`/.local/share/yav-core (an empty `HOME` gives a relative path). Stops as `state_root`.
[[nodiscard]] std::filesystem::path default_state_root();

[[nodiscard]] std::filesystem::path identity_dir();   // state root / "identity"
[[nodiscard]] std::filesystem::path trust_dir();      // identity folder / "trust"
[[nodiscard]] std::filesystem::path node_key_path();  // identity folder / "node.key"
[[nodiscard]] std::filesystem::path epoch_path();     // identity folder / "epoch"
[[nodiscard]] std::filesystem::path roster_path();    // identity folder / "roster.json"
[[nodiscard]] std::filesystem::path subnet_path();    // identity folder / "subnet.json"
[[nodiscard]] std::filesystem::path access_path();    // trust folder / "access.json"
[[nodiscard]] std::filesystem::path brevin_dir();     // state root / "brevin"

// How a session name places its folder: a worker ("build-w12") and a companion ("main-tessik")
// nest under their parent's folder, anything else is top-level. Counted in bytes, case-sensitive.
enum class SessionKind { top_level, companion, worker };

[[nodiscard]] SessionKind session_kind(std::string_view name);
[[nodiscard]] bool is_worker_name(std::string_view name);
// The parent a companion or worker name implies ("build" for "build-w12"); none for top-level.
[[nodiscard]] std::optional<std::string> parent_session_name(std::string_view name,
                                                             SessionKind kind);

// True when `name` can stand as one folder name of its own: not empty, not "." or "..", and
// free of '/', '\' and NUL.
[[nodiscard]] bool is_plain_component(std::string_view name);

// The session folder under `base`: base / name for a top-level name (a given parent is ignored),
// else base / parent / "nested" / name, with the caller's parent or else the derived one. Session
// names come from clients, so a name or parent that is not a plain component is refused with an
// `invalid_data` error rather than let out of `base`.
[[nodiscard]] base::IoResult<std::filesystem::path> session_dir_in(
    const std::filesystem::path& base, std::string_view name,
    std::optional<std::string_view> parent = std::nullopt);
// `session_dir_in(brevin_dir(), ...)`.
[[nodiscard]] base::IoResult<std::filesystem::path> session_dir(
    std::string_view name, std::optional<std::string_view> parent = std::nullopt);

// The word for one side of a file transfer: "recv" for the receiving side, else "send".
[[nodiscard]] std::string_view direction_name(bool receiving);

}  // namespace yav::store
