#include "broker/send_pipeline.hpp"

#include <utility>

namespace yav::broker {

namespace {

// The largest buffer a slot keeps once its send is answered; a transfer's records fit well
// inside, and one oversized send must not pin its memory for the connection's whole life.
constexpr std::size_t kKeptBytes = 1u << 20;

}  // namespace

SendPipeline::SendPipeline(nethost::NetHost& net) : sender_(net.stream_sender()) {}

void SendPipeline::begin(std::uint64_t stream_id, bool finish, wire::ConnWriter& conn) {
  if (running_ == kSendsInFlight) settle_oldest(conn);
  Slot& slot = slots_[(oldest_ + running_) % kSendsInFlight];
  slot.bytes.swap(incoming_);
  slot.result = sender_->begin(stream_id, slot.bytes, finish);
  ++running_;
}

void SendPipeline::settle(wire::ConnWriter& conn) {
  while (running_ > 0) settle_oldest(conn);
}

void SendPipeline::settle_oldest(wire::ConnWriter& conn) {
  Slot& slot = slots_[oldest_];
  const base::IoResult<void> sent = slot.result.get();
  oldest_ = (oldest_ + 1) % kSendsInFlight;
  --running_;
  if (slot.bytes.capacity() > kKeptBytes) std::vector<std::uint8_t>().swap(slot.bytes);
  if (!sent) send_error_event(conn, sent.error().text);
}

}  // namespace yav::broker
