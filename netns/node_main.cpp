// yav-netns-node: the processes of the two-host tests, each run inside a network namespace.
//
//   serve <port>                  a node bound on <port> of every address; prints "addr <json>",
//                                 then serves every new stream from $YAV_HOME/root, printing
//                                 "served <outcome>" for each
//   request <addr-json> <ops...>  a node bound the default way that dials <addr-json> as given
//                                 and runs each op in order, printing one line per op:
//                                   fetch:<remote>:<local>  -> "fetch <bytes> <seconds>"
//                                   push:<local>:<remote>   -> "push <bytes> <seconds>"
//   relay <listen> <server> <one-way-ms> <loss>
//                                 forwards datagrams between the first client and <server>,
//                                 each direction delayed and a share lost; prints "relay <addr>"
//
// Every role ends when its stdin closes; a failure prints "error <text>" and exits with 1. The
// brains give up on a read or a write after the connection idle time-out, so a stream that stops
// moving ends in an error rather than a hang.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "daemon/instance.hpp"
#include "nethost/quic_net_host.hpp"
#include "quic/endpoint_addr.hpp"
#include "wire/transport.hpp"
#include "xfer/brain.hpp"
#include "xfer/xfer.hpp"
#include "xfer/xfer_serve.hpp"

namespace {

namespace fs = std::filesystem;
using namespace yav;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndpoint = "netns";
constexpr auto kIdleTimeout = std::chrono::seconds(60);  // the transport's idle time-out
constexpr auto kStreamWait = std::chrono::seconds(60);

[[noreturn]] void fail(const std::string& text) {
  std::cout << "error " << text << std::endl;
  std::_Exit(1);
}

void say(const std::string& line) { std::cout << line << std::endl; }

// Ends the process when stdin closes: the test's way of stopping a helper, and what happens when
// the test itself dies.
void exit_on_stdin_close() {
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
}

fs::path state_root() {
  const char* home = std::getenv("YAV_HOME");
  if (home == nullptr || *home == '\0') fail("YAV_HOME is not set");
  return home;
}

daemon::Instance start(net::BindConfig bind, const std::string& socket) {
  nethost::NetHostConfig config = nethost::loopback_net_config();
  config.bind = bind;
  auto started = daemon::start_instance(std::move(config), socket, state_root() / "effects.log");
  if (!started) fail("start: " + started.error().error.text);
  return std::move(*started);
}

xfer::BrainClient brain_of(const std::string& socket) {
  auto stream = wire::connect_ipc(socket);
  if (!stream) fail("connect: " + stream.error().text);
  timeval bound{};
  bound.tv_sec = kIdleTimeout.count();
  // Both ways: a push that stops moving blocks in a write, a fetch in a read.
  if (::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
      ::setsockopt(stream->fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
    fail("socket time-outs");
  }
  auto brain = xfer::BrainClient::over(std::move(*stream), 1);
  if (!brain) fail("hello: " + brain.error().text);
  return std::move(*brain);
}

int serve(std::uint16_t port) {
  const std::string socket = "yav-netns-serve-" + std::to_string(::getpid());
  auto node = start({net::BindMode::Port, port}, socket);
  say("addr " + node.net->own_addr().dump());
  const fs::path root = state_root() / "root";
  auto brain = brain_of(socket);
  std::vector<std::uint64_t> seen;
  for (;;) {
    // A stream shows in the table once its first record arrived; the table is all there is to
    // watch, so it is read again until the stream is there.
    std::optional<wire::NetStreamInfo> found;
    for (const auto until = Clock::now() + kStreamWait; !found;) {
      auto streams = brain.request_net_streams();
      if (!streams) fail("net-streams: " + streams.error().text);
      for (const auto& info : *streams) {
        if (std::find(seen.begin(), seen.end(), info.stream_id) == seen.end()) found = info;
      }
      if (!found) {
        if (Clock::now() > until) fail("no new stream within the wait");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    seen.push_back(found->stream_id);
    auto outcome = xfer::serve_stream(brain, found->stream_id, kEndpoint, found->remote_id_hex, 0,
                                      root, state_root() / "progress");
    if (!outcome) fail("serve: " + outcome.error().text);
    say("served " + xfer::outcome_text(*outcome));
  }
}

int request(const std::string& addr_text, const std::vector<std::string>& ops) {
  const std::string socket = "yav-netns-request-" + std::to_string(::getpid());
  auto node = start({net::BindMode::Default, 0}, socket);
  auto addr = base::Json::parse(addr_text, nullptr, false);
  if (addr.is_discarded()) fail("the address is not JSON");
  auto brain = brain_of(socket);
  auto dialed = brain.request_net_dial(addr, 1);
  if (!dialed) fail("dial: " + dialed.error().text);
  say("dialed " + dialed->remote_addr.dump());
  std::uint64_t op = 2;
  for (const auto& request : ops) {
    const auto first = request.find(':'), second = request.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) fail("bad op " + request);
    const std::string kind = request.substr(0, first);
    const std::string one = request.substr(first + 1, second - first - 1),
                      two = request.substr(second + 1);
    const std::string xfer_id = kind + std::to_string(op);
    const auto began = Clock::now();
    base::IoResult<std::uint64_t> moved = 0;
    if (kind == "fetch") {
      moved = xfer::fetch(brain, dialed->conn_id, kEndpoint, one, two, xfer_id, op++,
                          state_root() / "progress");
    } else if (kind == "push") {
      moved = xfer::push(brain, dialed->conn_id, kEndpoint, one, two, xfer_id, op++,
                         state_root() / "progress");
    } else {
      fail("bad op " + request);
    }
    if (!moved) fail(kind + ": " + moved.error().text);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    say(kind + " " + std::to_string(*moved) + " " + std::to_string(seconds));
  }
  say("requested");
  for (;;) pause();
}

// One direction of the relay: datagrams waiting for their time, oldest first.
struct Held {
  Clock::time_point due;
  quic::SocketAddr to;
  std::vector<std::uint8_t> bytes;
};

int relay(const std::string& listen_text, const std::string& server_text, int one_way_ms,
          double loss) {
  const auto listen = quic::SocketAddr::parse(listen_text);
  const auto server = quic::SocketAddr::parse(server_text);
  if (!listen || !server) fail("bad relay address");
  base::UniqueFd fd(::socket(listen->v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int size = 16 << 20;
  // Root may go past the system's buffer limit; the relay must not be where datagrams pile up.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_storage ss{};
  socklen_t len = listen->to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("relay bind");
  len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  say("relay " + quic::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)).to_string());

  std::mt19937 rng(18);
  std::bernoulli_distribution lose(loss);
  const auto delay = std::chrono::milliseconds(one_way_ms);
  std::optional<quic::SocketAddr> client;
  std::deque<Held> held;  // one delay for both directions keeps it in due order
  std::vector<std::uint8_t> buffer(65'536);
  for (;;) {
    int wait_ms = -1;
    const auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      sockaddr_storage dest{};
      const socklen_t dest_len = held.front().to.to_sockaddr(dest);
      (void)::sendto(fd.get(), held.front().bytes.data(), held.front().bytes.size(), 0,
                     reinterpret_cast<sockaddr*>(&dest), dest_len);
      held.pop_front();
    }
    if (!held.empty()) {
      wait_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(held.front().due - now).count());
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) continue;
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      const auto sender = quic::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (sender != *server) client = sender;
      const auto to = sender == *server ? client : std::optional<quic::SocketAddr>(*server);
      if (!to || lose(rng)) continue;
      if (delay.count() == 0) {
        sockaddr_storage dest{};
        const socklen_t dest_len = to->to_sockaddr(dest);
        (void)::sendto(fd.get(), buffer.data(), static_cast<std::size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&dest), dest_len);
        continue;
      }
      held.push_back({Clock::now() + delay, *to,
                      std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  exit_on_stdin_close();
  if (args.size() == 2 && args[0] == "serve")
    return serve(static_cast<std::uint16_t>(std::stoi(args[1])));
  if (args.size() >= 2 && args[0] == "request") {
    return request(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() == 5 && args[0] == "relay") {
    return relay(args[1], args[2], std::stoi(args[3]), std::stod(args[4]));
  }
  std::cerr << "usage: yav-netns-node serve <port> | request <addr-json> <ops...> | relay <listen> "
               "<server> <one-way-ms> <loss>\n";
  return 2;
}
