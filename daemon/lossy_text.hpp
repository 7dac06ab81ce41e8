#pragma once

#include <span>
#include <string>

namespace yav::daemon {

// `bytes` as UTF-8 text: every well-formed sequence is kept, and every maximal ill-formed
// subpart (a stray byte, or the start of a sequence that breaks off) becomes one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace yav::daemon
