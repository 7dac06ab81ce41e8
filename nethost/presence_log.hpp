#pragma once

// The net host's presence log: a "connected" event when a peer connection is registered and a
// "disconnected" event when it goes, numbered from seq 0, the newest ones kept, and at most one
// broker connection (the subscriber) that receives them as "net-presence-event" frames. Not
// synchronised: its owner keeps it behind a lock and calls every member with that lock held, so
// the subscriber sees the replay and then the live events in seq order, without duplicates.

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "wire/conn_writer.hpp"
#include "wire/msg.hpp"

namespace yav::nethost {

inline constexpr std::uint64_t kPresenceLogCapacity = 4096;
inline constexpr std::string_view kPresenceConnected = "connected";
inline constexpr std::string_view kPresenceDisconnected = "disconnected";

class PresenceLog {
 public:
  explicit PresenceLog(std::uint64_t capacity);

  // Records the next event (dropping the oldest beyond the capacity) and writes it to the
  // subscriber, if any. A failed write is ignored and the subscriber stays.
  void broadcast_presence(std::string_view kind, std::uint64_t conn_id,
                          std::string_view remote_id_hex);

  // Makes `writer` the only subscriber (a former one is dropped without notice) and replays every
  // kept event whose seq is at least `from_seq`.
  void attach(std::shared_ptr<wire::ConnWriter> writer, std::uint64_t from_seq);

  // Drops the subscriber only if it is this very writer.
  void detach(const wire::ConnWriter* writer);

  const std::deque<wire::NetPresenceEvent>& events() const { return events_; }
  std::uint64_t next_seq() const { return next_seq_; }
  const std::shared_ptr<wire::ConnWriter>& subscriber() const { return subscriber_; }

 private:
  std::deque<wire::NetPresenceEvent> events_;  // oldest first
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  std::shared_ptr<wire::ConnWriter> subscriber_;
};

}  // namespace yav::nethost
