/*
 * Turns environment variables and session names into paths. The fixed paths all hang off
 * `state_root`, so a changed variable moves them together on the next call. A session name is
 * checked, classified by its ending and, if it nests, joined below its parent's folder, which is
 * checked in the same way before the join.
 */
#include "store/perch.hpp"

#include <cstdlib>
#include <string>

#include "base/invariant.hpp"
#include "base/json_error.hpp"
#include "store/text.hpp"

namespace yav::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkerMark = "-w";
constexpr std::string_view kCompanionSuffix = "-tessik";

// The value of an environment variable when it is set and valid UTF-8.
enum class EnvState { present, not_present, not_unicode };

// An empty variable counts as present, so callers that need text test for that too. `value` is
// overwritten even when the bytes are not UTF-8, which makes the returned state the thing to check
// before using it.
EnvState read_env(const char* name, std::string& value) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return EnvState::not_present;
  value = raw;
  return is_valid_utf8(value) ? EnvState::present : EnvState::not_unicode;
}

// The position of the last "-w" when it makes `name` a worker name.
std::optional<std::size_t> worker_mark(std::string_view name) {
  // Only the last mark counts: "a-w1-w2" is split at 4 and has the parent "a-w1", while "a-w1-web"
  // is no worker, because "eb" is not a number. A mark at 0, as in "-w3", is refused since it
  // would leave an empty parent.
  const std::size_t at = name.rfind(kWorkerMark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view rest = name.substr(at + kWorkerMark.size());
  if (rest.empty()) return std::nullopt;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return at;
}

}  // namespace

fs::path default_state_root() {
  std::string value;
  // An empty or non-UTF-8 value is treated as unset and gives way to `HOME`.
  if (read_env("XDG_DATA_HOME", value) == EnvState::present && !value.empty()) {
    return fs::path(value) / "yav-core";
  }
  switch (read_env("HOME", value)) {
    case EnvState::present:
      return fs::path(value) / ".local" / "share" / "yav-core";
    case EnvState::not_present:
      base::invariant_violation("XDG_DATA_HOME or HOME must be set: NotPresent");
    case EnvState::not_unicode:
      base::invariant_violation("XDG_DATA_HOME or HOME must be set: NotUnicode");
  }
  base::invariant_violation("XDG_DATA_HOME or HOME must be set: NotPresent");
}

fs::path state_root() {
  std::string value;
  if (read_env("YAV_HOME", value) == EnvState::present && !value.empty()) return fs::path(value);
  return default_state_root();
}

std::optional<fs::path> find_state_root() {
  std::string value;
  // Tests the same conditions under which `state_root` finds a root, so that it is called only
  // when it will not stop the thread. A change to the lookup there has to be repeated here.
  for (const char* name : {"YAV_HOME", "XDG_DATA_HOME"}) {
    if (read_env(name, value) == EnvState::present && !value.empty()) return state_root();
  }
  // An empty HOME still makes a (relative) root.
  if (read_env("HOME", value) == EnvState::present) return state_root();
  return std::nullopt;
}

fs::path identity_dir() { return state_root() / "identity"; }
fs::path trust_dir() { return identity_dir() / "trust"; }
fs::path node_key_path() { return identity_dir() / "node.key"; }
fs::path epoch_path() { return identity_dir() / "epoch"; }
fs::path roster_path() { return identity_dir() / "roster.json"; }
fs::path subnet_path() { return identity_dir() / "subnet.json"; }
fs::path access_path() { return trust_dir() / "access.json"; }
fs::path brevin_dir() { return state_root() / "brevin"; }

bool is_worker_name(std::string_view name) { return worker_mark(name).has_value(); }

SessionKind session_kind(std::string_view name) {
  if (is_worker_name(name)) return SessionKind::worker;
  // The name must be longer than the suffix: a bare "-tessik" would have an empty parent and is
  // top-level instead. No name is both kinds, as a worker's ends in a digit.
  if (name.size() > kCompanionSuffix.size() && name.ends_with(kCompanionSuffix)) {
    return SessionKind::companion;
  }
  return SessionKind::top_level;
}

std::optional<std::string> parent_session_name(std::string_view name, SessionKind kind) {
  switch (kind) {
    case SessionKind::top_level:
      return std::nullopt;
    case SessionKind::companion:
      // `kind` comes from the caller and need not fit the name, so the ending is tested again
      // before it is cut off: "main-tessik" has 11 bytes, less 7 leaves "main".
      if (!name.ends_with(kCompanionSuffix)) return std::nullopt;
      return std::string(name.substr(0, name.size() - kCompanionSuffix.size()));
    case SessionKind::worker:
      if (const auto at = worker_mark(name)) return std::string(name.substr(0, *at));
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

base::IoResult<fs::path> session_dir_in(const fs::path& base, std::string_view name,
                                        std::optional<std::string_view> parent) {
  const auto refuse = [](std::string_view what, std::string_view text) {
    return base::io_fail(
        base::IoErrorKind::invalid_data,
        std::string(what) + " is not a plain folder name: " + base::quoted_text(text));
  };
  if (!is_plain_component(name)) return refuse("session name", name);
  const SessionKind kind = session_kind(name);
  if (kind == SessionKind::top_level) return base / fs::path(std::string(name));
  // A parent from the caller wins over the derived one, even when it is empty, and is then refused
  // below.
  const std::string parent_name =
      parent ? std::string(*parent) : parent_session_name(name, kind).value_or(std::string());
  // A plain name can still imply a bad parent: "..-w1" passes the first check, but its parent is
  // "..".
  if (!is_plain_component(parent_name)) return refuse("parent session name", parent_name);
  // Nesting is one level deep whatever the parent is: "a-w1-w2" goes to "a-w1/nested/a-w1-w2"
  // under `base`, not below the folder of "a".
  return base / fs::path(parent_name) / "nested" / fs::path(std::string(name));
}

base::IoResult<fs::path> session_dir(std::string_view name,
                                     std::optional<std::string_view> parent) {
  return session_dir_in(brevin_dir(), name, parent);
}

std::string_view direction_name(bool receiving) { return receiving ? "recv" : "send"; }

}  // namespace yav::store
