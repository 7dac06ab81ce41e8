#pragma once

// The brain's blocking client of its own broker: connect and hello, requests and the replies that
// belong to them, and the broker's frames read back as typed events with their seq numbers
// checked. Everything runs on the caller's thread; the client has no thread or lock of its own and
// is used by one thread at a time (it may be moved to another whole). No read has a deadline but
// those given one (next_event_into with a ReadDeadline) and those the socket's own receive
// time-out bounds.
//
// Errors are IoErrors: those of the transport and frame codec pass through unchanged; this client
// adds invalid data (a payload that does not fit its record, bad base64, a seq gap) and other (a
// broker "error" that answered a waiting request). After any error the client stays usable: the
// frame that caused it is consumed and the counters keep their values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "wire/frame.hpp"
#include "wire/msg.hpp"
#include "wire/transport.hpp"

namespace yav::xfer {

// One alternative per kind the broker sends, in the order the kinds are matched.
namespace brain_event {
struct Output {  // "output"
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> data;  // decoded from data_b64
  bool operator==(const Output&) const = default;
};
using Spawned = wire::Spawned;                   // "spawned"
using Exit = wire::ExitEvent;                    // "exit"
using Subscribed = wire::SubscribedReply;        // "subscribed"
using Size = wire::SizeEvent;                    // "size"
using Displaced = wire::DisplacedEvent;          // "displaced"
using ViewerEvicted = wire::ViewerEvictedEvent;  // "viewer_evicted"
using Applied = wire::AppliedEvent;              // "applied"
using NetStatus = wire::NetStatusReply;          // "net-status-reply"
using NetDialed = wire::NetDialed;               // "net-dialed"
using NetStreamOpened = wire::NetStreamOpened;   // "net-stream-opened"
using NetSent = wire::NetSent;                   // "net-sent"
struct NetStreams {                              // "net-streams-reply"
  std::vector<wire::NetStreamInfo> streams;
};
struct Sessions {  // "sessions-reply"
  std::vector<wire::SessionInfo> sessions;
};
using PairJoined = wire::PairJoinReply;  // "pair-joined"
struct NetStreamData {                   // "net-stream-data"
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> data;  // decoded from data_b64
  bool operator==(const NetStreamData&) const = default;
};
using NetStreamEof = wire::NetStreamEof;     // "net-stream-eof"
using NetPresence = wire::NetPresenceEvent;  // "net-presence-event"
struct Error {                               // "error": the message of ErrorEvent
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Other {  // any other kind ("brain-restarted", "endpoint-injected", ...): untouched
  wire::Envelope envelope;
  bool operator==(const Other&) const = default;
};
}  // namespace brain_event

using BrainEvent =
    std::variant<brain_event::Output, brain_event::Spawned, brain_event::Exit,
                 brain_event::Subscribed, brain_event::Size, brain_event::Displaced,
                 brain_event::ViewerEvicted, brain_event::Applied, brain_event::NetStatus,
                 brain_event::NetDialed, brain_event::NetStreamOpened, brain_event::NetSent,
                 brain_event::NetStreams, brain_event::Sessions, brain_event::PairJoined,
                 brain_event::NetStreamData, brain_event::NetStreamEof, brain_event::NetPresence,
                 brain_event::Error, brain_event::Other>;

// How long a read may wait for the broker's next frame, and what the wait was for: past `at` the
// read fails with timed out, "timed out after {waited} s waiting for {what}".
struct ReadDeadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds waited{0};  // the bound that set `at`, as the text reports it
  std::string_view what;
};

class BrainClient {
 public:
  // Sends the hello (role "brain") on a connection made elsewhere; nothing is read back. On a
  // write error the connection is closed and the error returned. `n` is kept and never read.
  [[nodiscard]] static base::IoResult<BrainClient> over(wire::IpcStream stream, std::uint64_t n);

  BrainClient(BrainClient&&) noexcept = default;
  BrainClient& operator=(BrainClient&&) noexcept = default;

  // ---- requests that wait for their reply ------------------------------------------------------
  // Each sends its command, then reads events until the reply arrives: every other event is
  // discarded for good (its seq counter advances), and a broker "error" ends the wait with an
  // error of kind other carrying its message, whichever command it answered.

