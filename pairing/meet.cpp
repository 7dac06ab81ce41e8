/*
 * Lets two nodes that share only a subnet name and a rough clock find each other. The serving half
 * binds an endpoint under a key derived from both, reads one probe per connection and writes back
 * a length-prefixed JSON address. The searching half derives the same ids, probes them side by
 * side, and dials the address in the first usable reply for pairing. ServedMeets links the halves
 * within one node: its entries, held under a mutex, let a search skip the endpoints the node
 * serves itself. Failures travel as MeetError, whose kind decides what a search reports.
 */
#include "pairing/meet.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/printable.hpp"
#include "pairing/bytes.hpp"
#include "pairing/rendezvous.hpp"
#include "quic/lookup.hpp"
#include "quic/task_set.hpp"

namespace yav::pairing {
namespace {

using AddrResult = std::expected<quic::EndpointAddr, MeetError>;

// Returns the bare unexpected, which converts to whatever expected type the calling coroutine
// yields, so the connection and address paths share it.
std::unexpected<MeetError> fail(std::string_view what, const std::string& text) {
  return std::unexpected(meet_protocol_error(std::string(what) + text));
}

}  // namespace

// The closing std::get relies on Protocol being the only alternative left after the two checks; a
// new alternative needs its own branch above, or std::get throws.
std::string MeetError::display() const {
  if (const auto* endpoint = std::get_if<Endpoint>(&error))
    return "rendezvous meet: " + endpoint->error.display();
  if (const auto* nobody = std::get_if<NobodyServing>(&error))
    return "no holder of subnet '" + base::printable(nobody->subnet) + "' serves its rendezvous";
  return "rendezvous meet protocol error: " + std::get<Protocol>(error).text;
}

MeetError meet_protocol_error(std::string text) {
  return MeetError{MeetError::Protocol{std::move(text)}};
}

// A moved-from entry has a null owner and must not erase, since the iterator now belongs to the
// entry it was moved into. The shared owner keeps the map alive until this erase, and multimap
// iterators stay valid while other entries come and go.
ServedMeets::Entry::~Entry() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->served_.erase(at_);
  }
  owner_->changed_.notify_all();
}

// Each call adds its own element, even for an id already present, so dropping one entry leaves the
// others of that id served. The pointer is moved into the entry last, because the lock and the
// notify still need it.
ServedMeets::Entry ServedMeets::add(std::shared_ptr<ServedMeets> meets, const quic::NodeId& id,
                                    std::vector<quic::SocketAddr> addresses) {
  Map::iterator at;
  {
    std::lock_guard lock(meets->mutex_);
    at = meets->served_.emplace(id, std::move(addresses));
  }
  meets->changed_.notify_all();
  return Entry(std::move(meets), at);
}

// Joins the lists of all elements under the id. An id registered with no addresses gives an empty
// list, not nullopt, and others_serving depends on that difference.
std::optional<std::vector<quic::SocketAddr>> ServedMeets::addresses(const quic::NodeId& id) const {
  std::lock_guard lock(mutex_);
  auto [first, last] = served_.equal_range(id);
  if (first == last) return std::nullopt;
  std::vector<quic::SocketAddr> out;
  for (; first != last; ++first) out.insert(out.end(), first->second.begin(), first->second.end());
  return out;
}

// The predicate is checked before the first wait, so an id already served returns at once; at the
// limit the result is the predicate's last value.
bool ServedMeets::wait_served(const quic::NodeId& id,
                              std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return served_.contains(id); });
}

// The key depends on nothing but subnet and step, which is why find_rendezvous can work out the
// same node id without having talked to the holder.
quic::Task<std::expected<quic::Endpoint, net::EndpointError>> serve_rendezvous(
    net::RelayChoice relay, std::string subnet, std::uint64_t step, bool no_mdns,
    net::BindConfig bind) {
  // The key goes out of scope (and is wiped) once the bind is done.
  const proto::Identity key = rendezvous_id(rendezvous_value(subnet, step));
  std::vector<std::string> alpns(1, std::string(kMeetAlpn));
  co_return co_await net::bind_endpoint(key, std::move(relay), no_mdns, std::move(alpns), bind);
}

namespace {

// Shared by both serving loops, so a closed endpoint looks the same to either caller.
MeetError meet_closed() {
  return MeetError{MeetError::Endpoint{
      net::EndpointError{net::EndpointError::Kind::Bind, "meet endpoint closed"}}};
}

// The handshake, the probe and the reply; the connection, for the close wait.
quic::Task<std::expected<quic::Connection, MeetError>> answer_probe(
    net::IncomingConnection incoming, quic::EndpointAddr main_addr) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return fail("connecting: ", conn.error());
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return fail("accept_bi: ", stream.error());
  // Whatever the probe holds, within the limit, is answered the same way.
  if (auto probe = co_await stream->recv.read_to_end(kMaxMeetMessage); !probe) {
    co_return fail("read probe: ", probe.error());
  }
  const std::string json = base::dump_compact(quic::endpoint_addr_to_json(main_addr));
  std::vector<std::uint8_t> reply;
  reply.reserve(4 + json.size());
  // The frame is a four-byte big-endian length, then the JSON: 300 bytes of text go out as 00 00
  // 01 2C followed by the text. read_meet_reply expects exactly this.
  append_be32(reply, static_cast<std::uint32_t>(json.size()));
  append_bytes(reply, text_bytes(json));
  if (auto written = co_await stream->send.write_all(reply); !written) {
    co_return fail("write addr: ", written.error());
  }
  if (auto finished = co_await stream->send.finish(); !finished) {
    co_return fail("finish: ", finished.error());
  }
  // The connection is handed back, not dropped here, so that it stays open while the reply is
  // still on its way.
  co_return std::move(*conn);
}

