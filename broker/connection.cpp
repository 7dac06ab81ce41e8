#include "broker/connection.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/json_error.hpp"
#include "base/trace.hpp"
#include "broker/net_ops.hpp"
#include "broker/send_pipeline.hpp"
#include "broker/session_ops.hpp"
#include "broker/subscription_ops.hpp"
#include "wire/codec.hpp"
#include "wire/conn_writer.hpp"
#include "wire/kinds.hpp"
#include "wire/stream_frame.hpp"

namespace yav::broker {

using base::Json;

namespace {

// The largest read buffers a connection keeps between frames; a transfer's frames fit well inside.
constexpr std::size_t kKeptFrameBuffer = 1u << 20;

// Replaces `bytes` with the decoded `data_b64`; false when it is not plain base64.
bool decode_send_data(std::string_view data_b64, std::vector<std::uint8_t>& bytes) {
  return base::decode_b64_replace(data_b64, bytes).has_value();
}

// What the connection loop keeps of one connection, for the clean-up at its end.
struct Connection {
  Broker& broker;
  std::shared_ptr<wire::ConnWriter> writer;
  std::vector<std::uint64_t> attached_sessions;   // every successful spawn and subscribe
  std::vector<std::uint64_t> subscribed_streams;  // every successful net-stream-subscribe
  bool presence = false;                          // a net-presence-subscribe succeeded
};

using Handler = CommandResult<> (*)(Connection&, const Json& payload);

struct Command {
  std::string_view kind;
  Handler run;
};

// The commands in the order in which the loop compares kinds; the first match runs.
constexpr std::array<Command, 18> kCommands = {{
    {wire::kind::spawn,
     [](Connection& c, const Json& p) -> CommandResult<> {
       auto id = op_spawn(c.broker, p, c.writer);
       if (!id) return std::unexpected(std::move(id.error()));
       c.attached_sessions.push_back(*id);
       return {};
     }},
    {wire::kind::subscribe,
     [](Connection& c, const Json& p) -> CommandResult<> {
       auto id = op_subscribe(c.broker, p, c.writer);
       if (!id) return std::unexpected(std::move(id.error()));
       c.attached_sessions.push_back(*id);
       return {};
     }},
    {wire::kind::unsubscribe,
     [](Connection& c, const Json& p) { return op_unsubscribe(c.broker, p, c.writer); }},
    {wire::kind::input,
     [](Connection& c, const Json& p) { return op_input(c.broker, p, c.writer); }},
    {wire::kind::resize,
     [](Connection& c, const Json& p) { return op_resize(c.broker, p, c.writer); }},
    {wire::kind::kill, [](Connection& c, const Json& p) { return op_kill(c.broker, p); }},
    {wire::kind::net_status,
     [](Connection& c, const Json&) -> CommandResult<> {
       op_net_status(c.broker, *c.writer);
       return {};
     }},
    {wire::kind::net_dial,
     [](Connection& c, const Json& p) { return op_net_dial(c.broker, p, *c.writer); }},
    {wire::kind::net_dial_loopback,
     [](Connection& c, const Json&) { return op_net_dial_loopback(c.broker, *c.writer); }},
    {wire::kind::pair_join,
     [](Connection& c, const Json& p) { return op_pair_join(c.broker, p, *c.writer); }},
    {wire::kind::net_stream_open,
     [](Connection& c, const Json& p) { return op_net_stream_open(c.broker, p, *c.writer); }},
    {wire::kind::net_stream_send,
     [](Connection& c, const Json& p) { return op_net_stream_send(c.broker, p, *c.writer); }},
    {wire::kind::net_streams,
     [](Connection& c, const Json&) { return op_net_streams(c.broker, *c.writer); }},
    {wire::kind::sessions,
     [](Connection& c, const Json&) -> CommandResult<> {
       op_sessions(c.broker, *c.writer);
       return {};
     }},
    {wire::kind::endpoint_input,
     [](Connection& c, const Json& p) { return op_endpoint_input(c.broker, p, c.writer); }},
    {wire::kind::net_stream_subscribe,
     [](Connection& c, const Json& p) -> CommandResult<> {
       auto id = op_net_stream_subscribe(c.broker, p, c.writer);
       if (!id) return std::unexpected(std::move(id.error()));
       c.subscribed_streams.push_back(*id);
       return {};
     }},
    {wire::kind::net_presence_subscribe,
     [](Connection& c, const Json& p) -> CommandResult<> {
       auto subscribed = op_net_presence_subscribe(c.broker, p, c.writer);
       if (!subscribed) return subscribed;
       c.presence = true;
       return {};
     }},
    {wire::kind::brain_restart,
     [](Connection& c, const Json&) -> CommandResult<> {
       op_brain_restart(c.broker, *c.writer);
       return {};
     }},
}};

void dispatch(Connection& connection, const wire::Envelope& envelope) {
  for (const Command& command : kCommands) {
    if (command.kind != envelope.kind) continue;
    if (auto result = command.run(connection, envelope.payload); !result) {
      send_error_event(*connection.writer, result.error());
    }
    return;
  }
  send_error_event(*connection.writer, "unknown command kind " + base::quoted_text(envelope.kind));
}

bool traced_at_read(std::string_view kind) {
  return kind == wire::kind::subscribe || kind == wire::kind::net_stream_subscribe ||
         kind == wire::kind::endpoint_input;
}

std::string drain_appends_text() {
  return std::to_string(base::drain_appends.load(std::memory_order_relaxed));
}

// Ends this connection's attachments; the sessions, connections, streams and buffered data it
// used stay.
void clean_up(Connection& connection) {
  detach_from_sessions(connection.broker, connection.attached_sessions, connection.writer);
  if (nethost::NetHost* net = connection.broker.net()) {
    for (std::uint64_t stream_id : connection.subscribed_streams) {
      net->unsubscribe_stream(stream_id, connection.writer);
    }
    if (connection.presence) net->unsubscribe_presence(connection.writer);
  }
}

}  // namespace

base::IoResult<void> handle_connection(std::shared_ptr<Broker> broker, wire::IpcStream stream) {
  auto halves = std::move(stream).split();
  if (!halves) return std::unexpected(std::move(halves.error()));
  auto& [reader, write_half] = *halves;
  auto writer = wire::ConnWriter::create(std::move(write_half));
  if (!writer) return std::unexpected(std::move(writer.error()));

  const bool trace = base::wedge_trace_enabled();
  if (trace) base::diag_line("WEDGE_TRACE conn_open drain_appends=" + drain_appends_text());
  if (auto hello = accept_hello(reader, wire::Role::brain); !hello) {
    return std::unexpected(std::move(hello.error()));
  }
  if (trace) base::diag_line("WEDGE_TRACE conn_hello drain_appends=" + drain_appends_text());

  Connection connection{*broker, std::move(*writer)};
  wire::ConnWriter& conn = *connection.writer;
  std::string text;  // the frame being read
  // Sends without an op_id run in a pipeline while the loop reads on; the others on this thread.
  std::optional<SendPipeline> sends;
  if (nethost::NetHost* net = broker->net()) sends.emplace(*net);
  std::vector<std::uint8_t> send_bytes;  // the bytes of a send run on this thread
  const auto settle = [&] {
    if (sends) sends->settle(conn);
  };
  // Only a failed read ends the loop; a command's own failure never does.
  for (;;) {
    // Every answer of a send still running is out before this thread waits on the brain.
    if (sends && !sends->idle() && !reader.ready()) sends->settle(conn);
    if (!read_frame_text(reader, text)) break;
    // A transfer's sends are read in place: no JSON tree is built for their base64. One whose
    // data does not decode as it stands goes the general way, which gives its answer.
    const auto send = wire::parse_stream_send_text(text);
    std::vector<std::uint8_t>& bytes = sends ? sends->incoming() : send_bytes;
    if (send && decode_send_data(send->data_b64, bytes)) {
      if (sends && !send->op_id) {
        sends->begin(send->stream_id, send->finish, conn);
      } else {
        settle();
        auto sent = op_net_stream_send_view(connection.broker, *send, bytes, conn);
        if (!sent) send_error_event(conn, sent.error());
      }
    } else {
      settle();
      auto envelope = wire::parse_envelope(text);
      if (!envelope) break;
      if (trace && traced_at_read(envelope->kind)) {
        base::diag_line("WEDGE_TRACE conn_read kind=" + envelope->kind +
                        " drain_appends_at_read=" + drain_appends_text());
      }
      dispatch(connection, *envelope);
    }
    // One oversized frame must not pin its memory for the connection's whole life.
    if (text.capacity() > kKeptFrameBuffer) std::string().swap(text);
    if (bytes.capacity() > kKeptFrameBuffer) std::vector<std::uint8_t>().swap(bytes);
  }
  settle();
  clean_up(connection);
  return {};
}

}  // namespace yav::broker
