#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace yav::store {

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

// This machine's label: `COMPUTERNAME` trimmed of white space; none when it is unset, not UTF-8
// or blank. Read afresh on every call.
[[nodiscard]] std::optional<std::string> computer_name();

}  // namespace yav::store