// Takes its arguments by value because the task runs on beside the accept loop. The int is only
// there to give the task set a result type.
quic::Task<int> serve_and_report(
    net::IncomingConnection incoming, quic::EndpointAddr main_addr,
    std::chrono::steady_clock::duration limit,
    std::function<void(const std::expected<void, MeetError>&)> report) {
  report(co_await serve_prober(std::move(incoming), std::move(main_addr), limit));
  co_return 0;
}

}  // namespace

quic::Task<std::expected<void, MeetError>> serve_prober(net::IncomingConnection incoming,
                                                        quic::EndpointAddr main_addr,
                                                        std::chrono::steady_clock::duration limit) {
  // Fixed before the answer so both waits share one limit: with 7 s allowed and an answer after 2
  // s, the close gets at most 5 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto answered =
      co_await quic::with_timeout(answer_probe(std::move(incoming), std::move(main_addr)), limit);
  // The outer level is empty on a timeout, the inner one holds the exchange's own error. The
  // seconds in the text are truncated, so 1500 ms reads as 1s.
  if (!answered) {
    co_return std::unexpected(meet_protocol_error(
        "prober silent for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s"));
  }
  if (!*answered) co_return std::unexpected(std::move(answered->error()));
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero())
    (void)co_await quic::with_timeout((*answered)->closed(), left);
  co_return std::expected<void, MeetError>{};
}

quic::Task<std::expected<void, MeetError>> serve_meet_once(
    const quic::Endpoint& meet, const quic::EndpointAddr& main_addr,
    std::chrono::steady_clock::duration limit) {
  // This wait has no bound; the limit starts to count once a connection has come in.
  auto incoming = co_await net::accept_incoming(meet);
  if (!incoming) co_return std::unexpected(meet_closed());
  co_return co_await serve_prober(std::move(*incoming), main_addr, limit);
}

quic::Task<MeetError> serve_meet_probers(
    const quic::Endpoint& meet, quic::EndpointAddr main_addr,
    std::function<void(const std::expected<void, MeetError>&)> report, MeetServing serving) {
  quic::TaskSet<int> probers(co_await asio::this_coro::executor);
  std::size_t running = 0;
  for (;;) {
    // A slot is freed before the next accept: with 8 allowed and 8 running, one must end first.
    // The floor of 1 matters, since with 0 the loop would be entered with nothing running and the
    // decrement would wrap the counter.
    while (running >= std::max<std::size_t>(serving.max_probers, 1)) {
      (void)co_await probers.next();
      --running;
    }
    auto incoming = co_await net::accept_incoming(meet);
    if (!incoming) co_return meet_closed();
    probers.spawn(serve_and_report(std::move(*incoming), main_addr, serving.limit, report));
    ++running;
  }
}

quic::Task<AddrResult> read_meet_reply(PairRecv& recv) {
  std::array<std::uint8_t, 4> length;
  if (auto read = co_await recv.read_exact(length); !read)
    co_return fail("read len: ", read.error());
  const std::uint64_t n = read_be(length);
  // Checked before the buffer is allocated, since four bytes from the peer could otherwise ask for
  // almost 4 GiB. A length of 4096 passes, 4097 does not.
  if (n > kMaxMeetMessage) co_return fail("meet reply too large: ", std::to_string(n));
  std::vector<std::uint8_t> body(n);
  if (auto read = co_await recv.read_exact(body); !read)
    co_return fail("read addr: ", read.error());
  auto parsed = base::parse_json_text(bytes_text(body));
  if (!parsed) co_return fail("decode addr: ", parsed.error().message);
  auto addr = quic::endpoint_addr_from_json(parsed->value());
  if (!addr) co_return fail("decode addr: ", addr.error());
  co_return std::move(*addr);
}

quic::Task<AddrResult> meet_probe(quic::Endpoint endpoint, quic::EndpointAddr meet_addr) {
  auto conn =
      co_await net::connect_with_alpn(endpoint, std::move(meet_addr), std::string(kMeetAlpn));
  // Only a failed dial gives the Endpoint kind here; each later failure is a Protocol error.
  // find_rendezvous tells by this whether a meet endpoint was reached.
  if (!conn) co_return std::unexpected(MeetError{MeetError::Endpoint{std::move(conn.error())}});
  auto stream = co_await conn->open_bi();
  if (!stream) co_return fail("open_bi: ", stream.error());
  static constexpr std::array<std::uint8_t, 1> kProbe{0x01};
  if (auto written = co_await stream->send.write_all(kProbe); !written) {
    co_return fail("write probe: ", written.error());
  }
  // answer_probe reads to the end of the stream, so without this the holder would not reply.
  if (auto finished = co_await stream->send.finish(); !finished) {
    co_return fail("finish probe: ", finished.error());
  }
  PairRecv recv(std::move(stream->recv));
  auto addr = co_await read_meet_reply(recv);
  // An oversized reply drops the connection without the close.
  if (addr) conn->close(0, "met");
  co_return addr;
}

