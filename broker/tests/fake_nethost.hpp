/*
 * Stands in for the network behind the broker, with one mutex and one condition variable around
 * all its state. A test sets the script fields, the broker calls the NetHost methods, and the test
 * then reads the recorded fields. Calls build on each other: a dial adds a connection row,
 * open_stream needs that row and adds a stream row, and sending or subscribing needs the stream
 * row. Op ids are kept in separate maps that the record calls fill and the lookup calls read.
 */
#pragma once

// A scripted net host for the broker's tests: an in-memory connection and stream table that
// records every call, fails where a test tells it to, and lets a test hold a dial until it says
// go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nethost/nethost.hpp"
#include "quic/endpoint_addr.hpp"
#include "wire/msg.hpp"

namespace yav::broker::testing {

class FakeNetHost : public nethost::NetHost {
 public:
  static constexpr std::string_view kOwnId =
      "1111111111111111111111111111111111111111111111111111111111111111";

  // The JSON form of a peer's endpoint address, with one direct address.
  static base::Json peer_addr(std::string_view node_id) {
    return base::Json{{"node_id", node_id},
                      {"relay_url", nullptr},
                      {"direct_addresses", base::Json::array({"127.0.0.1:40000"})}};
  }
  static nethost::EndpointAddr peer_endpoint(std::string_view node_id) {
    return quic::endpoint_addr_from_json(peer_addr(node_id)).value();
  }

  struct Unsubscribe {
    std::optional<std::uint64_t> stream_id;  // none: presence
    // Serves only to compare identity: it doesn't keep the writer alive, so it may dangle by the
    // time a test reads it.
    const wire::ConnWriter* writer = nullptr;
  };

  // ---- what a test scripts ---------------------------------------------------------------------
  std::optional<std::string> dial_error;  // the next dials fail with this text
  // Stays in force until the test clears it. An unknown stream is still reported as not_found
  // first, and a failed send adds nothing to `sent`.
  std::optional<std::string> send_error;  // the next sends fail with this text
  pairing::PairJoinOutcome pair_join_outcome = std::string("joined subnet 'lab'");
  bool hold_dials = false;  // dials wait for release_dials()

  // ---- what a test reads back ------------------------------------------------------------------
  int dials = 0;
  // Counts attempts, including those refused because the connection is unknown.
  int opens = 0;
  std::string sent;  // every byte sent on any stream, in order
  // Holds one entry for each send that asked to finish, so an id can appear twice.
  std::vector<std::uint64_t> finished_streams;
  std::vector<Unsubscribe> unsubscribes;
  // Holds the latest join only; a second call overwrites it and the responder.
  std::optional<std::string> pair_join_subnet;
  std::optional<nethost::EndpointAddr> pair_join_responder;

  std::mutex mutex;  // guards everything above and below

  void release_dials() {
    {
      // The flag changes under the lock so that a dial can't test it, miss the notification and
      // then sleep for good.
      std::lock_guard lock(mutex);
      hold_dials = false;
    }
    changed_.notify_all();
  }

  // Waits until `pred()` holds under the lock; false when the bound passes first.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    // `pred` runs with the mutex held, so it must read the fields directly; calling a locking
    // method such as conn_count() would deadlock. Only dial, release_dials and the two unsubscribe
    // calls notify, so a change to `sent` or `opens` alone doesn't wake the wait.
    std::unique_lock lock(mutex);
    return changed_.wait_for(lock, bound, pred);
  }

  // Closes a connection: its row goes, as when the peer leaves.
  void drop_conn(std::uint64_t conn_id) {
    std::lock_guard lock(mutex);
    // Streams of the connection keep their rows and still accept sends; only new opens and lookups
    // by connection see it gone.
    conns_.erase(conn_id);
  }

  std::shared_ptr<wire::ConnWriter> stream_subscriber(std::uint64_t stream_id) {
    std::lock_guard lock(mutex);
    // Throws for a stream that was never opened, and gives null for one without a subscriber.
    return streams_.at(stream_id).subscriber;
  }
  std::shared_ptr<wire::ConnWriter> presence_subscriber() {
    std::lock_guard lock(mutex);
    return presence_subscriber_;
  }

