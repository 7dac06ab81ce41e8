/*
 * Keeps one row per live peer connection, from its registration until its close. Registration adds
 * the row, announces it, then hands the connection to two tasks, one waiting for the close and one
 * accepting streams. The closing task undoes registration in the same order: row first, event
 * second, admission place last. Lookups take the table lock briefly and return copies.
 */
#include "nethost/conn_table.hpp"

#include <utility>

#include "base/invariant.hpp"
#include "net/endpoint.hpp"
#include "nethost/heap_trim.hpp"
#include "nethost/presence_log.hpp"
#include "nethost/stream_table.hpp"
#include "proto/identity.hpp"

namespace yav::nethost {

DialedConn on_peer_connected(const std::shared_ptr<NetShared>& shared, const quic::Connection& conn,
                             std::set<std::string> proven_subnets, ConnTicket ticket, bool member) {
  auto key = proto::public_key_from_bytes(conn.remote_id());
  if (!key) base::invariant_violation("a peer's endpoint id is always a valid Ed25519 public key");
  std::string remote_id_hex = proto::public_key_hex(*key);

  const std::uint64_t conn_id = shared->take_conn_id();
  // The row must exist before the watcher is spawned, or an early close would erase nothing and
  // leave a stale row. `ticket.use()` is read here because the ticket is moved away below.
  shared->conns.lock()->emplace(
      conn_id, ConnEntry{conn, remote_id_hex, std::move(proven_subnets), ticket.use()});
  // Released before the presence lock is taken: the two are never held together, so an observer
  // may see the row a moment before its event.
  shared->presence.lock()->broadcast_presence(kPresenceConnected, conn_id, remote_id_hex);

  // Must come before the move into the watcher; on a dialed connection's empty ticket it counts
  // nothing.
  ticket.proven(member);
  quic::spawn_task(shared->runtime,
                   watch_disconnect(conn, remote_id_hex, shared, conn_id, std::move(ticket)));
  quic::spawn_task(shared->runtime, accept_peer_streams(conn, remote_id_hex, shared, conn_id));
  return DialedConn{conn_id, std::move(remote_id_hex)};
}

quic::Task<void> watch_disconnect(quic::Connection conn, std::string remote_id_hex,
                                  std::shared_ptr<NetShared> shared, std::uint64_t conn_id,
                                  ConnTicket ticket) {
  (void)co_await conn.closed();
  shared->conns.lock()->erase(conn_id);
  shared->presence.lock()->broadcast_presence(kPresenceDisconnected, conn_id, remote_id_hex);
  // A coroutine's parameters live as long as its frame, whereas this local goes when the body
  // ends.
  ConnTicket released = std::move(ticket);  // its place is free before the next accept
  schedule_heap_trim();
}

std::uint64_t conn_count(NetShared& shared) { return shared.conns.lock()->size(); }

std::optional<std::string> conn_remote_id_hex(NetShared& shared, std::uint64_t conn_id) {
  auto conns = shared.conns.lock();
  auto row = conns->find(conn_id);
  if (row == conns->end()) return std::nullopt;
  return row->second.remote_id_hex;
}

base::Json conn_remote_addr(NetShared& shared, std::uint64_t conn_id) {
  std::optional<quic::Connection> conn;
  {
    auto conns = shared.conns.lock();
    auto row = conns->find(conn_id);
    if (row == conns->end() || !row->second.conn) return nullptr;
    // Copies the handle so the address is read without the table lock, even if the row is erased
    // meanwhile.
    conn = row->second.conn;
  }
  const quic::EndpointAddr addr = net::remote_endpoint_addr(*conn);
  if (addr.direct_addresses.empty()) return nullptr;
  return quic::endpoint_addr_to_json(addr);
}

}  // namespace yav::nethost
