/*
 * Describes message payloads twice: as plain structs that hold the values, and as `json_schema`
 * overloads that tie each member to a JSON key and state how its presence is treated.
 * `SubscribedReply` has a hand-written codec in place of a schema. The builders declared near the
 * end join a record with its kind, and the table in kinds.hpp names the record that goes with each
 * kind. A changed field therefore touches the struct, its schema and, where there is one, the
 * builder that fills the struct by position.
 */
#pragma once

// Every record a brain and its broker exchange inside envelopes, with their JSON schemas, and the
// builders that wrap the records the broker and the net host send most.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "wire/frame.hpp"

namespace yav::wire {

// ---- session commands --------------------------------------------------------------------------

enum class AttachIntent { viewer, control, take };

// Nothing derives the wire word from the C++ name, so a new intent needs its pair here as well as
// its enumerator.
constexpr auto json_enum_schema(std::type_identity<AttachIntent>) {
  return base::enum_schema<AttachIntent>({{AttachIntent::viewer, "viewer"},
                                          {AttachIntent::control, "control"},
                                          {AttachIntent::take, "take"}});
}

// The schema requires `program`, `rows` and `cols`. The zeros below are only what a record built
// in code starts with, not values a sender may leave out.
struct SpawnReq {
  std::string program;
  // One string per argument, so an argument that contains spaces needs no quoting in the message.
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;
  // Optional rather than an empty string, so that "none given" and "" stay two different values.
  std::optional<std::string> cwd;
  // A map holds each name once and iterates in sorted order, so the order in which the sender
  // listed the variables is not kept.
  std::map<std::string, std::string> env;
  std::optional<std::string> translation_binary;
};

// Has the same shape as `UnsubscribeReq`, yet is a type of its own: the schema is chosen by type,
// and the two commands must not be interchangeable.
struct KillReq {
  std::uint64_t session_id = 0;
};

// Has the fields of `SizeEvent` but travels the other way: this is the brain's request, that one
// the broker's event.
struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  // `control` is the initial value although `viewer` comes first in the enum, so a default-built
  // request is not the one with enumerator value 0.
  AttachIntent intent = AttachIntent::control;
  std::optional<std::string> by;
};

struct UnsubscribeReq {
  std::uint64_t session_id = 0;
};

struct InputReq {
  std::uint64_t session_id = 0;
  std::string data_b64;
  // Absent means that the sender gave no operation id. Using 0 for that would not do, as 0 is
  // itself a possible id. `AppliedEvent` holds a plain `op_id`, so an id must be at hand before
  // that event can be built.
  std::optional<std::uint64_t> op_id;
  // Starts out true, while the other flags in these records start out false. Code that fills a
  // request and wants no acknowledgement has to clear it.
  bool ack = true;
};

// Names its target by endpoint, where `InputReq` uses a session id. `EndpointInjected` carries the
// endpoint as well, so the two can be matched by that text.
struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
};

// ---- session replies and events ----------------------------------------------------------------

struct Spawned {
  std::uint64_t session_id = 0;
  // An absent pid is kept apart from a pid of 0.
  std::optional<std::uint32_t> pid;
};

struct ExitEvent {
  std::uint64_t session_id = 0;
  // Signed, so negative codes fit. Test for presence before reading it: an absent code is not an
  // exit code of 0.
  std::optional<std::int32_t> code;
};

// `output_envelope` fills this by position, and the first two members share a type. Reordering
// them would compile and send the sequence number as the session id.
struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  // Base64 text, made from the raw bytes by `output_envelope`. The schema treats it as an ordinary
  // string.
  std::string data_b64;
};

struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
};

struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;
};

struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
};

// How a subscription came out. `by` belongs to busy_controlled only: the current controller's
// label, or "viewer cap reached".
struct SubscribeOutcome {
  // Hides the `Role` of frame.hpp (broker or brain) inside this struct; the two are unrelated. The
  // order is fixed by `kOutcomeNames` in msg.cpp and by the numeric form the decoder accepts, so
  // inserting a role in the middle would change what index 2 means to a peer.
  enum class Role { controller, viewer, busy_controlled, took_control };
  Role role = Role::controller;
  // Text set here under another role is not encoded. Such a reply comes back from a round trip
  // with an empty `by` and no longer equals the one sent.
  std::string by;

  bool operator==(const SubscribeOutcome&) const = default;
};

