#pragma once

// Test code only: two brokers with net hosts, A and B, joined by one connection, in one object.
// Each listens on an abstract socket of its own and speaks just enough of the broker protocol for
// transfers: "net-status", "net-dial", "net-stream-open", "net-stream-send", "net-stream-subscribe"
// and "net-streams". Like the real pair it keeps every stream's bytes as numbered chunks of at
// most `piece` bytes per direction, replays them to a subscriber from any seq, sends
// "net-stream-eof" after the other side's finish, lists a stream at the accepting node once its
// first bytes arrived, and detaches a brain that leaves from the streams it subscribed to.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/unique_fd.hpp"

namespace yav::xfer::test {

class FakeMesh {
 public:
  enum Node { A = 0, B = 1 };

  explicit FakeMesh(std::size_t piece = 65536);
  ~FakeMesh();
  FakeMesh(const FakeMesh&) = delete;
  FakeMesh& operator=(const FakeMesh&) = delete;

  [[nodiscard]] const std::string& socket_name(Node node) const { return names_[node]; }
  [[nodiscard]] const std::string& node_id(Node node) const { return ids_[node]; }

  // Waits (at most 10 s) until `node` lists a stream that is not among the first `known` it
  // listed, and gives its id there; 0 when none came.
  [[nodiscard]] std::uint64_t wait_for_stream(Node node, std::size_t known = 0);
  // Every byte sent so far on the stream `stream_id` (as `from` knows it) by `from`.
  [[nodiscard]] std::string sent_by(Node from, std::uint64_t stream_id);
  // How many "net-stream-send"s carried those bytes.
  [[nodiscard]] std::size_t sends_by(Node from, std::uint64_t stream_id);

 private:
  struct Connection;
  struct Stream;

  void accept_loop(Node node);
  void serve(const std::shared_ptr<Connection>& conn);
  // Answers one command; called with the lock held.
  void handle(Connection& conn, const std::string& kind, const base::Json& payload);
  void handle_send(Connection& conn, std::uint64_t stream_id, std::string_view data_b64,
                   std::optional<std::uint64_t> op_id, bool finish);
  Stream* find(Node node, std::uint64_t id);
  void deliver(Stream& stream, Node to, std::uint64_t from_seq);

  std::size_t piece_;
  std::string names_[2];
  std::string ids_[2];
  base::UniqueFd listeners_[2];
  std::thread accept_threads_[2];
  std::vector<std::thread> threads_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::uint64_t next_id_[2] = {1, 101};
};

}  // namespace yav::xfer::test
