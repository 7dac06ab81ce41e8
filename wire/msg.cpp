/*
 * Builds ready-to-send envelopes from plain values, and converts `SubscribedReply` to and from
 * JSON by hand. Each builder fills a record and passes it with its kind to `record_envelope`; byte
 * spans become base64 text on the way. The codec puts the outcome's role and `by` beside
 * `session_id` in one object, and both of its directions rely on `kOutcomeNames` standing in the
 * order of `SubscribeOutcome::Role`.
 */
#include "wire/msg.hpp"

#include <array>

#include "base/base64.hpp"
#include "base/json_codec.hpp"
#include "base/json_error.hpp"

namespace yav::wire {

// The record is filled by position, and `rows` and `cols` share a type, so swapping them still
// compiles. `size_envelope(7, 24, 80)` means session 7 with 24 rows and 80 columns.
Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return record_envelope("size", SizeEvent{session_id, rows, cols});
}

Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq,
                         std::span<const std::uint8_t> bytes) {
  // JSON strings cannot carry arbitrary bytes, hence base64. It turns 3 bytes into 4 characters,
  // so a chunk that has to fit a frame must fit after growing by about a third.
  return record_envelope("output", OutputEvent{session_id, seq, base::encode_b64(bytes)});
}

Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return record_envelope("applied", AppliedEvent{session_id, op_id, applied_now});
}

Envelope viewer_evicted_envelope(std::uint64_t session_id) {
  return record_envelope("viewer_evicted", ViewerEvictedEvent{session_id});
}

Envelope displaced_envelope(std::uint64_t session_id, std::string_view by) {
  return record_envelope("displaced", DisplacedEvent{session_id, std::string(by)});
}

Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome) {
  return record_envelope("subscribed", SubscribedReply{session_id, std::move(outcome)});
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  return record_envelope("endpoint-injected", EndpointInjected{std::string(endpoint), delivered});
}

Envelope net_dialed_envelope(std::uint64_t conn_id, std::string_view remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now,
                             Json remote_addr) {
  return record_envelope("net-dialed", NetDialed{conn_id, std::string(remote_id_hex), op_id,
                                                 applied_now, std::move(remote_addr)});
}

Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  return record_envelope("net-stream-eof", NetStreamEof{stream_id, next_seq});
}

Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::uint8_t> bytes) {
  return record_envelope("net-stream-data", NetStreamData{stream_id, seq, base::encode_b64(bytes)});
}

Envelope net_presence_envelope(NetPresenceEvent event) {
  return record_envelope("net-presence-event", event);
}

}  // namespace yav::wire

namespace yav::base {

namespace {

using wire::SubscribeOutcome;

// The name at index i belongs to the enumerator with value i, since both directions cast between
// the two. A new role goes to the same place in both lists, and the "i < 4" text below has to
// follow.
constexpr std::array<std::string_view, 4> kOutcomeNames = {"controller", "viewer",
                                                           "busy_controlled", "took_control"};

// The result points into `object` and is good only while that lives unchanged. Null means the key
// is absent; a key that holds JSON null still gives a pointer.
const Json* member(const Json::object_t& object, std::string_view key) {
  for (const auto& [k, v] : object) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Takes a role by name or by index: "busy_controlled" and 2 give the same role, and 4 is out of
// range.
DecodeResult<SubscribeOutcome::Role> decode_outcome_role(const Json& value) {
  if (const auto* text = value.get_ptr<const Json::string_t*>()) {
    for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) {
      if (*text == kOutcomeNames[i]) return static_cast<SubscribeOutcome::Role>(i);
    }
    return unknown_variant(*text, kOutcomeNames);
  }
  // Matches only numbers stored as unsigned, so -1 and 2.0 fall through to the type error.
  if (const auto* index = value.get_ptr<const Json::number_unsigned_t*>()) {
    if (*index < kOutcomeNames.size()) return static_cast<SubscribeOutcome::Role>(*index);
    return invalid_integer(static_cast<std::uint64_t>(*index), "variant index 0 <= i < 4");
  }
  return invalid_type(value, "variant identifier");
}

}  // namespace

DecodeResult<wire::SubscribedReply> Codec<wire::SubscribedReply>::decode(
    const Json& value, const DecodeContext& context) {
  const auto* object = value.get_ptr<const Json::object_t*>();
  if (object == nullptr) return invalid_type(value, struct_wanted(type_name));
  // Checked before any field is read, so a repeated key is reported even when another key is
  // missing. A repeated `by` is refused whatever the role.
  for (std::string_view key : {"session_id", "role", "by"}) {
    if (context.duplicated(value, key)) return duplicate_field(key);
  }
  wire::SubscribedReply reply;
  const Json* session_id = member(*object, "session_id");
  if (session_id == nullptr) return missing_field("session_id");
  auto id = Codec<std::uint64_t>::decode(*session_id, context);
  if (!id) return std::unexpected(std::move(id.error()));
  reply.session_id = *id;

  const Json* role = member(*object, "role");
  if (role == nullptr) return missing_field("role");
  auto which = decode_outcome_role(*role);
  if (!which) return std::unexpected(std::move(which.error()));
  reply.outcome.role = *which;

  // For the other roles `by` is neither demanded nor read, and the outcome's `by` stays empty.
  if (*which == SubscribeOutcome::Role::busy_controlled) {
    const Json* by = member(*object, "by");
    if (by == nullptr) return missing_field("by");
    auto text = Codec<std::string>::decode(*by, context);
    if (!text) return std::unexpected(std::move(text.error()));
    reply.outcome.by = std::move(*text);
  }
  return reply;
}

Json Codec<wire::SubscribedReply>::encode(const wire::SubscribedReply& reply) {
  Json out = Json::object();
  out["session_id"] = reply.session_id;
  out["role"] = kOutcomeNames[static_cast<std::size_t>(reply.outcome.role)];
  // Mirrors `decode`: `by` goes out, even when empty, for the one role whose decoding demands it.
  if (reply.outcome.role == SubscribeOutcome::Role::busy_controlled) out["by"] = reply.outcome.by;
  return out;
}

}  // namespace yav::base
