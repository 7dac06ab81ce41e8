/*
 * Answers the session commands while no session can exist. The functions that take a payload
 * decode it first and hand back the decoder's error, so a malformed request is told apart from one
 * that names an absent session. A well-formed request then ends in a fixed refusal, in the shared
 * "no such session" error, or, where absence is harmless, in success. No function here touches the
 * broker.
 */
#include "daemon/session_ops.hpp"

#include <string>

#include "base/trace.hpp"
#include "daemon/broker.hpp"
#include "daemon/kinds.hpp"
#include "daemon/msg.hpp"

namespace yav::daemon {

// Sessions cannot be started yet: the table stays empty, so every command that names a session
// finds none, and a connection never attaches to one.
class SessionTable {};

namespace {

// Converts to either result type the callers return, since std::unexpected carries just the error
// text.
std::unexpected<std::string> no_such_session(std::uint64_t id) {
  return command_error("no such session " + std::to_string(id));
}

}  // namespace

std::shared_ptr<SessionTable> make_session_table() { return std::make_shared<SessionTable>(); }

CommandResult<std::uint64_t> op_spawn(Broker& /*broker*/, const base::Json& payload,
                                      const std::shared_ptr<ConnWriter>& /*conn*/) {
  auto request = decode_request<SpawnReq>(payload, kind::spawn);
  if (!request) return std::unexpected(std::move(request.error()));
  // Reached by well-formed requests alone, so a client learns of a bad payload before it learns
  // that spawning is refused.
  return command_error("sessions are not available yet");
}

CommandResult<std::uint64_t> op_subscribe(Broker& /*broker*/, const base::Json& payload,
                                          const std::shared_ptr<ConnWriter>& /*conn*/) {
  auto request = decode_request<SubscribeReq>(payload, kind::subscribe);
  if (!request) return std::unexpected(std::move(request.error()));
  return no_such_session(request->session_id);
}

CommandResult<> op_unsubscribe(Broker& /*broker*/, const base::Json& payload,
                               const std::shared_ptr<ConnWriter>& /*conn*/) {
  auto request = decode_request<UnsubscribeReq>(payload, kind::unsubscribe);
  if (!request) return std::unexpected(std::move(request.error()));
  // A missing session is no failure here: the caller wanted to stop receiving, which already
  // holds, so only a diagnostic line records it.
  base::diag_line("DBG unsubscribe: no session " + std::to_string(request->session_id));
  return {};
}

CommandResult<> op_input(Broker& /*broker*/, const base::Json& payload,
                         const std::shared_ptr<ConnWriter>& /*conn*/) {
  auto request = decode_request<InputReq>(payload, kind::input);
  if (!request) return std::unexpected(std::move(request.error()));
  // Decoded before the session is reported missing, so bad base64 is the error returned even when
  // the session id is unknown too.
  auto bytes = decode_request_b64(request->data_b64, kind::input);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return no_such_session(request->session_id);
}

CommandResult<> op_resize(Broker& /*broker*/, const base::Json& payload,
                          const std::shared_ptr<ConnWriter>& /*conn*/) {
  auto request = decode_request<ResizeReq>(payload, kind::resize);
  if (!request) return std::unexpected(std::move(request.error()));
  return no_such_session(request->session_id);
}

CommandResult<> op_kill(Broker& /*broker*/, const base::Json& payload) {
  auto request = decode_request<KillReq>(payload, kind::kill);
  if (!request) return std::unexpected(std::move(request.error()));
  return no_such_session(request->session_id);
}

void op_sessions(Broker& /*broker*/, ConnWriter& conn) {
  // The reply is default-constructed, as there are no sessions to fill it from.
  send_event(conn, record_envelope(kind::sessions_reply, SessionsReply{}));
}

CommandResult<> op_endpoint_input(Broker& /*broker*/, const base::Json& payload,
                                  const std::shared_ptr<ConnWriter>& conn) {
  auto request = decode_request<EndpointInputReq>(payload, kind::endpoint_input);
  if (!request) return std::unexpected(std::move(request.error()));
  auto bytes = decode_request_b64(request->data_b64, kind::endpoint_input);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The bytes were decoded only to validate them. The outcome goes to the requester as an event
  // carrying false, while the command itself counts as successful.
  send_event(*conn, endpoint_injected_envelope(request->endpoint, false));
  return {};
}

// Nothing to undo: op_spawn and op_subscribe return no id, so no connection gains a session
// through them.
void detach_from_sessions(Broker& /*broker*/, std::span<const std::uint64_t> /*attached*/,
                          const std::shared_ptr<ConnWriter>& /*conn*/) {}

}  // namespace yav::daemon
