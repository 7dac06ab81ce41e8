#include "store/nodeid.hpp"

#include <charconv>
#include <cstdlib>

#include "store/perch.hpp"
#include "store/text.hpp"
#include "store/text_file.hpp"

namespace yav::store {

namespace fs = std::filesystem;

EpochFile read_epoch() { return read_epoch_at(epoch_path()); }

EpochFile read_epoch_at(const fs::path& path) {
  EpochFile file{path, 0};
  const auto text = read_text_file(path);
  if (!text) return file;
  const std::string_view digits = trim_white_space(*text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
    file.epoch = value;
  }
  return file;
}

std::optional<std::string> computer_name() {
  const char* raw = std::getenv("COMPUTERNAME");
  if (raw == nullptr) return std::nullopt;
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  const std::string_view name = trim_white_space(value);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace yav::store