// The outcome's fields stand flattened beside `session_id`; only the object form decodes.
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;

  bool operator==(const SubscribedReply&) const = default;
};

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  // Absent is distinct from a controller whose label is empty.
  std::optional<std::string> controller_by;
};

// The list sits under a key, so the payload is a JSON object and not a bare array.
struct SessionsReply {
  std::vector<SessionInfo> sessions;
};

struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
};

// ---- network commands --------------------------------------------------------------------------

struct NetDialReq {
  // Kept as raw JSON, so decoding this record says nothing about the address's shape. The code
  // that uses it has to check that.
  Json addr;
  std::optional<std::uint64_t> op_id;
};

struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
};

struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  // `NetSent` needs a plain `op_id`, so a send without one has no id for that record to repeat.
  std::optional<std::uint64_t> op_id;
  bool finish = false;
};

struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
};

struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
};

struct PairJoinReq {
  std::string subnet;
  std::string code;
  std::optional<Json> responder_addr;  // null reads as absent
};

// ---- network replies and events ----------------------------------------------------------------

struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  // A default `Json` is null, so a reply built without an address holds null and not an empty
  // object.
  Json addr;
  std::uint64_t conn_count = 0;
};

// `net_dialed_envelope` lists its values in this order. A member added in the middle would shift
// those after it, so the builder has to change with the struct.
struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  Json remote_addr;
};

struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
};

struct NetSent {
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
};

struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;

  // Compares all six fields, so the same stream at a later `next_seq` counts as different.
  bool operator==(const NetStreamInfo&) const = default;
};

struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
};

struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
};

// Both members are 64-bit integers filled by position in `net_stream_eof_envelope`; swapping them
// would go unnoticed by the compiler.
struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
};

struct NetPresenceEvent {
  std::uint64_t seq = 0;
  // Lies inside the payload and is not the envelope's kind, which is "net-presence-event" for both
  // values. As a plain string it can hold other text too, so a reader should expect values besides
  // these two.
  std::string kind;  // "connected" or "disconnected"
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;

  // Takes in `seq`, so two events about the same connection that differ only in sequence number
  // are unequal.
  bool operator==(const NetPresenceEvent&) const = default;
};

struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> class_;  // "class" on the wire
  // Zero seconds and no value given are different answers, so test for presence first.
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;
};

// ---- schemas -----------------------------------------------------------------------------------

#define YAV_FIELD(R, name, presence) base::field(#name, &R::name, base::Presence::presence)

