// Reads the ceremony clock in a process of its own, so a test can choose YAV_NTP_SERVER and
// start from an empty offset cache. First argument: "on" or "off" for the clock-check switch.
// Alone, it reads twice on this plain thread and prints, for each read, the system clock
// before, the ceremony clock, the system clock after. With a second argument "runtime", both
// reads are made on the workers of a two-worker runtime, each followed by a hand-off through the
// runtime, and it prints "under_way=<0|1>": whether the measurement the first read started was
// still running once both had returned. With "await" instead, one worker does two things at
// once: a read through await_ceremony_now, and a "go" datagram to the server YAV_NTP_SERVER
// names (a fake that answers only after it), so the read ends with an offset only when the
// worker was free while it waited; it prints that read and "under_way=<0|1>".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pairing/ntp.hpp"
#include "quic/runtime.hpp"

namespace {

void print_read(std::uint64_t before, std::uint64_t now, std::uint64_t after) {
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(now), static_cast<unsigned long long>(after));
}

void print_read() {
  const auto before = yav::pairing::system_unix_secs();
  const auto now = yav::pairing::ceremony_now();
  print_read(before, now, yav::pairing::system_unix_secs());
}

yav::quic::Task<void> awaited_read() {
  const auto before = yav::pairing::system_unix_secs();
  const auto now = co_await yav::pairing::await_ceremony_now();
  print_read(before, now, yav::pairing::system_unix_secs());
}

// Tells the fake server at YAV_NTP_SERVER ("127.0.0.1:<port>") to answer.
yav::quic::Task<void> send_go() {
  const std::string server = std::getenv("YAV_NTP_SERVER");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server.substr(server.rfind(':') + 1))));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  (void)::sendto(fd, "go", 2, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
  co_return;
}

yav::quic::Task<bool> awaited_read_beside_go() {
  using namespace asio::experimental::awaitable_operators;
  co_await (awaited_read() && send_go());
  co_return yav::pairing::ntp_measurement_under_way();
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
  if (argc == 3 && std::string_view(argv[2]) == "await") {
    yav::quic::Runtime rt(1, "ntp-probe");
    const bool under_way = rt.block_on(awaited_read_beside_go());
    std::printf("under_way=%d\n", under_way ? 1 : 0);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[2]) == "runtime") {
    yav::quic::Runtime rt(2, "ntp-probe");
    const bool under_way = rt.block_on(reads_on_the_runtime());
    std::printf("under_way=%d\n", under_way ? 1 : 0);
    return 0;
  }
  for (int i = 0; i < 2; ++i) print_read();
  return 0;
}
