#pragma once

// The broker's network commands: one function per command kind, called on the requesting
// connection's thread. Each decodes its payload first ("bad <kind> payload: ..."), then needs the
// broker's net host ("net disabled..." without one), then calls it. Dial, stream open and stream
// send run as effects of the journal when the request carries an `op_id` (scope 0), and a net
// host failure inside such an effect is wrapped in the command's failure text; without `op_id`
// the net host's text is returned unchanged. No broker lock is held while the net host works.

#include <cstdint>
#include <memory>
#include <span>

#include "base/json.hpp"
#include "broker/command.hpp"
#include "wire/conn_writer.hpp"
#include "wire/stream_frame.hpp"

namespace yav::broker {

class Broker;

inline constexpr std::string_view kNetDisabledNoHost =
    "net disabled: this broker was bound without a network host";
inline constexpr std::string_view kNetDisabled = "net disabled";

// "net-status": answers "net-status-reply", `enabled` false without a net host. Never fails.
void op_net_status(Broker& broker, wire::ConnWriter& conn);
// "net-dial": answers "net-dialed".
[[nodiscard]] CommandResult<> op_net_dial(Broker& broker, const base::Json& payload,
                                          wire::ConnWriter& conn);
// "net-dial-loopback": answers "net-dialed" with the node's connection to itself.
[[nodiscard]] CommandResult<> op_net_dial_loopback(Broker& broker, wire::ConnWriter& conn);
// "pair-join": answers "pair-joined" for a successful and a failed ceremony alike; blocks for the
// whole join.
[[nodiscard]] CommandResult<> op_pair_join(Broker& broker, const base::Json& payload,
                                           wire::ConnWriter& conn);
// "net-stream-open": answers "net-stream-opened".
[[nodiscard]] CommandResult<> op_net_stream_open(Broker& broker, const base::Json& payload,
                                                 wire::ConnWriter& conn);
// "net-stream-send": answers "net-sent" when the request has an `op_id`, else nothing.
[[nodiscard]] CommandResult<> op_net_stream_send(Broker& broker, const base::Json& payload,
                                                 wire::ConnWriter& conn);
// "net-stream-send" read in place from a frame in the one layout brains write it in (see
// parse_stream_send_text), whose data decoded to `bytes`: the same answers and effects as
// op_net_stream_send.
[[nodiscard]] CommandResult<> op_net_stream_send_view(Broker& broker,
                                                      const wire::StreamSendView& request,
                                                      std::span<const std::uint8_t> bytes,
                                                      wire::ConnWriter& conn);
// "net-streams": answers "net-streams-reply" with every stream of the net host.
[[nodiscard]] CommandResult<> op_net_streams(Broker& broker, wire::ConnWriter& conn);
// "net-stream-subscribe": the stream's id, for the connection's subscribed streams. Answers
// nothing itself: the net host writes the stream's events to `conn`.
[[nodiscard]] CommandResult<std::uint64_t> op_net_stream_subscribe(
    Broker& broker, const base::Json& payload, const std::shared_ptr<wire::ConnWriter>& conn);
// "net-presence-subscribe": on success the connection sets its presence flag. Answers nothing
// itself: the net host writes presence events to `conn`.
[[nodiscard]] CommandResult<> op_net_presence_subscribe(
    Broker& broker, const base::Json& payload, const std::shared_ptr<wire::ConnWriter>& conn);

}  // namespace yav::broker
