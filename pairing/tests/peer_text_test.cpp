/*
 * Pins down what a peer's words may look like once printed: peer_text turns raw text into a
 * printable form of bounded length, and LineCap limits how many lines go out per interval. LineCap
 * takes its clock and its sink as callables, so the test moves time by hand and reads the lines
 * back from a vector.
 */
#include "pairing/peer_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yav::pairing {
namespace {

using namespace std::chrono_literals;

TEST(PeerText, IsPrintableAndShort) {
  struct Row {
    std::string name, text, shown;
  };
  // The limit counts bytes, and the marker tells how many were dropped: 200 - 128 = 72.
  const std::string long_text(200, 'a');
  // "é" is two bytes: a cut at 128 would fall inside the 64th.
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "é";
  const Row rows[] = {
      {"plain", "lab", "lab"},
      {"a forged line", "x\nPAIRED: joiner 00 recorded in subnet 'x'",
       "x\\nPAIRED: joiner 00 recorded in subnet 'x'"},
      {"escape codes", "\x1b[2J\r", "\\u{1b}[2J\\r"},
      {"exactly the limit", std::string(128, 'b'), std::string(128, 'b')},
      {"long", long_text, std::string(128, 'a') + "…[+72 bytes]"},
      {"cut at a character", accents,
       [&] {
         std::string kept;
         for (int i = 0; i < 64; ++i) kept += "é";
         return kept + "…[+12 bytes]";
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(peer_text(row.text), row.shown);
  }
}

TEST(LineCap, HoldsBackLinesPastTheCapAndSaysHowManyLater) {
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::string> lines;
  LineCap cap(
      3, 10s, [&] { return now; }, [&](const std::string& line) { lines.push_back(line); });
  for (int i = 0; i < 10; ++i) cap.print("flood " + std::to_string(i));
  EXPECT_EQ(lines, (std::vector<std::string>{"flood 0", "flood 1", "flood 2"}));
  // At 9 s the interval is still open, so this line joins the 7 held from the flood. At 10 s the
  // count of 8 goes out before the new line.
  now += 9s;
  cap.print("still held");
  EXPECT_EQ(lines.size(), 3u);
  now += 1s;
  cap.print("next interval");
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "flood 0", "flood 1", "flood 2",
                "PAIRING_LINES_SUPPRESSED: 8 lines from unauthenticated peers", "next interval"}));
}

}  // namespace
}  // namespace yav::pairing
