#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "base/json_record.hpp"

// A session folder's "info.json": written by a tool outside this system; the broker keeps three
// of its keys current. Every update is a read-change-write of the whole record under an
// exclusive lock on the sibling ".info.lock", shared with every process that follows the same
// protocol, so concurrent updates never lose each other's changes.
namespace yav::store {

// A process id as the file gives it: an unsigned 32-bit number or a text.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  bool operator==(const PidValue&) const = default;
};

}  // namespace yav::store

namespace yav::base {

// A JSON integer of the u32 range gives the number; failing that a string gives the text;
// anything else is "data did not match any variant of untagged enum PidValue".
template <>
struct Codec<store::PidValue> {
  static constexpr std::string_view type_name = "PidValue";
  static DecodeResult<store::PidValue> decode(const Json& value, const DecodeContext& context);
  static Json encode(const store::PidValue& pid);
};

}  // namespace yav::base

namespace yav::store {

struct TessikHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;

  bool operator==(const TessikHostError&) const = default;
};

constexpr auto json_schema(std::type_identity<TessikHostError>) {
  using enum base::Presence;
  return base::record_schema<TessikHostError>(
      "TessikHostError", base::field("reason", &TessikHostError::reason, required),
      base::field("ts", &TessikHostError::ts, required),
      base::field("attempts", &TessikHostError::attempts, required));
}

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;       // the controller's `by` name
  std::optional<std::uint32_t> viewer_count;  // absent when there are none
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<TessikHostError> tessik_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;  // true while input is dropped, else absent

  bool operator==(const InfoJson&) const = default;
};

constexpr auto json_schema(std::type_identity<InfoJson>) {
  using enum base::Presence;
  return base::record_schema<InfoJson>(
      "InfoJson", base::field("id", &InfoJson::id, required),
      base::field("started", &InfoJson::started, required),
      base::field("pid", &InfoJson::pid, required),
      base::field("session_id", &InfoJson::session_id, required),
      base::field("state", &InfoJson::state, required),
      base::field("parent_pid", &InfoJson::parent_pid, omitted_when_absent),
      base::field("cwd", &InfoJson::cwd, omitted_when_absent),
      base::field("status", &InfoJson::status, omitted_when_absent),
      base::field("last_active_ms", &InfoJson::last_active_ms, omitted_when_absent),
      base::field("driven_by", &InfoJson::driven_by, omitted_when_absent),
      base::field("viewer_count", &InfoJson::viewer_count, omitted_when_absent),
      base::field("rest_state", &InfoJson::rest_state, omitted_when_absent),
      base::field("dormant_since_ms", &InfoJson::dormant_since_ms, omitted_when_absent),
      base::field("auto_suspend_after_ms", &InfoJson::auto_suspend_after_ms, omitted_when_absent),
      base::field("resources", &InfoJson::resources, omitted_when_absent),
      base::field("home_subnet", &InfoJson::home_subnet, omitted_when_absent),
      base::field("adapter", &InfoJson::adapter, omitted_when_absent),
      base::field("tessik_host_error", &InfoJson::tessik_host_error, omitted_when_absent),
      base::field("controllable", &InfoJson::controllable, omitted_when_absent),
      base::field("input_backpressure", &InfoJson::input_backpressure, omitted_when_absent));
}

// The record of folder / "info.json": the file must be UTF-8 holding exactly one JSON object
// (text mode: a declared key given twice is refused). Tried up to 5 times in a row, since a
// writer's rename may be under way; none when every try failed.
[[nodiscard]] std::optional<InfoJson> read_info(const std::filesystem::path& session_folder);

// Replaces folder / "info.json" with the record as compact JSON (absent keys left out).
[[nodiscard]] base::IoResult<void> write_info(const std::filesystem::path& session_folder,
                                              const InfoJson& record);

// Under the exclusive lock of folder / ".info.lock" (created when missing, waited for without a
// time limit): reads the record, applies `change` and writes it back. Fails with the lock's
// error (`not_found` for a missing folder), with `not_found` "info.json absent or unreadable",
// or with the write's error. Never creates info.json.
[[nodiscard]] base::IoResult<void> update_info_locked(const std::filesystem::path& session_folder,
                                                      const std::function<void(InfoJson&)>& change);

// The broker's three updates: the controller's name (none: absent); the viewer count (0:
// absent); the input backpressure flag (false: absent).
[[nodiscard]] base::IoResult<void> set_info_driven_by(const std::filesystem::path& session_folder,
                                                      std::optional<std::string_view> by);
[[nodiscard]] base::IoResult<void> set_info_viewer_count(
    const std::filesystem::path& session_folder, std::uint32_t count);
[[nodiscard]] base::IoResult<void> set_info_input_backpressure(
    const std::filesystem::path& session_folder, bool dropping);

}  // namespace yav::store
