/*
 * Measures loopback TCP between two ends in one process: the calling thread is the client, and a
 * thread started inside each measurement accepts its connection. Both measurements listen on a
 * system-chosen port first, start that thread, then connect to the port. Closing the client socket
 * is how the client says it has finished, so it must come before the join. Results cross between
 * the threads through captured locals, which the caller reads after the join.
 */
#include "bench/tcp_pair.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/unique_fd.hpp"

namespace yav::bench {
namespace {

using base::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 1u << 20;
// The array also holds the terminating null, so both ends use sizeof kRequest - 1, which is 4
// bytes, as the fixed request length.
constexpr char kRequest[] = "GET\n";

// Sums user and system time over all threads of the process, so a difference of two calls covers
// both ends. A timeval of 2 s and 500000 us counts as 2.5.
double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// A listening socket on 127.0.0.1 with a port of the system's choice, and that port.
std::optional<std::pair<UniqueFd, std::uint16_t>> listen_loopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still zero, which makes bind pick a free one; getsockname then
  // overwrites `addr` with the real port. Once listen succeeds, a client can connect even before
  // accept is called.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  return std::pair{std::move(fd), ntohs(addr.sin_port)};
}

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return UniqueFd();
  }
  // Without this, a small write could be held back until earlier data is acknowledged, which would
  // distort the round-trip times.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

UniqueFd accept_one(int listener) {
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd) {
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Continues after short writes: if 6 of 10 bytes are taken, the next call starts at byte 6 with 4
// left. A size of zero succeeds without a write.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads from `socket` into `file` until the peer ends the stream; the byte count, or none.
std::optional<std::uint64_t> receive_into(int socket, int file) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  std::uint64_t got = 0;
  for (;;) {
    const ssize_t n = ::read(socket, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return got;
    if (!write_all(file, buffer.data(), static_cast<std::size_t>(n))) return std::nullopt;
    got += static_cast<std::uint64_t>(n);
  }
}

bool send_file(int socket, int file, std::uint64_t size) {
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    // sendfile advances `at` itself, so adding `n` here would skip data.
    const ssize_t n = ::sendfile(socket, file, &at, size - static_cast<std::uint64_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes; giving up keeps the loop from spinning.
    if (n <= 0) return false;
  }
  return true;
}

}  // namespace

std::optional<TcpRun> tcp_move(const std::filesystem::path& source,
                               const std::filesystem::path& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!in || ::fstat(in.get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto listener = listen_loopback();
  if (!listener) return std::nullopt;

  // Both clocks start before the thread exists, so its start, the connect and the accept are part
  // of the measurement.
  const double cpu0 = process_cpu_seconds();
  const auto started = Clock::now();
  std::optional<std::uint64_t> received;
  std::thread receiver([&] {
    UniqueFd socket = accept_one(listener->first.get());
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (socket && out) received = receive_into(socket.get(), out.get());
  });
  UniqueFd socket = connect_loopback(listener->second);
  const bool sent = socket && send_file(socket.get(), in.get(), size);
  socket.reset();  // the receiver's end of stream
  // The join also makes `received` readable without a lock, and by then the receiver has closed
  // its file.
  receiver.join();
  TcpRun run{std::chrono::duration<double>(Clock::now() - started).count(),
             process_cpu_seconds() - cpu0};
  // An empty `received` compares unequal to any size, so this catches a failed receive as well as
  // a wrong byte count.
  if (!sent || received != size) return std::nullopt;
  return run;
}

std::optional<std::vector<double>> tcp_round_trips(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination,
                                                   int count) {
  auto listener = listen_loopback();
  if (!listener) return std::nullopt;
  std::atomic<bool> server_failed = false;
  std::thread server([&] {
    UniqueFd socket = accept_one(listener->first.get());
    if (!socket) {
      server_failed = true;
      return;
    }
    std::vector<std::uint8_t> answer;
    char request[sizeof kRequest - 1];
    for (;;) {
      // A stream may deliver the request in pieces, so bytes are gathered until all 4 are there.
      std::size_t have = 0;
      while (have < sizeof request) {
        const ssize_t n = ::read(socket.get(), request + have, sizeof request - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client is done
        have += static_cast<std::size_t>(n);
      }
      // Read afresh each time, as a file server answers each request.
      UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st{};
      if (!file || ::fstat(file.get(), &st) != 0) {
        server_failed = true;
        return;
      }
      answer.resize(static_cast<std::size_t>(st.st_size));
      // A read shorter than the size fstat gave counts as a failure.
      if (::pread(file.get(), answer.data(), answer.size(), 0) != st.st_size ||
          !write_all(socket.get(), answer.data(), answer.size())) {
        server_failed = true;
        return;
      }
    }
  });

  std::vector<double> micros;
  UniqueFd socket = connect_loopback(listener->second);
  std::error_code error;
  const auto size = std::filesystem::file_size(source, error);
  // The answer carries no length of its own, so the client reads exactly this many bytes; `source`
  // must keep its size during the run.
  std::vector<std::uint8_t> buffer(error ? 0 : size);
  bool ok = socket.valid() && !error;
  for (int i = 0; ok && i < count; ++i) {
    const auto started = Clock::now();
    ok = write_all(socket.get(), reinterpret_cast<const std::uint8_t*>(kRequest),
                   sizeof kRequest - 1);
    for (std::size_t have = 0; ok && have < buffer.size();) {
      const ssize_t n = ::read(socket.get(), buffer.data() + have, buffer.size() - have);
      if (n < 0 && errno == EINTR) continue;
      // Zero here means the server closed before the whole answer came.
      ok = n > 0;
      if (ok) have += static_cast<std::size_t>(n);
    }
    if (ok) {
      UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ok = out && write_all(out.get(), buffer.data(), buffer.size());
    }
    // The destination has been closed by now, so that is timed too. A failed trip is also pushed,
    // but the whole vector is then discarded below.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  socket.reset();  // ends the server's loop
  server.join();
  if (!ok || server_failed) return std::nullopt;
  return micros;
}

}  // namespace yav::bench
