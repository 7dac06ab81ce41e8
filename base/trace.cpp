#include "base/trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace yav::base {

bool wedge_trace_enabled() {
  static const bool enabled = std::getenv("YAV_WEDGE_TRACE") != nullptr;
  return enabled;
}

void wedge_trace(std::string_view text) {
  std::string line = "WEDGE_TRACE: ";
  line += text;
  diag_line(line);
}

void diag_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  // stderr is unbuffered; one fwrite is one write under the stream's lock.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace yav::base
