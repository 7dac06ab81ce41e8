/*
 * Runs two socket-served nodes inside one process and passes stream bytes between them in memory.
 * Each node's accept thread hands every connection it takes to a serving thread, which checks the
 * hello, then decodes frames and passes them to the command handlers; a second thread per
 * connection writes out its queued frames. Commands from both nodes are applied one at a time
 * under mutex_, which guards the streams, ids and connection list. Where a connection's own mutex
 * is needed too, it is taken after mutex_. Bytes sent at one node are stored under the other
 * node's index and pushed to that node's subscriber, if it has one.
 */
#include "xfer/tests/fake_mesh.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "base/base64.hpp"
#include "wire/codec.hpp"
#include "wire/msg.hpp"
#include "wire/stream_frame.hpp"
#include "wire/transport.hpp"

namespace yav::xfer::test {

using base::Json;

struct FakeMesh::Connection {
  Node node = A;
  int fd = -1;  // for shutdown only; the halves own the descriptors
  std::optional<wire::IpcReadHalf> reader;
  std::optional<wire::IpcWriteHalf> writer;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> out;
  bool closed = false;

  void enqueue(const wire::Envelope& envelope) {
    auto frame = encode_frame(envelope);
    if (frame) enqueue_frame(std::move(*frame));
  }
  // Only queues, never touches the socket, so handlers can call it while holding mutex_ and a slow
  // reader does not stall the other connections.
  void enqueue_frame(std::string frame) {
    std::lock_guard lock(mutex);
    out.push_back(std::move(frame));
    ready.notify_one();
  }
};

struct FakeMesh::Stream {
  // The same stream has a different id at each node: the counters start at 1 for A and 101 for B,
  // so the first stream is 1 at A and 101 at B, whichever side opened it.
  std::uint64_t id_at[2] = {0, 0};
  Node opener = A;
  std::vector<std::string> chunks[2];  // chunks[n]: the bytes that arrive at node n
  std::size_t sends[2] = {0, 0};       // sends[n]: "net-stream-send"s that brought them
  bool finished[2] = {false, false};   // finished[n]: the other side sent its finish
  // Not owned. A later subscribe at the same node replaces the pointer, and serve() clears it
  // before the connection goes away.
  Connection* subscriber[2] = {nullptr, nullptr};
};

namespace {

// Together with the process id this keeps socket names distinct between meshes in one process and
// between test processes running at once.
std::atomic<int> mesh_counter{0};

base::UniqueFd listen_on(const std::string& name) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays zero, which marks an abstract name on Linux, so the name itself starts at
  // index 1.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The exact length matters: in an abstract name every byte within it counts, so passing the
  // whole struct size would bind a different, zero-padded name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

template <class R>
std::optional<R> payload_as(const Json& payload) {
  auto record = base::decode_payload<R>(payload);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

FakeMesh::FakeMesh(std::size_t piece) : piece_(piece) {
  const std::string base =
      "yav-fake-mesh-" + std::to_string(::getpid()) + "-" + std::to_string(mesh_counter++);
  names_[A] = base + "-a";
  names_[B] = base + "-b";
  ids_[A] = std::string(64, 'a');
  ids_[B] = std::string(64, 'b');
  for (const Node node : {A, B}) {
    listeners_[node] = listen_on(names_[node]);
    accept_threads_[node] = std::thread([this, node] { accept_loop(node); });
  }
}

FakeMesh::~FakeMesh() {
  {
    std::lock_guard lock(mutex_);
    // Set before the listeners are shut down, so a connection accepted during teardown is dropped
    // instead of being served.
    stopping_ = true;
  }
  for (const Node node : {A, B}) {
    ::shutdown(listeners_[node].get(), SHUT_RDWR);
    accept_threads_[node].join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const auto& conn : connections_) ::shutdown(conn->fd, SHUT_RDWR);
    // Both accept threads have ended, so nothing can be added to threads_ now. The joins happen
    // without the lock because each serve() needs mutex_ for its own cleanup and would otherwise
    // deadlock.
    threads = std::move(threads_);
  }
  for (auto& thread : threads) thread.join();
}

void FakeMesh::accept_loop(Node node) {
  for (;;) {
    base::UniqueFd fd(::accept4(listeners_[node].get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::lock_guard lock(mutex_);
    if (!fd || stopping_) return;
    auto conn = std::make_shared<Connection>();
    conn->node = node;
    conn->fd = fd.get();
    auto halves = wire::IpcStream(std::move(fd)).split();
    if (!halves) continue;
    conn->reader.emplace(std::move(halves->first));
    conn->writer.emplace(std::move(halves->second));
    connections_.push_back(conn);
    // The thread holds its own reference, so the connection outlives its removal from
    // connections_.
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void FakeMesh::serve(const std::shared_ptr<Connection>& conn) {
  std::thread writer([conn] {
    std::unique_lock lock(conn->mutex);
    for (;;) {
      conn->ready.wait(lock, [&] { return conn->closed || !conn->out.empty(); });
      // The queue is tested, not the closed flag, so frames queued before closing are still
      // written.
      if (conn->out.empty()) return;
      std::string frame = std::move(conn->out.front());
      conn->out.pop_front();
      // Released during the write, which can block; otherwise enqueue_frame() would wait on the
      // socket while its caller holds mutex_.
      lock.unlock();
      const bool ok =
          conn->writer->write_all(std::as_bytes(std::span(frame.data(), frame.size()))).has_value();
      lock.lock();
      if (!ok) return;
    }
  });
  auto hello = read_frame(*conn->reader);
  if (hello && check_hello(*hello, wire::Role::brain)) {
    std::string text;
    for (;;) {
      // The data of a send is read in place, as a broker would; anything else the general way.
      std::array<std::byte, wire::kFrameHeaderLen> header;
      if (!conn->reader->read_exact(header)) break;
      const auto len = wire::frame_text_len(header);
      if (!len) break;
      text.resize(*len);
      if (!conn->reader->read_exact(std::as_writable_bytes(std::span(text.data(), text.size())))) {
        break;
      }
      // A send this parser does not take still reaches handle_send() through handle(), so both
      // routes have the same effect.
      if (const auto send = wire::parse_stream_send_text(text)) {
        std::lock_guard lock(mutex_);
        handle_send(*conn, send->stream_id, send->data_b64, send->op_id, send->finish);
        continue;
      }
      auto envelope = wire::parse_envelope(text);
      if (!envelope) break;
      std::lock_guard lock(mutex_);
      handle(*conn, envelope->kind, envelope->payload);
    }
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_) {
      // Only the connection's own node slot can point to it, and the comparison leaves a newer
      // subscriber in place.
      if (stream->subscriber[conn->node] == conn.get()) stream->subscriber[conn->node] = nullptr;
    }
    std::erase(connections_, conn);
  }
  {
    std::lock_guard lock(conn->mutex);
    // By now no stream or handler can queue more here. Changing the flag under the mutex keeps the
    // writer from missing the wake-up between its test and its wait.
    conn->closed = true;
    conn->ready.notify_one();
  }
  writer.join();
}

// Needs mutex_ held. The pointer stays valid after streams_ grows, since the vector holds owning
// pointers and no stream is removed.
FakeMesh::Stream* FakeMesh::find(Node node, std::uint64_t id) {
  for (auto& stream : streams_) {
    if (stream->id_at[node] == id) return stream.get();
  }
  return nullptr;
}

// Sequence numbers are indexes into the chunk list: with 3 chunks stored, from_seq 1 queues 1 and
// 2, and from_seq 3 queues nothing.
void FakeMesh::deliver(Stream& stream, Node to, std::uint64_t from_seq) {
  Connection* conn = stream.subscriber[to];
  if (conn == nullptr) return;
  const auto& chunks = stream.chunks[to];
  for (std::uint64_t seq = from_seq; seq < chunks.size(); ++seq) {
    const auto& chunk = chunks[seq];
    std::string frame;
    wire::encode_stream_data_frame(
        frame, stream.id_at[to], seq,
        std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    conn->enqueue_frame(std::move(frame));
  }
}

void FakeMesh::handle(Connection& conn, const std::string& kind, const Json& payload) {
  const Node me = conn.node;
  const Node peer = me == A ? B : A;
  const auto fail = [&](const std::string& message) {
    conn.enqueue(wire::error_envelope(message));
  };

  if (kind == "net-status") {
    conn.enqueue(wire::record_envelope(
        "net-status-reply", wire::NetStatusReply{true, ids_[me], Json{{"node_id", ids_[me]}}, 1}));
  } else if (kind == "net-dial") {
    const auto req = payload_as<wire::NetDialReq>(payload);
    if (!req) return fail("bad net-dial");
    conn.enqueue(
        wire::net_dialed_envelope(1, ids_[peer], req->op_id, true, Json{{"node_id", ids_[peer]}}));
  } else if (kind == "net-stream-open") {
    const auto req = payload_as<wire::NetStreamOpenReq>(payload);
    // 1 is the connection id that the dial reply hands out.
    if (!req || req->conn_id != 1) return fail("no such conn");
    auto stream = std::make_unique<Stream>();
    stream->opener = me;
    stream->id_at[me] = next_id_[me]++;
    stream->id_at[peer] = next_id_[peer]++;
    conn.enqueue(wire::record_envelope(
        "net-stream-opened", wire::NetStreamOpened{stream->id_at[me], 1, req->op_id, true}));
    streams_.push_back(std::move(stream));
  } else if (kind == "net-stream-send") {
    const auto req = payload_as<wire::NetStreamSendReq>(payload);
    if (!req) return fail("bad net-stream-send");
    handle_send(conn, req->stream_id, req->data_b64, req->op_id, req->finish);
  } else if (kind == "net-stream-subscribe") {
    const auto req = payload_as<wire::NetStreamSubscribeReq>(payload);
    if (!req) return fail("bad net-stream-subscribe");
    Stream* stream = find(me, req->stream_id);
    if (stream == nullptr) return fail("no such stream: " + std::to_string(req->stream_id));
    // Registration, replay and a possible eof happen under one hold of mutex_, so no new chunk can
    // slip in between, be lost or arrive twice.
    stream->subscriber[me] = &conn;
    deliver(*stream, me, req->from_seq);
    if (stream->finished[me]) {
      conn.enqueue(wire::net_stream_eof_envelope(stream->id_at[me], stream->chunks[me].size()));
    }
  } else if (kind == "net-streams") {
    wire::NetStreamsReply reply;
    for (const auto& stream : streams_) {
      // The opener sees its stream at once; the other node sees it after the first bytes, or after
      // a finish that carried none.
      const bool visible =
          stream->opener == me || !stream->chunks[me].empty() || stream->finished[me];
      if (!visible) continue;
      reply.streams.push_back(wire::NetStreamInfo{stream->id_at[me], 1, ids_[peer],
                                                  stream->chunks[me].size(), stream->finished[me],
                                                  stream->opener == me});
    }
    conn.enqueue(record_envelope("net-streams-reply", reply));
  } else {
    fail("unknown command " + kind);
  }
}

void FakeMesh::handle_send(Connection& conn, std::uint64_t stream_id, std::string_view data_b64,
                           std::optional<std::uint64_t> op_id, bool finish) {
  const Node me = conn.node;
  const Node peer = me == A ? B : A;
  Stream* stream = find(me, stream_id);
  if (stream == nullptr) {
    return conn.enqueue(wire::error_envelope("no such stream: " + std::to_string(stream_id)));
  }
  // Each direction finishes separately: this refuses further sends from the side that finished,
  // while the peer can still send.
  if (stream->finished[peer]) return conn.enqueue(wire::error_envelope("stream finished"));
  auto bytes = base::decode_b64(data_b64);
  if (!bytes) return conn.enqueue(wire::error_envelope("bad base64"));
  auto& chunks = stream->chunks[peer];
  ++stream->sends[peer];
  // With piece_ 4 and 2 chunks stored, a 10-byte send adds chunks of 4, 4 and 2 bytes as seq 2, 3
  // and 4. Short chunks are not topped up by later sends, and an empty send adds none.
  const std::uint64_t first = chunks.size();
  for (std::size_t at = 0; at < bytes->size(); at += piece_) {
    const std::size_t n = std::min(piece_, bytes->size() - at);
    chunks.emplace_back(reinterpret_cast<const char*>(bytes->data() + at), n);
  }
  deliver(*stream, peer, first);
  if (finish) {
    stream->finished[peer] = true;
    if (Connection* sub = stream->subscriber[peer]) {
      // Queued after the data, and carries the chunk count, which is one past the last seq.
      sub->enqueue(wire::net_stream_eof_envelope(stream->id_at[peer], chunks.size()));
    }
  }
  if (op_id) conn.enqueue(record_envelope("net-sent", wire::NetSent{stream_id, *op_id, true}));
  // A stream becomes visible to the node that did not open it only through a send, so this is the
  // one place that needs to wake wait_for_stream().
  changed_.notify_all();
}

std::uint64_t FakeMesh::wait_for_stream(Node node, std::size_t known) {
  std::unique_lock lock(mutex_);
  std::uint64_t found = 0;
  changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    std::size_t listed = 0;
    for (const auto& stream : streams_) {
      const bool visible =
          stream->opener == node || !stream->chunks[node].empty() || stream->finished[node];
      if (!visible || stream->opener == node) continue;
      // Counts streams the peer opened, in opening order: with known 1, the first visible one is
      // skipped and the second is returned.
      if (listed++ == known) {
        found = stream->id_at[node];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string FakeMesh::sent_by(Node from, std::uint64_t stream_id) {
  std::lock_guard lock(mutex_);
  Stream* stream = find(from, stream_id);
  if (stream == nullptr) return {};
  std::string all;
  // Sent bytes are filed under the receiving node, hence the opposite index.
  for (const auto& chunk : stream->chunks[from == A ? B : A]) all += chunk;
  return all;
}

std::size_t FakeMesh::sends_by(Node from, std::uint64_t stream_id) {
  std::lock_guard lock(mutex_);
  Stream* stream = find(from, stream_id);
  return stream == nullptr ? 0 : stream->sends[from == A ? B : A];
}

}  // namespace yav::xfer::test