// The `std::type_identity` argument is unnamed and only selects the overload for a record type.
// `YAV_FIELD` turns the member's name into the JSON key, so renaming a member also renames its key
// on the wire. The quoted record name matches the one in the kinds.hpp table and has to be kept
// equal by hand.
constexpr auto json_schema(std::type_identity<SpawnReq>) {
  return base::record_schema<SpawnReq>(
      "SpawnReq", YAV_FIELD(SpawnReq, program, required), YAV_FIELD(SpawnReq, args, defaulted),
      YAV_FIELD(SpawnReq, rows, required), YAV_FIELD(SpawnReq, cols, required),
      YAV_FIELD(SpawnReq, endpoint, defaulted), YAV_FIELD(SpawnReq, cwd, optional),
      YAV_FIELD(SpawnReq, env, defaulted), YAV_FIELD(SpawnReq, translation_binary, optional));
}
constexpr auto json_schema(std::type_identity<KillReq>) {
  return base::record_schema<KillReq>("KillReq", YAV_FIELD(KillReq, session_id, required));
}
constexpr auto json_schema(std::type_identity<ResizeReq>) {
  return base::record_schema<ResizeReq>("ResizeReq", YAV_FIELD(ResizeReq, session_id, required),
                                        YAV_FIELD(ResizeReq, rows, required),
                                        YAV_FIELD(ResizeReq, cols, required));
}
// `from_seq` is required, so a subscriber has to state its starting point even when that is 0;
// `intent` and `by` are not marked so.
constexpr auto json_schema(std::type_identity<SubscribeReq>) {
  return base::record_schema<SubscribeReq>(
      "SubscribeReq", YAV_FIELD(SubscribeReq, session_id, required),
      YAV_FIELD(SubscribeReq, from_seq, required), YAV_FIELD(SubscribeReq, intent, defaulted),
      YAV_FIELD(SubscribeReq, by, optional));
}
constexpr auto json_schema(std::type_identity<UnsubscribeReq>) {
  return base::record_schema<UnsubscribeReq>("UnsubscribeReq",
                                             YAV_FIELD(UnsubscribeReq, session_id, required));
}
// `op_id` is marked `optional` here but `omitted_when_absent` in the network records. Presence is
// chosen field by field, so a line copied from another schema may bring the wrong marking along.
constexpr auto json_schema(std::type_identity<InputReq>) {
  return base::record_schema<InputReq>("InputReq", YAV_FIELD(InputReq, session_id, required),
                                       YAV_FIELD(InputReq, data_b64, required),
                                       YAV_FIELD(InputReq, op_id, optional),
                                       YAV_FIELD(InputReq, ack, defaulted));
}
constexpr auto json_schema(std::type_identity<EndpointInputReq>) {
  return base::record_schema<EndpointInputReq>("EndpointInputReq",
                                               YAV_FIELD(EndpointInputReq, endpoint, required),
                                               YAV_FIELD(EndpointInputReq, data_b64, required));
}
constexpr auto json_schema(std::type_identity<Spawned>) {
  return base::record_schema<Spawned>("Spawned", YAV_FIELD(Spawned, session_id, required),
                                      YAV_FIELD(Spawned, pid, optional));
}
constexpr auto json_schema(std::type_identity<ExitEvent>) {
  return base::record_schema<ExitEvent>("ExitEvent", YAV_FIELD(ExitEvent, session_id, required),
                                        YAV_FIELD(ExitEvent, code, optional));
}
constexpr auto json_schema(std::type_identity<OutputEvent>) {
  return base::record_schema<OutputEvent>(
      "OutputEvent", YAV_FIELD(OutputEvent, session_id, required),
      YAV_FIELD(OutputEvent, seq, required), YAV_FIELD(OutputEvent, data_b64, required));
}
constexpr auto json_schema(std::type_identity<SizeEvent>) {
  return base::record_schema<SizeEvent>("SizeEvent", YAV_FIELD(SizeEvent, session_id, required),
                                        YAV_FIELD(SizeEvent, rows, required),
                                        YAV_FIELD(SizeEvent, cols, required));
}
// `op_id` is required and `applied_now` is not, the same split as in `NetSent`.
constexpr auto json_schema(std::type_identity<AppliedEvent>) {
  return base::record_schema<AppliedEvent>(
      "AppliedEvent", YAV_FIELD(AppliedEvent, session_id, required),
      YAV_FIELD(AppliedEvent, op_id, required), YAV_FIELD(AppliedEvent, applied_now, defaulted));
}
constexpr auto json_schema(std::type_identity<DisplacedEvent>) {
  return base::record_schema<DisplacedEvent>("DisplacedEvent",
                                             YAV_FIELD(DisplacedEvent, session_id, required),
                                             YAV_FIELD(DisplacedEvent, by, required));
}
constexpr auto json_schema(std::type_identity<ViewerEvictedEvent>) {
  return base::record_schema<ViewerEvictedEvent>(
      "ViewerEvictedEvent", YAV_FIELD(ViewerEvictedEvent, session_id, required));
}
constexpr auto json_schema(std::type_identity<SessionInfo>) {
  return base::record_schema<SessionInfo>(
      "SessionInfo", YAV_FIELD(SessionInfo, session_id, required),
      YAV_FIELD(SessionInfo, endpoint, defaulted), YAV_FIELD(SessionInfo, resume_seq, defaulted),
      YAV_FIELD(SessionInfo, controller_by, optional));
}
constexpr auto json_schema(std::type_identity<SessionsReply>) {
  return base::record_schema<SessionsReply>("SessionsReply",
                                            YAV_FIELD(SessionsReply, sessions, defaulted));
}
// `delivered` is required, unlike the `applied_now` flags, so a reply cannot leave the result
// unsaid.
constexpr auto json_schema(std::type_identity<EndpointInjected>) {
  return base::record_schema<EndpointInjected>("EndpointInjected",
                                               YAV_FIELD(EndpointInjected, endpoint, required),
                                               YAV_FIELD(EndpointInjected, delivered, required));
}
constexpr auto json_schema(std::type_identity<NetDialReq>) {
  return base::record_schema<NetDialReq>("NetDialReq", YAV_FIELD(NetDialReq, addr, required),
                                         YAV_FIELD(NetDialReq, op_id, omitted_when_absent));
}
constexpr auto json_schema(std::type_identity<NetStreamOpenReq>) {
  return base::record_schema<NetStreamOpenReq>(
      "NetStreamOpenReq", YAV_FIELD(NetStreamOpenReq, conn_id, required),
      YAV_FIELD(NetStreamOpenReq, op_id, omitted_when_absent));
}
constexpr auto json_schema(std::type_identity<NetStreamSendReq>) {
  return base::record_schema<NetStreamSendReq>(
      "NetStreamSendReq", YAV_FIELD(NetStreamSendReq, stream_id, required),
      YAV_FIELD(NetStreamSendReq, data_b64, required),
      YAV_FIELD(NetStreamSendReq, op_id, omitted_when_absent),
      YAV_FIELD(NetStreamSendReq, finish, defaulted));
}
constexpr auto json_schema(std::type_identity<NetStreamSubscribeReq>) {
  return base::record_schema<NetStreamSubscribeReq>(
      "NetStreamSubscribeReq", YAV_FIELD(NetStreamSubscribeReq, stream_id, required),
      YAV_FIELD(NetStreamSubscribeReq, from_seq, required));
}
constexpr auto json_schema(std::type_identity<NetPresenceSubscribeReq>) {
  return base::record_schema<NetPresenceSubscribeReq>(
      "NetPresenceSubscribeReq", YAV_FIELD(NetPresenceSubscribeReq, from_seq, required));
}
// `responder_addr` is an optional that holds JSON, which gives two ways to say nothing: no value,
// or a JSON null. Reading null as absent leaves readers with one case to test.
constexpr auto json_schema(std::type_identity<PairJoinReq>) {
  return base::record_schema<PairJoinReq>("PairJoinReq", YAV_FIELD(PairJoinReq, subnet, required),
                                          YAV_FIELD(PairJoinReq, code, required),
                                          YAV_FIELD(PairJoinReq, responder_addr, optional));
}
// `enabled` is the one required key, so a reply that carries nothing else still fits this schema.
constexpr auto json_schema(std::type_identity<NetStatusReply>) {
  return base::record_schema<NetStatusReply>(
      "NetStatusReply", YAV_FIELD(NetStatusReply, enabled, required),
      YAV_FIELD(NetStatusReply, node_id_hex, omitted_when_absent),
      YAV_FIELD(NetStatusReply, addr, defaulted), YAV_FIELD(NetStatusReply, conn_count, defaulted));
}
constexpr auto json_schema(std::type_identity<NetDialed>) {
  return base::record_schema<NetDialed>("NetDialed", YAV_FIELD(NetDialed, conn_id, required),
                                        YAV_FIELD(NetDialed, remote_id_hex, required),
                                        YAV_FIELD(NetDialed, op_id, omitted_when_absent),
                                        YAV_FIELD(NetDialed, applied_now, defaulted),
                                        YAV_FIELD(NetDialed, remote_addr, defaulted));
}
constexpr auto json_schema(std::type_identity<NetStreamOpened>) {
  return base::record_schema<NetStreamOpened>(
      "NetStreamOpened", YAV_FIELD(NetStreamOpened, stream_id, required),
      YAV_FIELD(NetStreamOpened, conn_id, required),
      YAV_FIELD(NetStreamOpened, op_id, omitted_when_absent),
      YAV_FIELD(NetStreamOpened, applied_now, defaulted));
}
constexpr auto json_schema(std::type_identity<NetSent>) {
  return base::record_schema<NetSent>("NetSent", YAV_FIELD(NetSent, stream_id, required),
                                      YAV_FIELD(NetSent, op_id, required),
                                      YAV_FIELD(NetSent, applied_now, defaulted));
}
constexpr auto json_schema(std::type_identity<NetStreamInfo>) {
  return base::record_schema<NetStreamInfo>(
      "NetStreamInfo", YAV_FIELD(NetStreamInfo, stream_id, required),
      YAV_FIELD(NetStreamInfo, conn_id, required),
      YAV_FIELD(NetStreamInfo, remote_id_hex, required),
      YAV_FIELD(NetStreamInfo, next_seq, required), YAV_FIELD(NetStreamInfo, finished, defaulted),
      YAV_FIELD(NetStreamInfo, initiated_locally, defaulted));
}
// The elements are described by the `NetStreamInfo` schema above; a change to a stream's keys
// belongs there and not here.
constexpr auto json_schema(std::type_identity<NetStreamsReply>) {
  return base::record_schema<NetStreamsReply>("NetStreamsReply",
                                              YAV_FIELD(NetStreamsReply, streams, defaulted));
}
constexpr auto json_schema(std::type_identity<NetStreamData>) {
  return base::record_schema<NetStreamData>(
      "NetStreamData", YAV_FIELD(NetStreamData, stream_id, required),
      YAV_FIELD(NetStreamData, seq, required), YAV_FIELD(NetStreamData, data_b64, required));
}
constexpr auto json_schema(std::type_identity<NetStreamEof>) {
  return base::record_schema<NetStreamEof>("NetStreamEof",
                                           YAV_FIELD(NetStreamEof, stream_id, required),
                                           YAV_FIELD(NetStreamEof, next_seq, required));
}
// All four keys are required, `kind` among them, but the schema does not limit which text `kind`
// holds.
constexpr auto json_schema(std::type_identity<NetPresenceEvent>) {
  return base::record_schema<NetPresenceEvent>(
      "NetPresenceEvent", YAV_FIELD(NetPresenceEvent, seq, required),
      YAV_FIELD(NetPresenceEvent, kind, required), YAV_FIELD(NetPresenceEvent, conn_id, required),
      YAV_FIELD(NetPresenceEvent, remote_id_hex, required));
}
// `class` is a C++ keyword, so the member is called `class_`. `YAV_FIELD` would send that name
// with its underscore, which is why this key is spelled out with `base::field`.
constexpr auto json_schema(std::type_identity<PairJoinReply>) {
  return base::record_schema<PairJoinReply>(
      "PairJoinReply", YAV_FIELD(PairJoinReply, ok, required),
      base::field("class", &PairJoinReply::class_, base::Presence::omitted_when_absent),
      YAV_FIELD(PairJoinReply, retry_after_secs, omitted_when_absent),
      YAV_FIELD(PairJoinReply, detail, defaulted));
}

