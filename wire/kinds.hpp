/*
 * Names the message kinds as constants and lists them in a constexpr table that adds each one's
 * direction and the name of its payload record. `find_kind` walks that table, so a kind can be
 * looked up at compile time as well as at run time. A constant alone is not found by the lookup: a
 * new kind needs its constant, a row, and a table length that has grown with it.
 */
#pragma once

// Every kind of the broker protocol in one table, shared by the broker's dispatch and the brain
// client: "hello", the 18 commands, and the 21 replies and events.

#include <array>
#include <optional>
#include <string_view>

namespace yav::wire {

namespace kind {
// These views point at string literals, which live as long as the program, so the copies in
// `kKinds` and in a looked-up row cannot dangle.
inline constexpr std::string_view hello = "hello";
// commands, in the order the broker's dispatch compares them
inline constexpr std::string_view spawn = "spawn";
inline constexpr std::string_view subscribe = "subscribe";
inline constexpr std::string_view unsubscribe = "unsubscribe";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view resize = "resize";
inline constexpr std::string_view kill = "kill";
// The constant has an underscore where the wire text has a hyphen. Peers compare the text, so
// renaming the constant changes nothing for them, while editing the literal does.
inline constexpr std::string_view net_status = "net-status";
inline constexpr std::string_view net_dial = "net-dial";
inline constexpr std::string_view net_dial_loopback = "net-dial-loopback";
inline constexpr std::string_view pair_join = "pair-join";
inline constexpr std::string_view net_stream_open = "net-stream-open";
inline constexpr std::string_view net_stream_send = "net-stream-send";
inline constexpr std::string_view net_streams = "net-streams";
inline constexpr std::string_view sessions = "sessions";
inline constexpr std::string_view endpoint_input = "endpoint-input";
inline constexpr std::string_view net_stream_subscribe = "net-stream-subscribe";
inline constexpr std::string_view net_presence_subscribe = "net-presence-subscribe";
// The request "brain-restart" is a prefix of the answer "brain-restarted", as "sessions" is of
// "sessions-reply". Kinds must therefore be compared whole; a prefix test would take one for the
// other.
inline constexpr std::string_view brain_restart = "brain-restart";
// replies and events
inline constexpr std::string_view spawned = "spawned";
// Short names such as `exit` and `size` also name standard functions. The enclosing namespace
// keeps them apart as long as callers write `kind::exit`.
inline constexpr std::string_view exit = "exit";
inline constexpr std::string_view output = "output";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view subscribed = "subscribed";
inline constexpr std::string_view displaced = "displaced";
// Spelled with an underscore on the wire too, unlike the other compound kinds.
// `viewer_evicted_envelope` sends the same text, and "viewer-evicted" would find no row.
inline constexpr std::string_view viewer_evicted = "viewer_evicted";
inline constexpr std::string_view applied = "applied";
inline constexpr std::string_view endpoint_injected = "endpoint-injected";
inline constexpr std::string_view sessions_reply = "sessions-reply";
inline constexpr std::string_view brain_restarted = "brain-restarted";
// `error_envelope` writes this word as a literal of its own, as the other envelope builders do
// with theirs, so a change here has to be made there as well.
inline constexpr std::string_view error = "error";
inline constexpr std::string_view net_status_reply = "net-status-reply";
inline constexpr std::string_view net_dialed = "net-dialed";
inline constexpr std::string_view net_stream_opened = "net-stream-opened";
inline constexpr std::string_view net_sent = "net-sent";
inline constexpr std::string_view net_streams_reply = "net-streams-reply";
inline constexpr std::string_view pair_joined = "pair-joined";
inline constexpr std::string_view net_stream_data = "net-stream-data";
inline constexpr std::string_view net_stream_eof = "net-stream-eof";
inline constexpr std::string_view net_presence_event = "net-presence-event";
}  // namespace kind

enum class Direction { brain_to_broker, broker_to_brain };

// Holds views and a direction but no text of its own, so returning a row by value is cheap.
struct KindInfo {
  std::string_view kind;
  Direction direction;
  // The payload's record type name; empty where the payload is not read.
  std::string_view record;
};

// One hello, 18 commands and 21 replies and events make 40. A row too many does not compile, but a
// row too few does: the last element would then have an empty kind, and `find_kind("")` would
// return it instead of nothing.
inline constexpr std::array<KindInfo, 40> kKinds = {{
    {kind::hello, Direction::brain_to_broker, "Hello"},
    {kind::spawn, Direction::brain_to_broker, "SpawnReq"},
    {kind::subscribe, Direction::brain_to_broker, "SubscribeReq"},
    {kind::unsubscribe, Direction::brain_to_broker, "UnsubscribeReq"},
    {kind::input, Direction::brain_to_broker, "InputReq"},
    {kind::resize, Direction::brain_to_broker, "ResizeReq"},
    {kind::kill, Direction::brain_to_broker, "KillReq"},
    {kind::net_status, Direction::brain_to_broker, ""},
    {kind::net_dial, Direction::brain_to_broker, "NetDialReq"},
    {kind::net_dial_loopback, Direction::brain_to_broker, ""},
    {kind::pair_join, Direction::brain_to_broker, "PairJoinReq"},
    {kind::net_stream_open, Direction::brain_to_broker, "NetStreamOpenReq"},
    {kind::net_stream_send, Direction::brain_to_broker, "NetStreamSendReq"},
    {kind::net_streams, Direction::brain_to_broker, ""},
    {kind::sessions, Direction::brain_to_broker, ""},
    {kind::endpoint_input, Direction::brain_to_broker, "EndpointInputReq"},
    {kind::net_stream_subscribe, Direction::brain_to_broker, "NetStreamSubscribeReq"},
    {kind::net_presence_subscribe, Direction::brain_to_broker, "NetPresenceSubscribeReq"},
    {kind::brain_restart, Direction::brain_to_broker, ""},
    {kind::spawned, Direction::broker_to_brain, "Spawned"},
    {kind::exit, Direction::broker_to_brain, "ExitEvent"},
    {kind::output, Direction::broker_to_brain, "OutputEvent"},
    {kind::size, Direction::broker_to_brain, "SizeEvent"},
    {kind::subscribed, Direction::broker_to_brain, "SubscribedReply"},
    {kind::displaced, Direction::broker_to_brain, "DisplacedEvent"},
    {kind::viewer_evicted, Direction::broker_to_brain, "ViewerEvictedEvent"},
    {kind::applied, Direction::broker_to_brain, "AppliedEvent"},
    {kind::endpoint_injected, Direction::broker_to_brain, "EndpointInjected"},
    {kind::sessions_reply, Direction::broker_to_brain, "SessionsReply"},
    {kind::brain_restarted, Direction::broker_to_brain, "BrainRestarted"},
    {kind::error, Direction::broker_to_brain, "ErrorEvent"},
    {kind::net_status_reply, Direction::broker_to_brain, "NetStatusReply"},
    {kind::net_dialed, Direction::broker_to_brain, "NetDialed"},
    {kind::net_stream_opened, Direction::broker_to_brain, "NetStreamOpened"},
    {kind::net_sent, Direction::broker_to_brain, "NetSent"},
    {kind::net_streams_reply, Direction::broker_to_brain, "NetStreamsReply"},
    {kind::pair_joined, Direction::broker_to_brain, "PairJoinReply"},
    {kind::net_stream_data, Direction::broker_to_brain, "NetStreamData"},
    {kind::net_stream_eof, Direction::broker_to_brain, "NetStreamEof"},
    {kind::net_presence_event, Direction::broker_to_brain, "NetPresenceEvent"},
}};

// The table's row for `name`, compared byte for byte; none for a kind of no one's.
[[nodiscard]] constexpr std::optional<KindInfo> find_kind(std::string_view name) {
  // A linear scan. The kinds are distinct, so the order of the rows does not affect the result.
  for (const auto& info : kKinds) {
    if (info.kind == name) return info;
  }
  // Letter case counts: "Hello" ends up here, while "hello" finds its row.
  return std::nullopt;
}

}  // namespace yav::wire
