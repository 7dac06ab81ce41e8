/*
 * Speaks the broker's framed protocol over one local socket: commands go out through the write
 * half, while replies and unasked events come back mixed on the read half. Reading goes through
 * read_one, which takes a frame's text into a reused buffer, then either decodes stream data in
 * place or parses an envelope and picks the event type by its kind. Kinds that carry a seq are
 * checked against a counter before the event is set, and a dropped duplicate makes the callers
 * loop for the next frame. A request that waits for its reply runs the same loop with a filter, on
 * a scratch event. Data buffers pass back and forth between the client and the caller's event, so
 * a long transfer settles on memory it already has.
 */
#include "xfer/brain.hpp"

#include <array>
#include <limits>
#include <string>

#include "base/base64.hpp"
#include "base/json_codec.hpp"
#include "wire/codec.hpp"
#include "wire/kinds.hpp"
#include "wire/stream_frame.hpp"

namespace yav::xfer {

using base::IoErrorKind;

namespace {

// The span views the text's own memory, so the text must outlive it.
std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::unexpected<base::IoError> invalid_data(std::string text) {
  return base::io_fail(IoErrorKind::invalid_data, std::move(text));
}

// The expected seq of one counter against an event's seq: a duplicate is dropped, a gap refused
// with `what` ("stream 3", "presence", "output") in its text, and an accepted seq moves the
// counter past it.
base::IoResult<bool> advance(std::uint64_t& want, std::uint64_t seq, std::string_view what) {
  // With want at 5, seq 4 returns false, seq 5 returns true and leaves want at 6, and seq 7 is an
  // error. In the first and last case want stays 5.
  if (seq < want) return false;
  if (seq > want) {
    return invalid_data(std::string(what) + " gap: got seq " + std::to_string(seq) + " want " +
                        std::to_string(want));
  }
  // Adding one to this seq would wrap want to 0, and every later event above 0 would look like a
  // gap. The test stands before the assignment so that a refusal leaves the counter as it was.
  if (seq == std::numeric_limits<std::uint64_t>::max()) {
    return invalid_data(std::string(what) + " seq overflow at " + std::to_string(seq));
  }
  want = seq + 1;
  return true;
}

// The data buffer an event held, so the next event can decode into its memory; its bytes are
// stale, and decode_b64_replace overwrites them without zeroing them first.
std::vector<std::uint8_t> take_buffer(BrainEvent& event) {
  // An event of another type gives an empty buffer. One that did hold data keeps its type and ids
  // but has lost its bytes, so the caller has to assign a new event before anyone reads it.
  std::vector<std::uint8_t> buffer;
  if (auto* data = std::get_if<brain_event::NetStreamData>(&event)) {
    buffer = std::move(data->data);
  } else if (auto* output = std::get_if<brain_event::Output>(&event)) {
    buffer = std::move(output->data);
  }
  return buffer;
}

base::IoResult<void> decode_data(std::string_view data_b64, std::vector<std::uint8_t>& out) {
  // The decoder's error is rewrapped so that bad base64 reaches the caller as invalid data, like
  // the other payload faults.
  if (auto decoded = base::decode_b64_replace(data_b64, out); !decoded) {
    return invalid_data(decoded.error().message());
  }
  return {};
}

template <class R>
base::IoResult<R> decode_record(const base::Json& payload) {
  auto record = base::decode_payload<R>(payload);
  if (!record) return invalid_data(std::move(record.error().message));
  return std::move(*record);
}

// Sets `event` to the payload read as record R.
template <class R>
base::IoResult<bool> set_record(BrainEvent& event, const base::Json& payload) {
  // The event is assigned only once the whole record has decoded, so a payload that does not fit
  // leaves the caller's event as it was. R picks the variant's alternative by its type.
  auto record = decode_record<R>(payload);
  if (!record) return std::unexpected(std::move(record.error()));
  event = std::move(*record);
  return true;
}

}  // namespace

base::IoResult<BrainClient> BrainClient::over(wire::IpcStream stream, std::uint64_t n) {
  // Splitting uses up the stream. From here the two halves own the connection, and an early return
  // destroys them.
  auto halves = std::move(stream).split();
  if (!halves) return std::unexpected(std::move(halves.error()));
  auto& [reader, writer] = *halves;
  // The hello is written before a client object exists, so no command can go out ahead of it.
  if (auto sent = send_hello(writer, wire::Role::brain); !sent)
    return std::unexpected(sent.error());
  return BrainClient(std::move(reader), std::move(writer), n);
}

base::IoResult<BrainClient> brain_connect(std::string_view socket_name, std::uint64_t n) {
  auto stream = wire::connect_ipc(socket_name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return BrainClient::over(std::move(*stream), n);
}

// ---- writing
// -------------------------------------------------------------------------------------

base::IoResult<void> BrainClient::write_frame_text(const std::string& frame) {
  // The bytes are written as they stand, with no header added, so the frame must already be
  // complete.
  return writer_.write_all(as_bytes(frame));
}

base::IoResult<void> BrainClient::send_request(std::string_view kind, base::Json payload) {
  return write_frame(writer_, wire::new_envelope(kind, std::move(payload)));
}

template <class T, class Match>
base::IoResult<T> BrainClient::await_reply(Match match) {
  for (;;) {
    // Any read error ends the wait, even a gap in a stream that has nothing to do with the
    // request. The reply may still arrive after that, and a later read then meets it.
    if (auto got = next_event_into(scratch_); !got) return std::unexpected(std::move(got.error()));
    // Tested before the match, because a refused command may never get the reply being waited for.
    if (auto* error = std::get_if<brain_event::Error>(&scratch_)) {
      return base::io_fail(IoErrorKind::other, std::move(error->message));
    }
    if (auto* reply = std::get_if<T>(&scratch_); reply != nullptr && match(*reply)) {
      // This leaves scratch_ with moved-from contents, which is harmless because the next wait
      // overwrites it before anything is returned from it.
      return std::move(*reply);
    }
  }
}

base::IoResult<wire::NetStatusReply> BrainClient::request_net_status() {
  if (auto sent = send_request(wire::kind::net_status, base::Json()); !sent) {
    return std::unexpected(sent.error());
  }
  // The request carries no id to match on, so the first status reply to arrive is taken.
  return await_reply<wire::NetStatusReply>([](const wire::NetStatusReply&) { return true; });
}

base::IoResult<std::vector<wire::NetStreamInfo>> BrainClient::request_net_streams() {
  if (auto sent = send_request(wire::kind::net_streams, base::Json()); !sent) {
    return std::unexpected(sent.error());
  }
  // Waits for the event type and not the wire record, since decode_envelope stores the list under
  // brain_event::NetStreams and only the variant's own alternatives can be looked up.
  auto reply = await_reply<brain_event::NetStreams>([](const auto&) { return true; });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->streams);
}

base::IoResult<wire::NetDialed> BrainClient::request_net_dial(base::Json addr,
                                                              std::optional<std::uint64_t> op_id) {
  if (auto sent = send_request(wire::kind::net_dial,
                               base::to_json(wire::NetDialReq{std::move(addr), op_id}));
      !sent) {
    return std::unexpected(sent.error());
  }
  return await_reply<wire::NetDialed>([](const wire::NetDialed&) { return true; });
}

base::IoResult<wire::NetStreamOpened> BrainClient::request_net_stream_open(
    std::uint64_t conn_id, std::optional<std::uint64_t> op_id) {
  if (auto sent = send_request(wire::kind::net_stream_open,
                               base::to_json(wire::NetStreamOpenReq{conn_id, op_id}));
      !sent) {
    return std::unexpected(sent.error());
  }
  return await_reply<wire::NetStreamOpened>([](const wire::NetStreamOpened&) { return true; });
}

base::IoResult<std::optional<wire::NetSent>> BrainClient::request_net_stream_send(
    std::uint64_t stream_id, std::span<const std::uint8_t> data, std::optional<std::uint64_t> op_id,
    bool finish) {
  // The frame is built whole in frame_out_, whose memory is reused from send to send. If encoding
  // fails, nothing has been written to the socket.
  if (auto encoded = wire::encode_stream_send_frame(frame_out_, stream_id, data, op_id, finish);
      !encoded) {
    return std::unexpected(std::move(encoded.error()));
  }
  if (auto sent = write_frame_text(frame_out_); !sent) return std::unexpected(sent.error());
  if (!op_id) return std::optional<wire::NetSent>();
  // Replies to other sends are passed over: a wait for op_id 8 discards a "net-sent" for 7 and
  // reads on.
  auto reply =
      await_reply<wire::NetSent>([&](const wire::NetSent& s) { return s.op_id == *op_id; });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::optional<wire::NetSent>(std::move(*reply));
}

base::IoResult<std::optional<wire::NetSent>> BrainClient::request_net_stream_send(
    std::uint64_t stream_id, std::string_view data, std::optional<std::uint64_t> op_id,
    bool finish) {
  return request_net_stream_send(
      stream_id, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), op_id,
      finish);
}

