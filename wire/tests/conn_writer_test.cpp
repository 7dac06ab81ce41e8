#include "wire/conn_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <string>

#include "base/unique_fd.hpp"
#include "wire/codec.hpp"
#include "wire/kinds.hpp"

namespace yav::wire {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<ConnWriter> writer;
  IpcReadHalf peer;
};

// A writer over one end of a socket pair whose other end the test reads, or does not.
Pair make_pair(std::chrono::milliseconds send_timeout) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd ours(fds[0]), theirs(fds[1]);
  // Small buffers, so a peer that does not read stalls the writer after a few frames.
  int small = 4096;
  EXPECT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  EXPECT_EQ(::setsockopt(theirs.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  EXPECT_EQ(::setsockopt(theirs.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  auto writer = ConnWriter::create(IpcWriteHalf(std::move(ours)), send_timeout);
  EXPECT_TRUE(writer);
  return Pair{*writer, IpcReadHalf(std::move(theirs))};
}

Envelope filler() { return error_envelope(std::string(1000, 'x')); }

TEST(ConnWriter, WritesWholeFramesThePeerReads) {
  auto [writer, peer] = make_pair(ConnWriter::kSendTimeout);
  EXPECT_EQ(writer->write(error_envelope("one")), FrameWrite::written);
  send_error_event(*writer, "two");
  auto first = read_frame(peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, error_envelope("one"));
  auto second = read_frame(peer);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload["message"], "two");
}

TEST(ConnWriter, AWithdrawnFrameIsNotWrittenAndLeavesTheWriterWhole) {
  auto [writer, peer] = make_pair(ConnWriter::kSendTimeout);
  EXPECT_EQ(writer->write_if(error_envelope("dropped"), [] { return false; }),
            FrameWrite::withdrawn);
  EXPECT_EQ(writer->write_if(error_envelope("kept"), [] { return true; }), FrameWrite::written);
  EXPECT_FALSE(writer->broken());
  auto first = read_frame(peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload["message"], "kept");
}

// A brain that stops reading must not hold its writers for ever: after the send time-out the
// writer is broken, the connection shut down, and later writes fail at once.
TEST(ConnWriter, PeerThatStopsReadingBreaksTheWriterAfterTheTimeOut) {
  auto [writer, peer] = make_pair(100ms);
  FrameWrite outcome = FrameWrite::written;
  int frames = 0;
  // Bounded: the buffers hold a few kilobytes, each frame is one.
  for (; frames < 10000 && outcome == FrameWrite::written; ++frames)
    outcome = writer->write(filler());
  ASSERT_EQ(outcome, FrameWrite::failed) << "after " << frames << " frames";
  EXPECT_TRUE(writer->broken());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(writer->write(error_envelope("later")), FrameWrite::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);

  // The peer gets what was sent, then the end of the stream.
  std::array<std::byte, 65536> buffer;
  for (;;) {
    auto got = peer.read_some(buffer);
    ASSERT_TRUE(got) << got.error().text;
    if (*got == 0) break;
  }
}

TEST(ConnWriter, EnvelopeTooLargeForAFrameFailsWithoutBreakingTheWriter) {
  auto [writer, peer] = make_pair(ConnWriter::kSendTimeout);
  EXPECT_EQ(writer->write(error_envelope(std::string(kMaxFrameLen, 'x'))), FrameWrite::failed);
  EXPECT_FALSE(writer->broken());
  EXPECT_EQ(writer->write(error_envelope("after")), FrameWrite::written);
  auto frame = read_frame(peer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload["message"], "after");
}

TEST(ConnWriter, AnEventTooLargeForAFrameIsAnsweredWithAnErrorNamingIt) {
  auto [writer, peer] = make_pair(ConnWriter::kSendTimeout);
  send_event(*writer, Envelope{kProtocolVersion, "net-streams-reply",
                               base::Json{{"streams", std::string(kMaxFrameLen, 'x')}}});
  auto frame = read_frame(peer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, "error");
  const std::string message = frame->payload.at("message").get<std::string>();
  EXPECT_TRUE(message.starts_with("net-streams-reply not sent: frame too large: ")) << message;
  EXPECT_FALSE(writer->broken());
}

}  // namespace
}  // namespace yav::wire
