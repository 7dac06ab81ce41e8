/*
 * Checks that a send pipeline runs several sends at once, yet collects their results in the order
 * begun and leaves each send's bytes alone until then. A scripted sender records what was begun
 * and taken, and a socket pair shows which replies the pipeline writes. Bytes are placed in
 * incoming() before each begin(), and settle() collects what is still running at the end.
 */
#include "broker/send_pipeline.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "broker/tests/fake_nethost.hpp"
#include "wire/codec.hpp"

namespace yav::broker {
namespace {

// Works each send out only when its result is taken, and checks then that its bytes are still
// the ones it was begun with. A send to a stream id of 100 or more fails.
class ScriptedSender final : public nethost::StreamSender {
 public:
  std::future<base::IoResult<void>> begin(std::uint64_t stream_id,
                                          std::span<const std::uint8_t> bytes,
                                          bool finish) override {
    begun.push_back(stream_id);
    // The span still refers to the caller's buffer, while the copy keeps what it held at this
    // moment.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    // Deferred work runs inside the call that waits for the result, so taken records the order in
    // which results are collected.
    return std::async(
        std::launch::deferred, [this, stream_id, bytes, copy, finish]() -> base::IoResult<void> {
          taken.push_back(stream_id);
          EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), copy.begin(), copy.end()))
              << "the bytes of the send to " << stream_id << " changed early";
          if (finish) finished.push_back(stream_id);
          if (stream_id >= 100) {
            return base::io_fail(base::IoErrorKind::other,
                                 "send " + std::to_string(stream_id) + " failed");
          }
          return {};
        });
  }
  std::vector<std::uint64_t> begun, taken, finished;
};

class ScriptedHost final : public testing::FakeNetHost {
 public:
  std::unique_ptr<nethost::StreamSender> stream_sender() override {
    auto sender = std::make_unique<ScriptedSender>();
    last = sender.get();
    return sender;
  }
  // Owned by whoever asked for the sender, so it is valid only while that owner lives.
  ScriptedSender* last = nullptr;
};

struct Pair {
  std::shared_ptr<wire::ConnWriter> writer;
  wire::IpcReadHalf peer;
};

Pair make_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto writer = wire::ConnWriter::create(wire::IpcWriteHalf(base::UniqueFd(fds[0])));
  EXPECT_TRUE(writer);
  return Pair{*writer, wire::IpcReadHalf(base::UniqueFd(fds[1]))};
}

TEST(SendPipeline, AnswersEverySendInTheOrderBegunAndKeepsItsBytesUntilThen) {
  ScriptedHost host;
  auto [writer, peer] = make_pair();
  SendPipeline sends(host);
  ASSERT_NE(host.last, nullptr);
  const std::vector<std::uint64_t> streams = {1, 101, 2, 3, 104, 5, 6, 107, 8};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // Length and fill differ for each send, so a buffer reused too early shows up as a mismatch.
    sends.incoming().assign(1000 + i, static_cast<std::uint8_t>(i));
    sends.begin(streams[i], i + 1 == streams.size(), *writer);
    // A full pipeline answers its oldest send before it begins another.
    const std::size_t running = std::min(i + 1, SendPipeline::kSendsInFlight);
    // Nothing is taken until kSendsInFlight sends are running; from then on each begin takes one.
    EXPECT_EQ(host.last->taken.size(), i + 1 - running) << i;
    EXPECT_FALSE(sends.idle());
  }
  sends.settle(*writer);
  EXPECT_TRUE(sends.idle());
  EXPECT_EQ(host.last->begun, streams);
  EXPECT_EQ(host.last->taken, streams);
  EXPECT_EQ(host.last->finished, std::vector<std::uint64_t>{8});
  // Successful sends write no frame, so the three failures follow each other directly.
  for (const char* text : {"send 101 failed", "send 104 failed", "send 107 failed"}) {
    auto frame = read_frame(peer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, wire::error_envelope(text));
  }
}

}  // namespace
}  // namespace yav::broker
