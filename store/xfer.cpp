/*
 * Stores and loads the progress record of a transfer, one JSON file for each id and side. Writing
 * and reading both get their path from the same function, so they agree on the file name. The full
 * write first makes the folder and then hands over to the replacing write, which expects the
 * folder to exist.
 */
#include "store/xfer.hpp"

#include <cstdint>

#include "store/dirs.hpp"
#include "store/json_store.hpp"
#include "store/perch.hpp"

namespace yav::store {

namespace fs = std::filesystem;

std::string sanitize_xfer_id(std::string_view xfer_id) {
  const auto kept = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  // UTF-8 continuation bytes have the form 10xxxxxx. The cast keeps the test independent of
  // whether char is signed.
  const auto is_continuation = [](char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; };
  std::string name;
  name.reserve(xfer_id.size());
  for (std::size_t at = 0; at < xfer_id.size();) {
    const char c = xfer_id[at++];
    if (kept(c)) {
      name += c;
      continue;
    }
    // For "\xc3\xa9" followed by "1", the lead byte c3 gives '_', a9 is skipped and '1' is kept:
    // "_1". A continuation byte without a lead byte is below 0xC0 and gets a '_' of its own. Since
    // '.' and '/' are replaced too, "../.." becomes five underscores and cannot leave the folder.
    name += '_';
    // The rest of a multi-byte character is part of the same replaced character.
    if (static_cast<std::uint8_t>(c) >= 0xC0) {
      while (at < xfer_id.size() && is_continuation(xfer_id[at])) ++at;
    }
  }
  return name;
}

fs::path xfer_progress_path(const fs::path& folder, std::string_view xfer_id, bool receiving) {
  std::string name = sanitize_xfer_id(xfer_id);
  name += '.';
  name += direction_name(receiving);
  name += ".json";
  return folder / name;
}

base::IoResult<void> write_xfer_progress(const fs::path& folder, bool receiving,
                                         const XferProgress& record) {
  // A folder error ends the write here, before any file is touched.
  if (auto made = create_dirs(folder, FileMode::standard); !made) return made;
  return replace_xfer_progress(folder, receiving, record);
}

base::IoResult<void> replace_xfer_progress(const fs::path& folder, bool receiving,
                                           const XferProgress& record) {
  // Replaced while bytes move; a record lost to a crash is one step behind, not a damaged store.
  return write_atomic(xfer_progress_path(folder, record.xfer_id, receiving),
                      base::to_json_text(record), FileMode::standard, Durability::unsynced);
}

std::optional<XferProgress> read_xfer_progress(const fs::path& folder, std::string_view xfer_id,
                                               bool receiving) {
  return read_store_file<XferProgress>(xfer_progress_path(folder, xfer_id, receiving));
}

}  // namespace yav::store