  // ---- NetHost ---------------------------------------------------------------------------------
  std::uint64_t conn_count() override {
    std::lock_guard lock(mutex);
    return conns_.size();
  }
  std::string node_id_hex() override { return std::string(kOwnId); }
  base::Json own_addr() override { return peer_addr(kOwnId); }

  base::IoResult<nethost::DialedConn> dial(const nethost::EndpointAddr& addr) override {
    std::unique_lock lock(mutex);
    // Counted before the hold, so a test can wait for `dials` to reach 1 while the dial itself is
    // still blocked.
    ++dials;
    changed_.notify_all();
    // The wait gives up the mutex, so other calls go on while a dial is held.
    changed_.wait(lock, [&] { return !hold_dials; });
    // Read after the hold, so a test can choose the outcome while the dial is waiting. A failed
    // dial uses up no connection id.
    if (dial_error) return base::io_fail(base::IoErrorKind::other, *dial_error);
    const std::uint64_t id = next_conn_id_++;
    conns_[id] = Conn{quic::node_id_hex(addr.node_id), quic::endpoint_addr_to_json(addr)};
    return nethost::DialedConn{id, conns_[id].remote_id_hex};
  }
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override {
    std::lock_guard lock(mutex);
    dial_ops_[op_id] = conn_id;
  }
  std::optional<std::uint64_t> lookup_dial_op(std::uint64_t op_id) override {
    std::lock_guard lock(mutex);
    return find(dial_ops_, op_id);
  }
  std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) override {
    std::lock_guard lock(mutex);
    auto row = conns_.find(conn_id);
    if (row == conns_.end()) return std::nullopt;
    return row->second.remote_id_hex;
  }
  base::Json conn_remote_addr(std::uint64_t conn_id) override {
    std::lock_guard lock(mutex);
    auto row = conns_.find(conn_id);
    // An unknown connection and the loopback one both give a default Json; conn_remote_id_hex
    // tells them apart.
    return row == conns_.end() ? base::Json() : row->second.addr;
  }
  nethost::DialedConn dial_loopback() override {
    std::lock_guard lock(mutex);
    // The loopback connection is made once and then shared, with an id from the same counter as
    // dialed ones: after one successful dial took 1 it gets 2, and later calls return 2 again.
    if (!loopback_) {
      loopback_ = next_conn_id_++;
      conns_[*loopback_] = Conn{std::string(kOwnId), base::Json()};
    }
    return nethost::DialedConn{*loopback_, std::string(kOwnId)};
  }

  base::IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) override {
    std::lock_guard lock(mutex);
    ++opens;
    auto row = conns_.find(conn_id);
    if (row == conns_.end()) {
      return base::io_fail(base::IoErrorKind::not_found, "no such conn " + std::to_string(conn_id));
    }
    // One open on the loopback connection adds two rows. On a fresh host the far end becomes
    // stream 1, not initiated locally, and the caller gets stream 2; list_streams shows both.
    if (loopback_ && conn_id == *loopback_) {
      // The far end first, then the near end that the opener gets.
      add_stream(conn_id, row->second.remote_id_hex, false);
    }
    return add_stream(conn_id, row->second.remote_id_hex, true);
  }
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) override {
    std::lock_guard lock(mutex);
    open_ops_[op_id] = stream_id;
  }
  std::optional<std::uint64_t> lookup_stream_open_op(std::uint64_t op_id) override {
    std::lock_guard lock(mutex);
    return find(open_ops_, op_id);
  }
  base::IoResult<void> send_on_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                      bool finish) override {
    std::lock_guard lock(mutex);
    if (!streams_.contains(stream_id)) {
      return base::io_fail(base::IoErrorKind::not_found,
                           "no such stream " + std::to_string(stream_id));
    }
    if (send_error) return base::io_fail(base::IoErrorKind::other, *send_error);
    sent.append(bytes.begin(), bytes.end());
    // Finishing is only noted down; the stream stays in the table and takes further sends.
    if (finish) finished_streams.push_back(stream_id);
    return {};
  }
  std::vector<wire::NetStreamInfo> list_streams() override {
    std::lock_guard lock(mutex);
    std::vector<wire::NetStreamInfo> out;
    for (const auto& [id, stream] : streams_) out.push_back(stream.info);
    return out;
  }

  base::IoResult<void> subscribe_stream(std::uint64_t stream_id,
                                        const std::shared_ptr<wire::ConnWriter>& writer,
                                        std::uint64_t from_seq) override {
    std::lock_guard lock(mutex);
    auto row = streams_.find(stream_id);
    if (row == streams_.end()) {
      return base::io_fail(base::IoErrorKind::not_found,
                           "no such stream " + std::to_string(stream_id));
    }
    // A stream has one subscriber, so a later one replaces the earlier. No data is ever replayed:
    // the end-of-stream event goes out at the very position asked for.
    row->second.subscriber = writer;
    // Like the real net host, the replay goes straight onto the subscriber's connection.
    send_event(*writer, wire::net_stream_eof_envelope(stream_id, from_seq));
    return {};
  }
  void unsubscribe_stream(std::uint64_t stream_id,
                          const std::shared_ptr<wire::ConnWriter>& writer) override {
    {
      std::lock_guard lock(mutex);
      // Recorded before the lookup, so a call for an unknown stream or by a writer that isn't
      // subscribed shows up too.
      unsubscribes.push_back({stream_id, writer.get()});
      auto row = streams_.find(stream_id);
      // The writer is compared so that a late unsubscribe from a replaced subscriber doesn't
      // remove its successor.
      if (row != streams_.end() && row->second.subscriber == writer) row->second.subscriber.reset();
    }
    changed_.notify_all();
  }
  void subscribe_presence(const std::shared_ptr<wire::ConnWriter>& writer,
                          std::uint64_t from_seq) override {
    std::lock_guard lock(mutex);
    presence_subscriber_ = writer;
    // This event is fixed apart from its sequence number and says nothing about the rows in
    // conns_.
    send_event(*writer,
               net_presence_envelope(wire::NetPresenceEvent{from_seq, "connected", 1, "peer"}));
  }
  void unsubscribe_presence(const std::shared_ptr<wire::ConnWriter>& writer) override {
    {
      std::lock_guard lock(mutex);
      // An empty stream id marks this entry as a presence one in the list shared with streams.
      unsubscribes.push_back({std::nullopt, writer.get()});
      if (presence_subscriber_ == writer) presence_subscriber_.reset();
    }
    changed_.notify_all();
  }

  pairing::PairJoinOutcome spawn_pair_join(
      std::string_view subnet, std::string_view /*code*/,
      std::optional<nethost::EndpointAddr> responder) override {
    std::lock_guard lock(mutex);
    pair_join_subnet = std::string(subnet);
    pair_join_responder = std::move(responder);
    // The outcome is returned as a copy, so it answers every later join as well until the test
    // changes it.
    return pair_join_outcome;
  }

 private:
  struct Conn {
    std::string remote_id_hex;
    base::Json addr;
  };
  struct Stream {
    wire::NetStreamInfo info;
    std::shared_ptr<wire::ConnWriter> subscriber;
  };

  static std::optional<std::uint64_t> find(const std::map<std::uint64_t, std::uint64_t>& map,
                                           std::uint64_t key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }

  // The caller must already hold the mutex and have checked the connection; locking here would
  // deadlock, as the mutex isn't recursive.
  std::uint64_t add_stream(std::uint64_t conn_id, const std::string& remote_id_hex,
                           bool initiated_locally) {
    const std::uint64_t id = next_stream_id_++;
    streams_[id] =
        Stream{wire::NetStreamInfo{id, conn_id, remote_id_hex, 0, false, initiated_locally}, {}};
    return id;
  }

  // Shared by held dials and wait_until callers, which is why the notifying calls wake all waiters
  // and not just one.
  std::condition_variable changed_;
  // Ids only count up, so one freed by drop_conn is never given to another connection.
  std::uint64_t next_conn_id_ = 1;
  std::uint64_t next_stream_id_ = 1;
  std::map<std::uint64_t, Conn> conns_;
  std::optional<std::uint64_t> loopback_;
  std::map<std::uint64_t, Stream> streams_;
  std::map<std::uint64_t, std::uint64_t> dial_ops_;
  std::map<std::uint64_t, std::uint64_t> open_ops_;
  std::shared_ptr<wire::ConnWriter> presence_subscriber_;
};

}  // namespace yav::broker::testing
