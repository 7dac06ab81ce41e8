/*
 * Stores each presence event before sending it live, so a writer attached later can be replayed
 * the same numbered events from the deque.
 */
#include "nethost/presence_log.hpp"

#include <string>
#include <utility>

namespace yav::nethost {

PresenceLog::PresenceLog(std::uint64_t capacity) : capacity_(capacity) {}

void PresenceLog::broadcast_presence(std::string_view kind, std::uint64_t conn_id,
                                     std::string_view remote_id_hex) {
  wire::NetPresenceEvent event{next_seq_++, std::string(kind), conn_id, std::string(remote_id_hex)};
  // Stored as a copy: the local one is still sent below, even if a capacity of 0 empties the deque
  // at once.
  events_.push_back(event);
  while (events_.size() > capacity_) events_.pop_front();
  if (subscriber_) send_event(*subscriber_, net_presence_envelope(std::move(event)));
}

void PresenceLog::attach(std::shared_ptr<wire::ConnWriter> writer, std::uint64_t from_seq) {
  subscriber_ = std::move(writer);
  for (const wire::NetPresenceEvent& event : events_) {
    // With 5 to 8 kept, `from_seq` 7 replays 7 and 8; 3 replays from 5.
    if (event.seq >= from_seq) send_event(*subscriber_, net_presence_envelope(event));
  }
}

void PresenceLog::detach(const wire::ConnWriter* writer) {
  // A replaced writer that detaches late must not cut off its successor.
  if (subscriber_.get() == writer) subscriber_.reset();
}

}  // namespace yav::nethost