base::IoResult<void> BrainClient::request_net_stream_subscribe(std::uint64_t stream_id,
                                                               std::uint64_t from_seq) {
  // Set before the command goes out and replacing any earlier counter. With the counter at 40 and
  // a subscription from 10, events 10 to 39 would otherwise be dropped as duplicates. The new
  // value stays even if the send fails.
  stream_next_seq_.insert_or_assign(stream_id, StreamSeq{from_seq, false});
  return send_request(wire::kind::net_stream_subscribe,
                      base::to_json(wire::NetStreamSubscribeReq{stream_id, from_seq}));
}

base::IoResult<void> BrainClient::request_net_stream_replay(std::uint64_t stream_id,
                                                            std::uint64_t from_seq) {
  // The flag lets the first event lie past `from_seq`: asked from 10, a first event of 25 is
  // accepted and 26 is expected next.
  stream_next_seq_.insert_or_assign(stream_id, StreamSeq{from_seq, true});
  return send_request(wire::kind::net_stream_subscribe,
                      base::to_json(wire::NetStreamSubscribeReq{stream_id, from_seq}));
}

// ---- reading
// -------------------------------------------------------------------------------------

base::IoResult<BrainEvent> BrainClient::next_event() {
  // A fresh event has no buffer to hand back to the decoder, so a loop over many data frames is
  // better served by next_event_into with one event kept across calls.
  BrainEvent event;
  if (auto got = next_event_into(event); !got) return std::unexpected(std::move(got.error()));
  return event;
}

