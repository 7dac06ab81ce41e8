/*
 * Reads, replaces and updates a session folder's info.json. The three setters each pass a small
 * change to `update_info_locked`, which takes the lock, reads the record, applies the change and
 * writes the whole record back through `write_atomic`. Plain `read_info` takes no lock and relies
 * on that rename to see a whole file.
 */
#include "store/info.hpp"

#include "store/atomic.hpp"
#include "store/file_lock.hpp"
#include "store/text_file.hpp"

namespace yav::base {

DecodeResult<store::PidValue> Codec<store::PidValue>::decode(const Json& value,
                                                             const DecodeContext& context) {
  // The number is tried first; 4294967296 is past the 32-bit range and not a string either, so it
  // ends in the mismatch.
  if (auto number = Codec<std::uint32_t>::decode(value, context)) {
    return store::PidValue{*number};
  }
  if (const auto* text = value.get_ptr<const Json::string_t*>()) return store::PidValue{*text};
  return untagged_mismatch("PidValue");
}

Json Codec<store::PidValue>::encode(const store::PidValue& pid) {
  return std::visit([](const auto& v) { return Json(v); }, pid.value);
}

}  // namespace yav::base

namespace yav::store {

namespace fs = std::filesystem;

namespace {

constexpr int kReadAttempts = 5;

std::optional<InfoJson> read_info_once(const fs::path& path) {
  const auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto parsed = base::parse_json_text(*text);
  if (!parsed) return std::nullopt;
  // The parser's list of duplicate keys goes along, since the parsed value alone no longer shows
  // them.
  auto record = base::decode_record_object<InfoJson>(parsed->value(),
                                                     base::DecodeContext(parsed->duplicates()));
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::optional<InfoJson> read_info(const fs::path& session_folder) {
  const fs::path path = session_folder / "info.json";
  // The tries follow each other without a pause, and a missing file uses up all five as well.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (auto record = read_info_once(path)) return record;
  }
  return std::nullopt;
}

base::IoResult<void> write_info(const fs::path& session_folder, const InfoJson& record) {
  return write_atomic(session_folder / "info.json", base::to_json_text(record));
}

base::IoResult<void> update_info_locked(const fs::path& session_folder,
                                        const std::function<void(InfoJson&)>& change) {
  // The lock sits on a sibling file because each write puts a new file in place of info.json, and
  // a lock on the old one would not hold back a writer that opens the new. It is held until
  // return, so the read and the write are both covered.
  auto lock = FileLock::acquire(session_folder / ".info.lock");
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::optional<InfoJson> record = read_info(session_folder);
  if (!record) return base::io_fail(base::IoErrorKind::not_found, "info.json absent or unreadable");
  // `change` runs with the lock held: calling one of the setters for the same folder from inside
  // it would wait for that very lock until the wait times out.
  change(*record);
  return write_info(session_folder, *record);
}

base::IoResult<void> set_info_driven_by(const fs::path& session_folder,
                                        std::optional<std::string_view> by) {
  return update_info_locked(session_folder, [&](InfoJson& record) {
    record.driven_by = by ? std::optional<std::string>(std::string(*by)) : std::nullopt;
  });
}

base::IoResult<void> set_info_viewer_count(const fs::path& session_folder, std::uint32_t count) {
  return update_info_locked(session_folder, [&](InfoJson& record) {
    // A count of 0 clears the optional, so a key left by an earlier count disappears from the
    // file.
    record.viewer_count = count > 0 ? std::optional<std::uint32_t>(count) : std::nullopt;
  });
}

base::IoResult<void> set_info_input_backpressure(const fs::path& session_folder, bool dropping) {
  return update_info_locked(session_folder, [&](InfoJson& record) {
    record.input_backpressure = dropping ? std::optional<bool>(true) : std::nullopt;
  });
}

}  // namespace yav::store
