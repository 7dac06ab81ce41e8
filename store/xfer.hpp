#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/json_record.hpp"

// Transfer progress files: one small JSON record per transfer and side, in a folder the caller
// names, replaced whole at every step so a reader always sees one complete record.
namespace yav::store {

struct XferProgress {
  std::string xfer_id;
  std::string path;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string state;  // the transfer engine's word ("active", "done", "error"); not read here

  bool operator==(const XferProgress&) const = default;
};

constexpr auto json_schema(std::type_identity<XferProgress>) {
  using enum base::Presence;
  return base::record_schema<XferProgress>(
      "XferProgress", base::field("xfer_id", &XferProgress::xfer_id, required),
      base::field("path", &XferProgress::path, required),
      base::field("bytes_done", &XferProgress::bytes_done, required),
      base::field("bytes_total", &XferProgress::bytes_total, required),
      base::field("state", &XferProgress::state, required));
}

// `xfer_id` with every character other than an ASCII letter, digit, '-' or '_' replaced by one
// '_' (a multi-byte character gives one '_'), so the id is always a plain file name part.
[[nodiscard]] std::string sanitize_xfer_id(std::string_view xfer_id);

// folder / "<sanitised id>.<send|recv>.json".
[[nodiscard]] std::filesystem::path xfer_progress_path(const std::filesystem::path& folder,
                                                       std::string_view xfer_id, bool receiving);

// Creates `folder` with its missing ancestors, then replaces the record's progress file (named by
// its `xfer_id` and the side) with the record as compact JSON. Returns the folder creation's or the
// atomic write's error unchanged.
[[nodiscard]] base::IoResult<void> write_xfer_progress(const std::filesystem::path& folder,
                                                       bool receiving, const XferProgress& record);

// The same without making the folder: it fails with the atomic write's error (not_found when the
// folder is missing).
[[nodiscard]] base::IoResult<void> replace_xfer_progress(const std::filesystem::path& folder,
                                                         bool receiving,
                                                         const XferProgress& record);

// The record of that transfer and side; none when the file is missing, unreadable or does not
// parse. Creates nothing.
[[nodiscard]] std::optional<XferProgress> read_xfer_progress(const std::filesystem::path& folder,
                                                             std::string_view xfer_id,
                                                             bool receiving);

}  // namespace yav::store
