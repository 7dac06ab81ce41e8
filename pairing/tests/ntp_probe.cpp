// Reads the ceremony clock twice in a process of its own, so a test can choose YAV_NTP_SERVER
// and start from an empty offset cache. Argument: "on" or "off" for the clock-check switch.
// Prints, for each read, the system clock before, the ceremony clock, the system clock after.

#include <cstdio>
#include <string_view>

#include "pairing/ntp.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  yav::pairing::set_ntp_enabled(std::string_view(argv[1]) == "on");
  for (int i = 0; i < 2; ++i) {
    const auto before = yav::pairing::system_unix_secs();
    const auto now = yav::pairing::ceremony_now();
    const auto after = yav::pairing::system_unix_secs();
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(now), static_cast<unsigned long long>(after));
  }
  return 0;
}
