#pragma once

#include <string>
#include <string_view>

namespace yav::base {

// `text` made safe to print inside one diagnostic line: tab, carriage return and newline become
// \t, \r and \n, every other control character (C0, DEL, C1), the line and paragraph separators,
// the bidirectional embeddings, overrides, isolates and marks (U+200E, U+200F, U+061C) and the
// byte order mark become \u{XX}, and bytes that are not UTF-8 become U+FFFD. Text from a peer or a
// file can then neither end the line, forge one, nor make the rest of it read otherwise than it is.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace yav::base