#undef YAV_FIELD

// ---- envelope builders -------------------------------------------------------------------------

[[nodiscard]] Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows,
                                     std::uint16_t cols);
// The bytes are encoded before the call returns, so `bytes` may point at a buffer that is reused
// straight afterwards.
[[nodiscard]] Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq,
                                       std::span<const std::uint8_t> bytes);
[[nodiscard]] Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id,
                                        bool applied_now);
[[nodiscard]] Envelope viewer_evicted_envelope(std::uint64_t session_id);
[[nodiscard]] Envelope displaced_envelope(std::uint64_t session_id, std::string_view by);
// Taken by value and moved into the record; a caller done with its outcome can move it in and save
// copying `by`.
[[nodiscard]] Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome);
[[nodiscard]] Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);
// `op_id` may be `std::nullopt`, in which case the schema's `omitted_when_absent` applies to it.
// `remote_addr` is moved into the record.
[[nodiscard]] Envelope net_dialed_envelope(std::uint64_t conn_id, std::string_view remote_id_hex,
                                           std::optional<std::uint64_t> op_id, bool applied_now,
                                           Json remote_addr);
[[nodiscard]] Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);
// Takes the stream id first and the sequence number second, both of one type, so a swapped call
// still compiles.
[[nodiscard]] Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                                std::span<const std::uint8_t> bytes);
[[nodiscard]] Envelope net_presence_envelope(NetPresenceEvent event);

}  // namespace yav::wire

// SubscribedReply cannot be a table of fields: its outcome is flattened into the same object.
template <>
struct yav::base::Codec<yav::wire::SubscribedReply> {
  // A schema cannot supply this name here, so it is given by hand. `decode` puts it into the error
  // for a payload that is not an object.
  static constexpr std::string_view type_name = "SubscribedReply";
  // `context` is needed besides `value` because the check for repeated keys goes through it.
  static DecodeResult<yav::wire::SubscribedReply> decode(const Json& value,
                                                         const DecodeContext& context);
  // Declared in the header so that each file using this record sees the specialization before its
  // first use, as C++ requires; otherwise the general `Codec` could be instantiated for it.
  static Json encode(const yav::wire::SubscribedReply& reply);
};