namespace {

// The meet endpoints of `meet_id` that are not this node's own: none when the node serves no
// such endpoint (the dial's lookup finds them all), an empty list when only its own is known.
std::optional<std::vector<quic::SocketAddr>> others_serving(const quic::NodeId& meet_id,
                                                            const ServedMeets* own_meets) {
  if (own_meets == nullptr) return std::nullopt;
  auto own = own_meets->addresses(meet_id);
  if (!own) return std::nullopt;
  std::vector<quic::SocketAddr> others = quic::lookup_addresses(meet_id);
  // If the lookup gives A and B and this node serves at A, B is left; if it gives A alone, the
  // list ends up empty.
  std::erase_if(others, [&](const quic::SocketAddr& a) {
    return std::find(own->begin(), own->end(), a) != own->end();
  });
  return others;
}

}  // namespace

quic::Task<AddrResult> probe_with_timeout(quic::Endpoint endpoint, quic::NodeId meet_id,
                                          std::chrono::steady_clock::duration timeout,
                                          std::shared_ptr<const ServedMeets> own_meets) {
  quic::EndpointAddr addr;
  addr.node_id = meet_id;
  if (auto others = others_serving(meet_id, own_meets.get())) {
    // Must fail here: an address with no direct addresses is what an id-only dial looks like, and
    // its lookup would lead back to this node's own endpoint.
    if (others->empty()) {
      co_return std::unexpected(MeetError{MeetError::Endpoint{net::EndpointError{
          net::EndpointError::Kind::Connect, "only this node serves the meet endpoint"}}});
    }
    addr.direct_addresses = std::move(*others);
  }
  auto outcome =
      co_await quic::with_timeout(meet_probe(std::move(endpoint), std::move(addr)), timeout);
  if (!outcome) co_return std::unexpected(meet_protocol_error("meet probe timed out"));
  co_return std::move(*outcome);
}

quic::Task<std::expected<quic::Connection, MeetError>> find_rendezvous(
    quic::Endpoint endpoint, std::string subnet, std::uint64_t step,
    std::chrono::steady_clock::duration probe_timeout,
    std::shared_ptr<const ServedMeets> own_meets) {
  quic::TaskSet<AddrResult> probes(co_await asio::this_coro::executor);
  for (const RendezvousValue& value : rendezvous_window(subnet, step)) {
    const proto::PublicKey key = proto::public_key(rendezvous_id(value));
    probes.spawn(
        probe_with_timeout(endpoint, proto::public_key_bytes(key), probe_timeout, own_meets));
  }
  const quic::NodeId own_id = endpoint.id();
  MeetError pending = meet_protocol_error("rendezvous window empty");
  // A probe whose dial fails never met anyone: when all fail so, nobody serves the subnet (the
  // meet id in the dial's error says nothing to a user).
  bool reached_any = false;
  while (auto next = co_await probes.next()) {
    // The outer level is the task's own failure, the inner one below is the probe's result.
    if (!*next) {
      pending = meet_protocol_error("probe task: " + next->error());
      reached_any = true;
      continue;
    }
    if (!**next) {
      pending = std::move(next->value().error());
      // Sticky across probes: after one bad reply and two failed dials the caller gets the last
      // error, not NobodyServing.
      reached_any = reached_any || !std::holds_alternative<MeetError::Endpoint>(pending.error);
      continue;
    }
    reached_any = true;
    quic::EndpointAddr found = std::move(next->value().value());
    // Skips this reply only; the probes still running may yet name another holder.
    if (found.node_id == own_id) {
      pending = meet_protocol_error("meet reply names this node");
      continue;
    }
    // From here the search is committed to this holder: if the dial below fails, no other probe is
    // left to fall back on.
    probes.abort_all();
    // Bounded like a probe: the holder has just answered, and a silent one must not hold the
    // search for good.
    auto conn = co_await quic::with_timeout(
        net::connect_with_alpn(endpoint, std::move(found), std::string(kPairAlpn)), probe_timeout);
    if (!conn) {
      co_return std::unexpected(MeetError{MeetError::Endpoint{net::EndpointError{
          net::EndpointError::Kind::Connect, "no answer from the seed holder"}}});
    }
    if (!*conn) co_return std::unexpected(MeetError{MeetError::Endpoint{std::move(conn->error())}});
    co_return std::move(**conn);
  }
  if (!reached_any) co_return std::unexpected(MeetError{MeetError::NobodyServing{subnet}});
  co_return std::unexpected(std::move(pending));
}

}  // namespace yav::pairing
