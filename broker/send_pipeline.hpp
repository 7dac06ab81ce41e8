#pragma once

// The "net-stream-send" commands of one brain connection that run while the connection reads on.
// A transfer sends its records back to back without waiting for answers, so while the net host
// writes one record into the stream the connection reads and decodes the next, and the net host
// starts that one the moment the first has ended instead of when the connection thread next gets
// to it. The sends still run one after another in the order read, and their answers (an "error"
// event for a failure, nothing for a success) are written in that order, each before the
// connection answers any later command or waits for the brain to send more, so the brain sees
// exactly what it would see if each send ran on its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "base/io_error.hpp"
#include "nethost/nethost.hpp"
#include "wire/conn_writer.hpp"

namespace yav::broker {

class SendPipeline {
 public:
  // Sends begun and not yet answered, at most; each holds its bytes until it is answered. With a
  // transfer's records of about 87 KiB that is 1.4 MiB: deep enough that the connection thread
  // seldom sleeps until the oldest send ends, as the net host takes sends in bursts.
  static constexpr std::size_t kSendsInFlight = 16;

  explicit SendPipeline(nethost::NetHost& net);
  SendPipeline(const SendPipeline&) = delete;
  SendPipeline& operator=(const SendPipeline&) = delete;
  // Answers what is still running, without a writer: only for a connection already gone.
  ~SendPipeline() = default;

  // The buffer the next send's bytes are decoded into; its memory is reused.
  [[nodiscard]] std::vector<std::uint8_t>& incoming() { return incoming_; }

  // Begins the send of the bytes in incoming() on `stream_id`, with `finish`. When kSendsInFlight
  // are running, the oldest is answered first.
  void begin(std::uint64_t stream_id, bool finish, wire::ConnWriter& conn);

  // Answers every send still running, oldest first; blocks until they have ended.
  void settle(wire::ConnWriter& conn);

  [[nodiscard]] bool idle() const { return running_ == 0; }

 private:
  struct Slot {
    std::vector<std::uint8_t> bytes;
    std::future<base::IoResult<void>> result;
  };
  void settle_oldest(wire::ConnWriter& conn);

  std::unique_ptr<nethost::StreamSender> sender_;
  std::vector<std::uint8_t> incoming_;
  std::array<Slot, kSendsInFlight> slots_;
  std::size_t oldest_ = 0;   // the slot of the oldest running send
  std::size_t running_ = 0;  // slots from oldest_ on that hold a running send
};

}  // namespace yav::broker