  [[nodiscard]] base::IoResult<wire::NetStatusReply> request_net_status();
  [[nodiscard]] base::IoResult<std::vector<wire::NetStreamInfo>> request_net_streams();
  // The first "net-dialed", whatever op_id it carries.
  [[nodiscard]] base::IoResult<wire::NetDialed> request_net_dial(
      base::Json addr, std::optional<std::uint64_t> op_id);
  // The first "net-stream-opened", whatever op_id it carries.
  [[nodiscard]] base::IoResult<wire::NetStreamOpened> request_net_stream_open(
      std::uint64_t conn_id, std::optional<std::uint64_t> op_id);
  // With an op_id: waits for the "net-sent" with that op_id. Without one: returns none right after
  // the send and reads nothing, so a broker "error" answering it meets the next reader.
  [[nodiscard]] base::IoResult<std::optional<wire::NetSent>> request_net_stream_send(
      std::uint64_t stream_id, std::span<const std::uint8_t> data,
      std::optional<std::uint64_t> op_id, bool finish);
  [[nodiscard]] base::IoResult<std::optional<wire::NetSent>> request_net_stream_send(
      std::uint64_t stream_id, std::string_view data, std::optional<std::uint64_t> op_id,
      bool finish);
  // Sets the stream's expected seq to `from_seq` (so a replay from an earlier seq is accepted
  // again), then sends the subscription; no reply is awaited.
  [[nodiscard]] base::IoResult<void> request_net_stream_subscribe(std::uint64_t stream_id,
                                                                  std::uint64_t from_seq);
  // The same for a replay that may begin past `from_seq`, as one does when the net host no longer
  // keeps the chunks before it: the stream's first event at or past `from_seq` is accepted, and
  // its seq says where the replay began. Every later event must follow it without a gap.
  [[nodiscard]] base::IoResult<void> request_net_stream_replay(std::uint64_t stream_id,
                                                               std::uint64_t from_seq);

  // Writes one command frame.
  [[nodiscard]] base::IoResult<void> send_request(std::string_view kind, base::Json payload);

  // ---- events ----------------------------------------------------------------------------------

  // Reads frames until one yields an event. Seq rules: "net-stream-data" per stream (a stream
  // without a counter takes the event's seq as its baseline), "net-presence-event" (the first one
  // is the baseline), "output" per session (each session's starts at 0, no baseline). A seq below
  // the expected one is a duplicate and dropped unread; above it is a gap, "stream {} gap: got seq
  // {} want {}" (or "presence gap: ...", "output gap: ..."), which consumes the frame and leaves
  // the counter. The data of an accepted event is decoded after its counter advanced, so an event
  // with bad base64 is consumed and its resend with the same seq is a duplicate. An accepted seq of
  // 2^64 - 1, which no seq could follow, is refused as invalid data "... seq overflow at {}".
  [[nodiscard]] base::IoResult<BrainEvent> next_event();
  // The same into `event`, reusing the memory of the data it held: a transfer reads thousands of
  // stream events and allocates for none of them.
  [[nodiscard]] base::IoResult<void> next_event_into(BrainEvent& event);
  // The same, waiting for each next frame only until the deadline. Only the wait between frames is
  // bounded: a frame is never left half read, so the client stays usable after a time-out.
  [[nodiscard]] base::IoResult<void> next_event_into(BrainEvent& event,
                                                     const ReadDeadline& deadline);

 private:
  BrainClient(wire::IpcReadHalf reader, wire::IpcWriteHalf writer, std::uint64_t n)
      : reader_(std::move(reader)), writer_(std::move(writer)), n_(n) {}

  // One frame: true with `event` set when it yields an event, false when it was dropped.
  [[nodiscard]] base::IoResult<bool> read_one(BrainEvent& event);
  [[nodiscard]] base::IoResult<void> read_frame_text();
  [[nodiscard]] base::IoResult<bool> accept_stream_data(BrainEvent& event, std::uint64_t stream_id,
                                                        std::uint64_t seq,
                                                        std::string_view data_b64);
  // The same for data already decoded into `data_in_`.
  [[nodiscard]] base::IoResult<bool> accept_decoded_stream_data(BrainEvent& event,
                                                                std::uint64_t stream_id,
                                                                std::uint64_t seq);
  [[nodiscard]] base::IoResult<bool> advance_stream(std::uint64_t stream_id, std::uint64_t seq);
  [[nodiscard]] base::IoResult<bool> decode_envelope(BrainEvent& event, wire::Envelope envelope);
  [[nodiscard]] base::IoResult<void> write_frame_text(const std::string& frame);

  // Reads events until `T` arrives and `match` takes it.
  template <class T, class Match>
  [[nodiscard]] base::IoResult<T> await_reply(Match match);

  wire::IpcReadHalf reader_;
  wire::IpcWriteHalf writer_;
  std::uint64_t n_ = 0;
  // The seq each stream's next event must have; until the first event of a replay has come, a
  // later one is accepted in its place.
  struct StreamSeq {
    std::uint64_t want = 0;
    bool may_start_later = false;
  };
  std::unordered_map<std::uint64_t, StreamSeq> stream_next_seq_;
  std::optional<std::uint64_t> presence_next_seq_;
  // Every session numbers its output from 0: one counter for all would take a second session's
  // first chunk for a duplicate or a gap.
  std::unordered_map<std::uint64_t, std::uint64_t> output_next_seq_;

  std::string frame_in_;               // the text of the frame being read
  std::vector<std::uint8_t> data_in_;  // its data, decoded in place
  std::string frame_out_;              // the frame being written
  BrainEvent scratch_;                 // the event a waiting request reads into
};

// connect_ipc to `socket_name` (its error returned unchanged), then BrainClient::over.
[[nodiscard]] base::IoResult<BrainClient> brain_connect(std::string_view socket_name,
                                                        std::uint64_t n);

}  // namespace yav::xfer
