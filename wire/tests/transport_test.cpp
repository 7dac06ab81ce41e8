/*
 * Runs the local socket transport over real sockets: named listeners where binding and connecting
 * matter, bare socket pairs where only the read and write halves do. Wherever one end could block,
 * the other end works in a second thread, which is joined before the final checks. Between them
 * the tests cover the byte stream, the errors for a bad or taken name, how a read ends, and the
 * read-ahead buffer inside IpcReadHalf.
 */
#include "wire/transport.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace yav::wire {
namespace {

// The process id keeps test processes running side by side apart, and the counter keeps names
// within one process apart. The counter is not synchronised, so call this from the test's main
// thread, as the tests here do.
std::string unique_name(const char* what) {
  static int counter = 0;
  return "yav-transport-test-" + std::to_string(::getpid()) + "-" + what + "-" +
         std::to_string(counter++);
}

// A view of the text's own memory, which must outlive the span; the callers pass literals.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(Transport, ConnectAcceptSplitAndTalkBothWays) {
  auto name = unique_name("talk");
  // Bound before the client thread starts, so its connect finds a listener and is not refused.
  auto listener = IpcListener::bind(name);
  ASSERT_TRUE(listener) << listener.error().text;

  std::thread client([&] {
    auto stream = connect_ipc(name);
    ASSERT_TRUE(stream) << stream.error().text;
    auto halves = std::move(*stream).split();
    ASSERT_TRUE(halves);
    auto& [reader, writer] = *halves;
    // The two spans go out as one run of bytes, which the other side reads as the five bytes
    // `ping!`.
    ASSERT_TRUE(writer.write_all(bytes_of("ping"), bytes_of("!")));
    std::vector<std::byte> got(4);
    ASSERT_TRUE(reader.read_exact(got));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data()), 4), "pong");
  });

  auto conn = listener->accept();
  ASSERT_TRUE(conn) << conn.error().text;
  auto halves = std::move(*conn).split();
  ASSERT_TRUE(halves);
  auto& [reader, writer] = *halves;
  std::vector<std::byte> got(5);
  ASSERT_TRUE(reader.read_exact(got));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data()), 5), "ping!");
  ASSERT_TRUE(writer.write_all(bytes_of("pong")));
  // Joining also means that both of the client's halves are destroyed. Each owns a descriptor of
  // the same connection, and the stream ends only when both are closed.
  client.join();

  // The client has gone: the stream ends, and a short read is an unexpected end.
  std::vector<std::byte> more(1);
  auto end = reader.read_exact(more);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, base::IoErrorKind::unexpected_eof);
}

TEST(Transport, BindTwiceAndConnectToNobodyFailWithTheSystemError) {
  auto name = unique_name("twice");
  // Must stay alive through the second bind, as the name is free again once its listener is
  // closed.
  auto first = IpcListener::bind(name);
  ASSERT_TRUE(first);
  auto second = IpcListener::bind(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_code, EADDRINUSE);

  auto nobody = connect_ipc(unique_name("nobody"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().os_code, ECONNREFUSED);

  // The name and its leading NUL must fit in `sun_path`, 108 bytes on Linux, so 200 characters are
  // refused before a socket is made.
  auto too_long = IpcListener::bind(std::string(200, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().os_code, ENAMETOOLONG);
}

// The halves hold duplicate descriptors of one connection, so closing the writer's alone would not
// end the read; shutdown acts on the connection itself. The client stays open, so the end seen
// here can come only from that call.
TEST(Transport, ShutdownOfTheWriteHalfWakesTheBlockedReader) {
  auto name = unique_name("shutdown");
  auto listener = IpcListener::bind(name);
  ASSERT_TRUE(listener);
  auto client = connect_ipc(name);
  ASSERT_TRUE(client);
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  auto halves = std::move(*conn).split();
  ASSERT_TRUE(halves);
  auto& [reader, writer] = *halves;
  std::thread blocked([&] {
    std::vector<std::byte> buf(1);
    auto n = reader.read_some(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  });
  // This may run before the reader has gone to sleep. The result is the same, since a read on a
  // shut-down socket returns 0 at once.
  writer.shutdown();
  blocked.join();
}

TEST(Transport, ReadsOfAnySizeGetEveryByteInOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  IpcWriteHalf writer{base::UniqueFd(fds[0])};
  IpcReadHalf reader{base::UniqueFd(fds[1])};
  std::vector<std::byte> sent(1u << 20);
  // The term i / 251 shifts the pattern as it goes, so blocks lost, repeated or swapped are
  // unlikely to match by chance.
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<std::byte>((i * 7 + i / 251) % 256);
  // Written in pieces, so reads find the buffer empty, partly filled, or holding a whole read.
  std::thread feeder([&] {
    constexpr std::size_t kPieces[] = {1, 5000, 70000, 3, 16384, 250000};
    for (std::size_t at = 0, i = 0; at < sent.size(); ++i) {
      // The last piece is cut to what is left: three rounds of the list make 1024164 bytes, then
      // come 1 and 5000, and 19411 of the next 70000 complete the 1048576.
      const std::size_t n = std::min(kPieces[i % std::size(kPieces)], sent.size() - at);
      ASSERT_TRUE(writer.write_all(std::span(sent).subspan(at, n)));
      at += n;
    }
    writer.shutdown();
  });
  // Smaller than, equal to and larger than what is read ahead.
  const std::size_t sizes[] = {
      4, 87000, 1, IpcReadHalf::kReadBuffer, IpcReadHalf::kReadBuffer + 1, 300000, 2};
  std::vector<std::byte> got;
  std::vector<std::byte> buffer;
  for (std::size_t i = 0; got.size() < sent.size(); ++i) {
    // Never asks for more than is still to come, since read_exact would fail at the end of the
    // stream.
    buffer.resize(std::min(sizes[i % std::size(sizes)], sent.size() - got.size()));
    ASSERT_TRUE(reader.read_exact(buffer));
    got.insert(got.end(), buffer.begin(), buffer.end());
  }
  feeder.join();
  EXPECT_TRUE(got == sent);
  std::byte after[1];
  // Nothing may remain in the buffer or the socket: a clean end is a count of 0, not an error.
  auto end = reader.read_some(after);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(Transport, AReadThatWaitsKeepsTheSocketsReceiveTimeOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd quiet(fds[0]);
  timeval bound{};
  bound.tv_usec = 50'000;
  // Set before the first read, because the reader asks the socket for its time-out once and keeps
  // the answer.
  ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  IpcReadHalf reader{base::UniqueFd(fds[1])};
  // Should the time-out be lost, the far end's close ends the read instead, and the test fails.
  std::promise<void> read_ended;
  std::thread fallback([&, ended = read_ended.get_future()] {
    if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ::shutdown(quiet.get(), SHUT_RDWR);
    }
  });
  std::byte one[1];
  auto got = reader.read_some(one);
  // Releases the fallback thread at once; without it the join would last the full 20 seconds.
  read_ended.set_value();
  fallback.join();
  ASSERT_FALSE(got);
  // Said in words, not as the system's text for EAGAIN; the system rounds the time-out to its
  // clock's ticks.
  EXPECT_EQ(got.error().kind, base::IoErrorKind::timed_out);
  const std::string& text = got.error().text;
  EXPECT_TRUE(text.starts_with("timed out after 0.0")) << text;
  EXPECT_TRUE(text.ends_with(" s waiting for data on the local socket")) << text;
}

}  // namespace
}  // namespace yav::wire
