#pragma once

// Test code only: two network namespaces joined by a veth pair, each a host of its own with
// addresses from the documentation ranges, and the processes a test runs inside them. Nothing
// here touches a network outside the namespaces it made; they are removed when the fixture goes.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace yav::netns {

// The addresses of the two hosts on their shared link.
inline constexpr const char* kHostA4 = "198.51.100.1";
inline constexpr const char* kHostB4 = "198.51.100.2";
inline constexpr const char* kHostA6 = "fd00:18::1";
inline constexpr const char* kHostB6 = "fd00:18::2";

class TwoHosts {
 public:
  // Makes both namespaces, the link between them and its addresses, with lo up in each. Fails
  // with the reason (not root, no `ip`, the kernel refused) after removing what it had made.
  // Namespaces a crashed earlier run of this fixture left behind are removed first.
  [[nodiscard]] static std::expected<TwoHosts, std::string> create();
  TwoHosts(TwoHosts&& other) noexcept;
  TwoHosts& operator=(TwoHosts&&) = delete;
  ~TwoHosts();

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  TwoHosts(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {}
  std::string a_, b_;
};

// A process started inside a namespace with its own environment, its stdin and stdout piped to
// the test. Destroying it closes its stdin (the helpers end on that) and kills it if it is
// still running.
class Child {
 public:
  // Runs `argv` in namespace `ns` with exactly `env`.
  [[nodiscard]] static std::expected<Child, std::string> start(const std::string& ns,
                                                               const std::vector<std::string>& argv,
                                                               const std::vector<std::string>& env);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  // The next line of its stdout (without the newline), or none when it ended first or the
  // bound elapsed.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds bound);
  // Closes its stdin and waits for its exit status within `bound`; none when it had to be killed
  // or ended by a signal.
  [[nodiscard]] std::optional<int> finish(std::chrono::milliseconds bound);

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
};

// The path of `ip`, looked for on PATH and in the system folders; none when absent.
[[nodiscard]] std::optional<std::string> find_ip();

}  // namespace yav::netns