base::IoResult<void> BrainClient::next_event_into(BrainEvent& event) {
  for (;;) {
    auto got = read_one(event);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) return {};
  }
}

base::IoResult<void> BrainClient::next_event_into(BrainEvent& event, const ReadDeadline& deadline) {
  for (;;) {
    // The deadline is a fixed point in time, so a run of dropped duplicates does not push it back.
    auto ready = reader_.wait_ready_until(deadline.at);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::unexpected(base::timed_out_waiting(deadline.waited, deadline.what));
    // Once a frame has begun to arrive it is read to its end without regard to the deadline.
    // Stopping midway would make the next read take text for a header.
    auto got = read_one(event);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) return {};
  }
}

base::IoResult<void> BrainClient::read_frame_text() {
  // The fixed-size header tells how much text follows. Both reads are exact, so a stream that ends
  // inside either one is an error and never a short frame.
  std::array<std::byte, wire::kFrameHeaderLen> header;
  if (auto got = reader_.read_exact(header); !got) return got;
  auto len = wire::frame_text_len(header);
  if (!len) return std::unexpected(std::move(len.error()));
  // Every byte is overwritten by the read below; zeroing them first would be wasted work. The
  // length is the captured one: libstdc++ 12 hands the operation the grown capacity instead.
  frame_in_.resize_and_overwrite(*len, [n = *len](char*, std::size_t) { return n; });
  return reader_.read_exact(std::as_writable_bytes(std::span(frame_in_.data(), frame_in_.size())));
}

base::IoResult<bool> BrainClient::read_one(BrainEvent& event) {
  if (auto got = read_frame_text(); !got) return std::unexpected(std::move(got.error()));
  // The net host's own frames are read in place; one whose data does not decode as it stands
  // goes the general way, which checks its seq before it finds the data bad.
  if (const auto data = wire::parse_stream_data_text(frame_in_)) {
    // Decoding comes before the seq check here, so a duplicate's bytes land in data_in_ and the
    // next such frame overwrites them. The caller's event is not touched until the seq is
    // accepted.
    if (base::decode_b64_replace(data->data_b64, data_in_)) {
      return accept_decoded_stream_data(event, data->stream_id, data->seq);
    }
  }
  auto envelope = wire::parse_envelope(frame_in_);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return decode_envelope(event, std::move(*envelope));
}

base::IoResult<bool> BrainClient::advance_stream(std::uint64_t stream_id, std::uint64_t seq) {
  // A stream seen for the first time takes this event as its baseline.
  auto& next = stream_next_seq_.try_emplace(stream_id, StreamSeq{seq, false}).first->second;
  if (seq == next.want && seq != std::numeric_limits<std::uint64_t>::max()) {
    ++next.want;  // the usual case, without building the text a refusal would name
    next.may_start_later = false;
    return true;
  }
  // Moving want up to the event's seq makes advance see an exact match instead of a gap. A seq
  // below want is still dropped as a duplicate.
  if (next.may_start_later && seq > next.want) next.want = seq;
  auto accepted = advance(next.want, seq, "stream " + std::to_string(stream_id));
  // Only an accepted event ends the allowance. A late duplicate from before the replay leaves it
  // in place, so the replay may still start further on.
  if (accepted && *accepted) next.may_start_later = false;
  return accepted;
}

base::IoResult<bool> BrainClient::accept_decoded_stream_data(BrainEvent& event,
                                                             std::uint64_t stream_id,
                                                             std::uint64_t seq) {
  auto accepted = advance_stream(stream_id, seq);
  if (!accepted || !*accepted) return accepted;
  // The old buffer must be taken before the assignment below, which would otherwise free it.
  auto buffer = take_buffer(event);
  event = brain_event::NetStreamData{stream_id, seq, std::move(data_in_)};
  data_in_ = std::move(buffer);  // the next frame decodes into the memory the event gave up
  return true;
}

