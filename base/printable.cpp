#include "base/printable.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace yav::base {
namespace {

// Characters that change how the rest of a line reads without being seen: controls, the
// embeddings, overrides and isolates that reorder text, the marks that move neutral characters
// (a ')' or a '.') from one side of a run to the other, the byte order mark that hides at a
// text's start, and the separators that end a line for any reader that knows Unicode.
bool escaped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto c = decode_utf8_at(text, at);
    if (!c) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    const char32_t cp = c->code_point;
    if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (escaped(cp)) {
      char escaped[10];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(cp));
      out += escaped;
    } else {
      out.append(text.substr(at, c->length));
    }
    at += c->length;
  }
  return out;
}

}  // namespace yav::base
