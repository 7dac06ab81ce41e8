#pragma once

// The connection table of a net host: registering an established peer connection (a row, a
// "connected" presence event, its disconnect watcher and stream accept loop), removing the row
// when the connection closes, and the lookups the broker answers "net-dial" with.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/json.hpp"
#include "nethost/conn_admission.hpp"
#include "nethost/net_shared.hpp"
#include "nethost/nethost.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"

namespace yav::nethost {

// Registers `conn` under a new conn_id with the subnets its peer proved, announces it as
// "connected" and spawns its watcher and stream accept loop. Runs inside the task that dialed or
// accepted the connection. An accepted connection's admission `ticket` is marked proven (a
// `member` when the peer proved a membership) and held until the connection closes; the row
// keeps where its streams tell their use.
DialedConn on_peer_connected(const std::shared_ptr<NetShared>& shared, const quic::Connection& conn,
                             std::set<std::string> proven_subnets, ConnTicket ticket = {},
                             bool member = false);

// Waits until the connection closes, for whatever reason, then removes its row, announces
// "disconnected" and gives back the connection's `ticket`. A task.
quic::Task<void> watch_disconnect(quic::Connection conn, std::string remote_id_hex,
                                  std::shared_ptr<NetShared> shared, std::uint64_t conn_id,
                                  ConnTicket ticket);

[[nodiscard]] std::uint64_t conn_count(NetShared& shared);
[[nodiscard]] std::optional<std::string> conn_remote_id_hex(NetShared& shared,
                                                            std::uint64_t conn_id);
// The peer's endpoint address as JSON; null for an unknown id, the loopback row, or a peer
// address without a transport address.
[[nodiscard]] base::Json conn_remote_addr(NetShared& shared, std::uint64_t conn_id);

}  // namespace yav::nethost