base::IoResult<bool> BrainClient::accept_stream_data(BrainEvent& event, std::uint64_t stream_id,
                                                     std::uint64_t seq, std::string_view data_b64) {
  auto accepted = advance_stream(stream_id, seq);
  if (!accepted || !*accepted) return accepted;
  auto buffer = take_buffer(event);
  // By now the counter has moved and the event has given up its buffer, so after this error the
  // event's former data is gone.
  if (auto decoded = decode_data(data_b64, buffer); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  event = brain_event::NetStreamData{stream_id, seq, std::move(buffer)};
  return true;
}

base::IoResult<bool> BrainClient::decode_envelope(BrainEvent& event, wire::Envelope envelope) {
  // Both names refer into `envelope`, so it has to stay intact until the last branch, which moves
  // it away.
  const std::string_view kind = envelope.kind;
  const base::Json& payload = envelope.payload;
  if (kind == wire::kind::output) {
    auto record = decode_record<wire::OutputEvent>(payload);
    if (!record) return std::unexpected(std::move(record.error()));
    // The lookup creates a missing session's counter at 0, so a session whose first output seen
    // here has seq 3 is refused as a gap.
    auto accepted = advance(output_next_seq_[record->session_id], record->seq, "output");
    if (!accepted || !*accepted) return accepted;
    auto buffer = take_buffer(event);
    if (auto decoded = decode_data(record->data_b64, buffer); !decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    event = brain_event::Output{record->session_id, record->seq, std::move(buffer)};
    return true;
  }
  if (kind == wire::kind::spawned) return set_record<brain_event::Spawned>(event, payload);
  if (kind == wire::kind::exit) return set_record<brain_event::Exit>(event, payload);
  if (kind == wire::kind::subscribed) return set_record<brain_event::Subscribed>(event, payload);
  if (kind == wire::kind::size) return set_record<brain_event::Size>(event, payload);
  if (kind == wire::kind::displaced) return set_record<brain_event::Displaced>(event, payload);
  if (kind == wire::kind::viewer_evicted)
    return set_record<brain_event::ViewerEvicted>(event, payload);
  if (kind == wire::kind::applied) return set_record<brain_event::Applied>(event, payload);
  if (kind == wire::kind::net_status_reply)
    return set_record<brain_event::NetStatus>(event, payload);
  if (kind == wire::kind::net_dialed) return set_record<brain_event::NetDialed>(event, payload);
  if (kind == wire::kind::net_stream_opened)
    return set_record<brain_event::NetStreamOpened>(event, payload);
  if (kind == wire::kind::net_sent) return set_record<brain_event::NetSent>(event, payload);
  if (kind == wire::kind::net_streams_reply) {
    auto record = decode_record<wire::NetStreamsReply>(payload);
    if (!record) return std::unexpected(std::move(record.error()));
    event = brain_event::NetStreams{std::move(record->streams)};
    return true;
  }
  if (kind == wire::kind::sessions_reply) {
    auto record = decode_record<wire::SessionsReply>(payload);
    if (!record) return std::unexpected(std::move(record.error()));
    event = brain_event::Sessions{std::move(record->sessions)};
    return true;
  }
  if (kind == wire::kind::pair_joined) return set_record<brain_event::PairJoined>(event, payload);
  if (kind == wire::kind::net_stream_data) {
    // A frame in another layout than the net host's own, read the general way.
    auto record = decode_record<wire::NetStreamData>(payload);
    if (!record) return std::unexpected(std::move(record.error()));
    return accept_stream_data(event, record->stream_id, record->seq, record->data_b64);
  }
  if (kind == wire::kind::net_stream_eof)
    return set_record<brain_event::NetStreamEof>(event, payload);
  if (kind == wire::kind::net_presence_event) {
    auto record = decode_record<wire::NetPresenceEvent>(payload);
    if (!record) return std::unexpected(std::move(record.error()));
    // One counter serves all presence events. The first sets it to its own seq and so passes the
    // check: a first seq of 8 is accepted and 9 is expected next.
    auto& want = presence_next_seq_ ? *presence_next_seq_ : presence_next_seq_.emplace(record->seq);
    auto accepted = advance(want, record->seq, "presence");
    if (!accepted || !*accepted) return accepted;
    event = std::move(*record);
    return true;
  }
  // Here a broker error is an ordinary event and a successful read. Only await_reply turns it into
  // a failure.
  if (kind == wire::kind::error) {
    auto record = decode_record<wire::ErrorEvent>(payload);
    if (!record) return std::unexpected(std::move(record.error()));
    event = brain_event::Error{std::move(record->message)};
    return true;
  }
  // A kind without a branch above is handed on whole instead of refused, with no seq check, so the
  // caller can read its payload itself.
  event = brain_event::Other{std::move(envelope)};
  return true;
}

}  // namespace yav::xfer
