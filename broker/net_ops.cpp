/*
 * Carries out the network commands by calling the net host and writing the reply event to the
 * requesting connection, or by returning an error for the caller to report. Dial, stream open and
 * stream send have two paths: without an op_id they call the host directly, with one they go
 * through the effect journal, which runs the call at most once per completed key. The journal
 * keeps keys and not results, so dial and stream open store the new id in the net host inside the
 * effect and read it back afterwards to build the reply.
 */
#include "broker/net_ops.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/trace.hpp"
#include "broker/broker.hpp"
#include "broker/effect.hpp"
#include "broker/pair_join.hpp"
#include "nethost/nethost.hpp"
#include "quic/endpoint_addr.hpp"
#include "wire/kinds.hpp"
#include "wire/msg.hpp"

namespace yav::broker {

using base::IoResult;
using base::Json;

namespace {

// The three journaled network commands share one key space per daemon. Session input uses the
// session id as scope, and session ids start at 1, so the two never meet.
constexpr std::uint64_t kNetScope = 0;

// Returned when the journal has the key as done but the net host knows no connection for it. The
// key stays done, so the same op_id can never dial again, which is why the text asks for a new
// one.
constexpr std::string_view kDialOpLost =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry "
    "with a fresh op_id";
constexpr std::string_view kStreamOpenOpLost =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry "
    "with a fresh op_id";
// Covers the case where the op_id still leads to a connection id but the net host has no remote id
// for that connection.
constexpr std::string_view kDialedConnMissing = "dialed connection missing from the conn table";

// Dial, loopback dial and pair join answer with this longer text; the stream and presence commands
// use the short one below.
std::unexpected<std::string> disabled_no_host() {
  return command_error(std::string(kNetDisabledNoHost));
}
std::unexpected<std::string> disabled() { return command_error(std::string(kNetDisabled)); }

// Used on the op_id paths, where the error can come from a journal write as well as from the net
// host. For "net-dial" and the text "timeout" it gives "net-dial failed: timeout".
std::unexpected<std::string> failed(std::string_view what, const base::IoError& error) {
  return command_error(std::string(what) + " failed: " + error.text);
}

}  // namespace

// Without a net host the reply still goes out, with its other fields as the reply type initialises
// them, so this is the one command here that treats a missing host as an answer.
void op_net_status(Broker& broker, wire::ConnWriter& conn) {
  wire::NetStatusReply reply;
  if (nethost::NetHost* net = broker.net()) {
    reply.enabled = true;
    reply.node_id_hex = net->node_id_hex();
    reply.addr = net->own_addr();
    reply.conn_count = net->conn_count();
  }
  send_event(conn, record_envelope(wire::kind::net_status_reply, reply));
}

// The host is checked before the address is parsed, so a request with a bad address on a broker
// without a host gets the "net disabled" text.
CommandResult<> op_net_dial(Broker& broker, const Json& payload, wire::ConnWriter& conn) {
  auto request = decode_request<wire::NetDialReq>(payload, wire::kind::net_dial);
  if (!request) return std::unexpected(std::move(request.error()));
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return disabled_no_host();
  auto addr = quic::endpoint_addr_from_json(request->addr);
  if (!addr) return command_error("bad net-dial addr: " + addr.error());

  // Without an op_id nothing is remembered: a repeated request dials again, and the reply carries
  // no op_id and always reports a fresh run.
  if (!request->op_id) {
    auto dialed = net->dial(*addr);
    if (!dialed) return command_error(std::move(dialed.error().text));
    send_event(conn, wire::net_dialed_envelope(dialed->conn_id, dialed->remote_id_hex, std::nullopt,
                                               true, net->conn_remote_addr(dialed->conn_id)));
    return {};
  }

  const std::uint64_t op_id = *request->op_id;
  auto was_done = run_effect_once(broker.journal(), kNetScope, op_id, EffectKind::net_dial,
                                  [&]() -> IoResult<void> {
                                    auto dialed = net->dial(*addr);
                                    if (!dialed) return std::unexpected(std::move(dialed.error()));
                                    // Recorded inside the effect, before the journal marks the key
                                    // done. A second request waiting on the same op_id wakes only
                                    // after that, so its lookup below finds the connection;
                                    // recording after run_effect_once would let it look too early.
                                    net->record_dial_op(op_id, dialed->conn_id);
                                    return {};
                                  });
  if (!was_done) return failed("net-dial", was_done.error());
  // Answered from the net host's tables whether the dial ran now or before, so a retry gets the
  // same connection; the tables do not outlive the process, the journal does.
  const auto conn_id = net->lookup_dial_op(op_id);
  // Example: op_id 7 dialed, then the broker restarted. The replayed journal holds (0, 7), so
  // was_done is true and nothing is dialed, while the new host's lookup finds nothing.
  if (!conn_id) return command_error(std::string(kDialOpLost));
  auto remote_id_hex = net->conn_remote_id_hex(*conn_id);
  if (!remote_id_hex) return command_error(std::string(kDialedConnMissing));
  // The flag is the inverse of was_done: true for the request that dialed, false for a repeat
  // answered from the tables.
  send_event(conn, wire::net_dialed_envelope(*conn_id, *remote_id_hex, op_id, !*was_done,
                                             net->conn_remote_addr(*conn_id)));
  return {};
}

// Takes no op_id, so each call goes to the host; a missing host is the only error, and the reply
// carries an empty JSON value as remote address.
CommandResult<> op_net_dial_loopback(Broker& broker, wire::ConnWriter& conn) {
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return disabled_no_host();
  const nethost::DialedConn self = net->dial_loopback();
  send_event(conn, wire::net_dialed_envelope(self.conn_id, self.remote_id_hex, std::nullopt, true,
                                             Json()));
  return {};
}

CommandResult<> op_pair_join(Broker& broker, const Json& payload, wire::ConnWriter& conn) {
  auto request = decode_request<wire::PairJoinReq>(payload, wire::kind::pair_join);
  if (!request) return std::unexpected(std::move(request.error()));
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return disabled_no_host();
  // Stays empty when the request names no responder, and is passed to the host that way; a
  // malformed address ends the command before the join starts.
  std::optional<nethost::EndpointAddr> responder;
  if (request->responder_addr) {
    auto addr = quic::endpoint_addr_from_json(*request->responder_addr);
    if (!addr) return command_error("bad pair-join responder_addr: " + addr.error());
    responder = std::move(*addr);
  }
  const PairJoinOutcome outcome =
      net->spawn_pair_join(request->subnet, request->code, std::move(responder));
  // A failed ceremony is an answer, not a failure of the command.
  send_event(conn, record_envelope(wire::kind::pair_joined, pair_join_reply(outcome)));
  return {};
}

CommandResult<> op_net_stream_open(Broker& broker, const Json& payload, wire::ConnWriter& conn) {
  auto request = decode_request<wire::NetStreamOpenReq>(payload, wire::kind::net_stream_open);
  if (!request) return std::unexpected(std::move(request.error()));
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return disabled();
  const std::uint64_t conn_id = request->conn_id;

  if (!request->op_id) {
    auto stream_id = net->open_stream(conn_id);
    if (!stream_id) return command_error(std::move(stream_id.error().text));
    send_event(conn,
               record_envelope(wire::kind::net_stream_opened,
                               wire::NetStreamOpened{*stream_id, conn_id, std::nullopt, true}));
    return {};
  }

  // The kind is not part of the key, so an op_id must be unique across dial, stream open and
  // stream send: if a dial completed with op_id 5, a stream open with op_id 5 opens nothing.
  const std::uint64_t op_id = *request->op_id;
  auto was_done = run_effect_once(broker.journal(), kNetScope, op_id, EffectKind::net_send,
                                  [&]() -> IoResult<void> {
                                    auto stream_id = net->open_stream(conn_id);
                                    if (!stream_id) {
                                      return std::unexpected(std::move(stream_id.error()));
                                    }
                                    // Stored before the key counts as done, for the same reason as
                                    // in the dial.
                                    net->record_stream_open_op(op_id, *stream_id);
                                    return {};
                                  });
  if (!was_done) return failed("net-stream-open", was_done.error());
  const auto stream_id = net->lookup_stream_open_op(op_id);
  if (!stream_id) return command_error(std::string(kStreamOpenOpLost));
  send_event(conn, record_envelope(wire::kind::net_stream_opened,
                                   wire::NetStreamOpened{*stream_id, conn_id, op_id, !*was_done}));
  return {};
}

namespace {

// "net-stream-send" once its bytes are decoded.
CommandResult<> run_net_stream_send(Broker& broker, std::uint64_t stream_id,
                                    std::span<const std::uint8_t> bytes,
                                    std::optional<std::uint64_t> request_op_id, bool finish,
                                    wire::ConnWriter& conn) {
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return disabled();

  // Success is silent on this path; only a failure reaches the client, as the host's own text.
  if (!request_op_id) {
    auto sent = net->send_on_stream(stream_id, bytes, finish);
    if (!sent) return command_error(std::move(sent.error().text));
    return {};
  }

  // No lookup is needed here, since the reply is built from the request alone, so a repeat is
  // answered even after a restart. Only the key decides: a repeat's bytes and finish flag are not
  // compared with the first send's, and nothing is sent.
  const std::uint64_t op_id = *request_op_id;
  auto was_done = run_effect_once(broker.journal(), kNetScope, op_id, EffectKind::net_send,
                                  [&] { return net->send_on_stream(stream_id, bytes, finish); });
  if (!was_done) return failed("net-stream-send", was_done.error());
  send_event(conn,
             record_envelope(wire::kind::net_sent, wire::NetSent{stream_id, op_id, !*was_done}));
  return {};
}

}  // namespace

CommandResult<> op_net_stream_send(Broker& broker, const Json& payload, wire::ConnWriter& conn) {
  auto request = decode_request<wire::NetStreamSendReq>(payload, wire::kind::net_stream_send);
  if (!request) return std::unexpected(std::move(request.error()));
  // Bad bytes are the request's fault, reported before the missing net host.
  auto bytes = decode_request_b64(request->data_b64, wire::kind::net_stream_send);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The decoded buffer belongs to this function and the callee only views it, so it must stay
  // alive until the call returns.
  return run_net_stream_send(broker, request->stream_id, *bytes, request->op_id, request->finish,
                             conn);
}

CommandResult<> op_net_stream_send_view(Broker& broker, const wire::StreamSendView& request,
                                        std::span<const std::uint8_t> bytes,
                                        wire::ConnWriter& conn) {
  return run_net_stream_send(broker, request.stream_id, bytes, request.op_id, request.finish, conn);
}

CommandResult<> op_net_streams(Broker& broker, wire::ConnWriter& conn) {
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return disabled();
  send_event(conn, record_envelope(wire::kind::net_streams_reply,
                                   wire::NetStreamsReply{net->list_streams()}));
  return {};
}

// Takes the writer as a shared pointer because the host goes on writing events to it after this
// returns. The id is returned only once the subscription succeeded, so a caller adds no stream
// that failed.
CommandResult<std::uint64_t> op_net_stream_subscribe(
    Broker& broker, const Json& payload, const std::shared_ptr<wire::ConnWriter>& conn) {
  auto request =
      decode_request<wire::NetStreamSubscribeReq>(payload, wire::kind::net_stream_subscribe);
  if (!request) return std::unexpected(std::move(request.error()));
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return disabled();
  const std::uint64_t stream_id = request->stream_id;

  const bool trace = base::wedge_trace_enabled();
  // Relaxed order is enough, as the count is only printed and orders no other memory. Read before
  // and after the call, it shows the appends counted meanwhile: 120 on entry and 125 on exit means
  // five.
  const auto enter_appends = base::drain_appends.load(std::memory_order_relaxed);
  const auto started = std::chrono::steady_clock::now();
  auto subscribed = net->subscribe_stream(stream_id, conn, request->from_seq);
  // Written before the error check, so a failed subscription is traced too, with ok=false.
  if (trace) {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    base::diag_line("WEDGE_TRACE net_stream_subscribe stream=" + std::to_string(stream_id) +
                    " enter_appends=" + std::to_string(enter_appends) + " exit_appends=" +
                    std::to_string(base::drain_appends.load(std::memory_order_relaxed)) +
                    " subscribe_stream_us=" + std::to_string(took.count()) +
                    " ok=" + (subscribed ? "true" : "false"));
  }
  if (!subscribed) return command_error(std::move(subscribed.error().text));
  return stream_id;
}

// Errors come only from decoding the payload or from a missing host; from_seq goes to the host
// unchanged.
CommandResult<> op_net_presence_subscribe(Broker& broker, const Json& payload,
                                          const std::shared_ptr<wire::ConnWriter>& conn) {
  auto request =
      decode_request<wire::NetPresenceSubscribeReq>(payload, wire::kind::net_presence_subscribe);
  if (!request) return std::unexpected(std::move(request.error()));
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return disabled();
  net->subscribe_presence(conn, request->from_seq);
  return {};
}

}  // namespace yav::broker
