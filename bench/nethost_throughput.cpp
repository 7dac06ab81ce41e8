// Moves 256 MiB over one net stream the way a file transfer does, without the transfer engine:
// raw bytes from a brain on node B through both brokers and net hosts to a brain subscribed on
// node A (see nethost_pair.hpp). Both nodes run in this process on loopback. Prints one line:
// bytes, chunks, seconds, MB/s and the process's CPU seconds.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/signals.hpp"
#include "bench/nethost_pair.hpp"

int main() {
  using namespace yav::bench;
  yav::base::ignore_sigpipe();
  constexpr std::size_t kTotal = 256u << 20;
  const auto folder =
      std::filesystem::temp_directory_path() / ("yav-bench-" + std::to_string(::getpid()));
  // Before any thread starts: the nodes read this state root, never the user's.
  ::setenv("YAV_HOME", (folder / "home").c_str(), 1);
  const NethostRun run = nethost_move(kTotal, folder);
  std::printf(
      "nethost_throughput bytes=%zu chunks=%llu seconds=%.3f mb_per_s=%.1f cpu_seconds=%.2f\n",
      kTotal, static_cast<unsigned long long>(run.chunks), run.seconds, kTotal / run.seconds / 1e6,
      run.cpu);
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::_Exit(0);  // brokers and net hosts live until the process ends
}
