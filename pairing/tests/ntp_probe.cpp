// Reads the ceremony clock in a process of its own, so a test can choose YAV_NTP_SERVER and
// start from an empty offset cache. First argument: "on" or "off" for the clock-check switch.
// Alone, it reads twice on this plain thread and prints, for each read, the system clock
// before, the ceremony clock, the system clock after. With a second argument "runtime", both
// reads are made on the workers of a two-worker runtime, each followed by a hand-off through the
// runtime, and it prints "under_way=<0|1>": whether the measurement the first read started was
// still running once both had returned.

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <string_view>

#include "pairing/ntp.hpp"
#include "quic/runtime.hpp"

namespace {

void print_read() {
  const auto before = yav::pairing::system_unix_secs();
  const auto now = yav::pairing::ceremony_now();
  const auto after = yav::pairing::system_unix_secs();
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(now), static_cast<unsigned long long>(after));
}

yav::quic::Task<bool> reads_on_the_runtime() {
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 2; ++i) {
    print_read();
    co_await asio::post(asio::make_strand(ex), asio::use_awaitable);
  }
  co_return yav::pairing::ntp_measurement_under_way();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  yav::pairing::set_ntp_enabled(std::string_view(argv[1]) == "on");
  if (argc == 3 && std::string_view(argv[2]) == "runtime") {
    yav::quic::Runtime rt(2, "ntp-probe");
    const bool under_way = rt.block_on(reads_on_the_runtime());
    std::printf("under_way=%d\n", under_way ? 1 : 0);
    return 0;
  }
  for (int i = 0; i < 2; ++i) print_read();
  return 0;
}
