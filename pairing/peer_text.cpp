/*
 * Makes text from a peer printable and bounded, and limits how many lines reach a sink per
 * interval. One mutex guards the window and both counters. The sink runs under that lock, so it
 * must not call print again.
 */
#include "pairing/peer_text.hpp"

#include <cstdio>

#include "base/printable.hpp"

namespace yav::pairing {

std::string peer_text(std::string_view text) {
  std::string out = base::printable(text);
  if (out.size() <= kMaxPeerTextBytes) return out;
  // out[cut] is the first byte to drop. If a three-byte character fills bytes 127 to 129, cut
  // steps back from 128 to 127 and the whole character goes.
  std::size_t cut = kMaxPeerTextBytes;
  // Never inside a character: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t dropped = out.size() - cut;
  out.resize(cut);
  return out + "…[+" + std::to_string(dropped) + " bytes]";
}

LineCap::LineCap(std::size_t max_lines, std::chrono::steady_clock::duration interval, Clock clock,
                 Sink sink)
    : max_lines_(max_lines),
      interval_(interval),
      clock_(std::move(clock)),
      sink_(std::move(sink)),
      started_(clock_()) {}

void LineCap::print(const std::string& line) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // The count of held-back lines survives this reset, so the next line let through can report it.
  if (now - started_ >= interval_) {
    started_ = now;
    printed_ = 0;
  }
  if (printed_ >= max_lines_) {
    ++suppressed_;
    return;
  }
  // The notice is not counted in printed_, so an interval can write one line more than the
  // maximum.
  if (suppressed_ > 0) {
    sink_("PAIRING_LINES_SUPPRESSED: " + std::to_string(suppressed_) +
          " lines from unauthenticated peers");
    suppressed_ = 0;
  }
  ++printed_;
  sink_(line);
}

std::shared_ptr<LineCap> make_stranger_lines() {
  return std::make_shared<LineCap>(
      kStrangerLinesPerInterval, kStrangerLineInterval,
      [] { return std::chrono::steady_clock::now(); },
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
}

}  // namespace yav::pairing
