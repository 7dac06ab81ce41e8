#pragma once

// The stream table of a net host: registering a stream with its chunk log and receive task, the
// peer's streams accepted per connection, the open and send tasks, the loopback pipe pair, and
// subscription and listing. Bytes on a stream are the peers' own: nothing here frames them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "nethost/net_shared.hpp"
#include "quic/endpoint.hpp"
#include "quic/pipe.hpp"
#include "quic/runtime.hpp"
#include "wire/conn_writer.hpp"
#include "wire/msg.hpp"

namespace yav::nethost {

using RecvHalf = std::variant<quic::RecvStream, quic::PipeReader>;

// The network a connection's peer is counted in, as the admission names it (an IPv4 /24, an IPv6
// /64): its source's for a connection the peer dialed, the address this node dialed otherwise.
// Keys cost a stranger nothing without a membership source, so what a peer may hold of the node
// is counted by network.
[[nodiscard]] std::string source_network(const quic::Connection& conn);
// The source of the loopback row's streams: the node itself.
inline constexpr std::string_view kLoopbackSource = "this node";

// Adds a row with an empty log under a new stream id and spawns the receive task that fills the
// log. `source` is the source network of the stream's peer (see source_network), which its chunks
// are counted in; `untaken` the place the stream holds until a subscriber takes it (none for
// streams this node opened). Any thread.
std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, const std::string& source,
                              SendHalf send, RecvHalf recv, bool initiated_locally,
                              UntakenPlace untaken = {});

// Registers every stream the peer opens on `conn` until the connection ends, each with a place
// among the streams no subscriber has taken; when the peer, its source network or the node holds
// all the places its cap allows, the new stream is refused (reset and stopped), with one
// diagnostic line naming the peer and the cap each time refusing begins. A task.
quic::Task<void> accept_peer_streams(quic::Connection conn, std::string remote_id_hex,
                                     std::shared_ptr<NetShared> shared, std::uint64_t conn_id);

// Releases the chunks of finished streams that have lingered without a subscriber and removes
// the rows that nothing keeps any more, every so often, for as long as the runtime runs. A task.
quic::Task<void> sweep_streams(std::shared_ptr<NetShared> shared);
// One pass of it at `now`.
void sweep_streams_once(NetShared& shared, StreamClock::time_point now);

// Opens a stream on a peer connection and registers it as initiated here. Opening sends nothing:
// the peer learns of the stream with its first bytes or its end. Fails (other) with the
// connection's text.
quic::Task<base::IoResult<std::uint64_t>> open_stream_task(quic::Connection conn,
                                                           std::string remote_id_hex,
                                                           std::shared_ptr<NetShared> shared,
                                                           std::uint64_t conn_id);

// A stream of the node to itself: an in-process duplex pipe whose two ends are both registered on
// the loopback connection, the far end (not initiated here) first. Returns the near end's id.
// Never waits on the network. Any thread.
std::uint64_t loopback_open(const std::shared_ptr<NetShared>& shared,
                            const std::string& remote_id_hex, std::uint64_t conn_id);

// Writes all of `bytes` and, with `finish`, ends the send half, holding the stream's send lock
// throughout; an empty send without finish does nothing. `bytes` must stay valid until the task
// ends. A send that stops part-way (an error, or cancelled by a bound) resets the send half, since
// the peer may hold part of its bytes, and every later send on the stream fails with a text that
// says so. Errors: other with the QUIC text, or the pipe's own.
// A finish that went through tells the stream's log (see StreamLog::local_finished).
quic::Task<base::IoResult<void>> stream_send_task(std::shared_ptr<NetShared> shared,
                                                  std::shared_ptr<StreamEntry> entry,
                                                  std::span<const std::uint8_t> bytes, bool finish);
// Sends `pieces` one after another as that many stream_send_task calls without finish would, but
// in as few turns of the QUIC endpoint as the send buffer allows. `sent(count)` is told, as soon
// as they are queued in full, how many pieces (from the first) have gone through. The outcome is
// that of the first piece that did not; the pieces after it are not sent.
quic::Task<base::IoResult<void>> stream_send_pieces(
    std::shared_ptr<StreamEntry> entry, std::span<const std::span<const std::uint8_t>> pieces,
    std::function<void(std::size_t)> sent);
// Does what stream_send_task does, at once on the calling thread, when that needs no wait: the
// send lock is free, the stream is a QUIC stream whose endpoint runs nothing else, and its send
// buffer has room for all of `bytes`. None, having done nothing, otherwise. Any thread.
std::optional<base::IoResult<void>> try_send_now(NetShared& shared, StreamEntry& entry,
                                                 std::span<const std::uint8_t> bytes, bool finish);

// Makes `writer` the stream's subscriber from `from_seq` on. Not found "no such stream {}".
[[nodiscard]] base::IoResult<void> subscribe_stream(NetShared& shared, std::uint64_t stream_id,
                                                    std::shared_ptr<wire::ConnWriter> writer,
                                                    std::uint64_t from_seq);
// Drops the stream's subscriber if it is this very writer; nothing for an unknown stream. A stream
// that then has nothing left to keep leaves the table.
void unsubscribe_stream(NetShared& shared, std::uint64_t stream_id, const wire::ConnWriter* writer);
// One record per row, in ascending stream id.
[[nodiscard]] std::vector<wire::NetStreamInfo> list_streams(NetShared& shared);

}  // namespace yav::nethost
