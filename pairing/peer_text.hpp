#pragma once

// Diagnostics that carry what a peer sent. Anyone on the network can open a pairing connection
// or probe a meet endpoint without knowing a code, so the text of such a line is made printable
// and short (a stranger can neither forge a line nor make one large), and the lines themselves
// are capped per interval (nor make many).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace yav::pairing {

inline constexpr std::size_t kMaxPeerTextBytes = 128;

// `text` through base::printable, cut to kMaxPeerTextBytes at a character boundary with
// "…[+<n> bytes]" after it when it was longer.
[[nodiscard]] std::string peer_text(std::string_view text);

// At most `max_lines` lines per `interval`; the first line let through after some were held
// back is preceded by "PAIRING_LINES_SUPPRESSED: <n> lines from unauthenticated peers". Any
// thread may print.
class LineCap {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(const std::string& line)>;

  LineCap(std::size_t max_lines, std::chrono::steady_clock::duration interval, Clock clock,
          Sink sink);

  void print(const std::string& line);

 private:
  const std::size_t max_lines_;
  const std::chrono::steady_clock::duration interval_;
  const Clock clock_;
  const Sink sink_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point started_{};
  std::size_t printed_ = 0;
  std::uint64_t suppressed_ = 0;
};

inline constexpr std::size_t kStrangerLinesPerInterval = 20;
inline constexpr auto kStrangerLineInterval = std::chrono::seconds(10);

// A node's cap on the lines strangers can cause (kStrangerLinesPerInterval per
// kStrangerLineInterval), writing to standard error. Each host makes its own and hands it to
// everything that prints what a stranger sent, so one node's (or one test's) strangers never use
// up another's allowance.
[[nodiscard]] std::shared_ptr<LineCap> make_stranger_lines();

}  // namespace yav::pairing
