// Runs alone in its process: it lowers the process's descriptor limit and fills every place, so
// that the broker's accept fails the way it does on a machine out of descriptors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "broker/tests/broker_support.hpp"
#include "broker/tests/stderr_capture.hpp"

namespace yav::broker {
namespace {

using testing::fresh_dir;
using testing::TestBrain;
using testing::unique_socket_name;

// The hello and one "sessions" over a socket connected by hand, answered within the bound.
bool answers_sessions(base::UniqueFd fd) {
  wire::IpcStream stream(std::move(fd));
  timeval bound{.tv_sec = testing::kAnswerBound.count(), .tv_usec = 0};
  ::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  auto halves = std::move(stream).split();
  if (!halves) return false;
  if (!send_hello(halves->second, wire::Role::brain)) return false;
  if (!write_frame(halves->second, wire::new_envelope("sessions", base::Json()))) return false;
  auto answer = read_frame(halves->first);
  return answer && answer->kind == "sessions-reply";
}

TEST(AcceptUnderTheDescriptorLimit, AFailedAcceptIsReportedAndAcceptingGoesOn) {
  const auto socket = unique_socket_name();
  auto broker = Broker::bind(socket, fresh_dir("accept-limit") / "effects.log", nullptr);
  ASSERT_TRUE(broker) << broker.error().text;

  // A blocked accept holds the descriptor it will return, so the loop starts only once none is
  // left; the client's socket is made while there is still room.
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::memcpy(addr.sun_path + 1, socket.data(), socket.size());
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket.size());
  base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  testing::StderrCapture err;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<base::UniqueFd> fillers;
  for (;;) {
    base::UniqueFd filler(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!filler) break;
    fillers.push_back(std::move(filler));
  }
  ASSERT_EQ(errno, EMFILE);
  std::thread([b = *broker] { (void)Broker::accept_loop(b); }).detach();
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len), 0)
      << std::strerror(errno);
  const bool reported =
      err.until("local socket accept: Too many open files; accepting again in 10 ms\n") &&
      err.until("local socket accept: Too many open files; accepting again in 20 ms\n");
  fillers.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(reported) << err.text();

  // The connection that waited is taken once there is room, and so are later ones.
  EXPECT_TRUE(answers_sessions(std::move(client)));
  TestBrain later(socket);
  later.send("sessions");
  later.expect("sessions-reply");
}

}  // namespace
}  // namespace yav::broker
