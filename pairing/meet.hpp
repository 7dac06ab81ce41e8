#pragma once

// The meet: during each TOTP step a seed holder serves a short-lived endpoint keyed by the
// rendezvous of its subnet and the step, and answers each probe with the address of its main
// endpoint; a joiner probes the window of steps around its own clock and dials the first address
// it learns with "yav-core/pair/0", whose server key the connection checks. Everything here runs
// on the net host's runtime; nothing prints, retries or sleeps.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/endpoint.hpp"
#include "pairing/wire_io.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"

namespace yav::pairing {

inline constexpr std::string_view kPairAlpn = "yav-core/pair/0";
inline constexpr std::string_view kMeetAlpn = "yav-core/pair-meet/0";
inline constexpr std::size_t kMaxMeetMessage = 4096;
inline constexpr std::chrono::seconds kMeetProbeTimeout{7};
// The whole serve of one prober, from its handshake to its close: a prober gives up within
// kMeetProbeTimeout, so serving it longer only holds a slot for nobody.
inline constexpr std::chrono::seconds kMeetServeLimit = kMeetProbeTimeout;
// Probers served side by side by one meet endpoint; one more waits for a slot (at most
// kMeetServeLimit).
inline constexpr std::size_t kMaxMeetProbers = 8;

struct MeetError {
  struct Endpoint {
    net::EndpointError error;
  };
  struct Protocol {
    std::string text;
  };
  // No probe of a search reached a meet endpoint: nobody serves the subnet's rendezvous.
  struct NobodyServing {
    std::string subnet;
  };
  std::variant<Endpoint, Protocol, NobodyServing> error;

  // "rendezvous meet: {}" with the endpoint error's text, "rendezvous meet protocol error: {}",
  // or "no holder of subnet '{}' serves its rendezvous" (the name made printable).
  [[nodiscard]] std::string display() const;
};

[[nodiscard]] MeetError meet_protocol_error(std::string text);

// The meet endpoints one node serves, by meet id, with their direct addresses. With the lookup
// folder in use, the node's own meet endpoint is listed there beside those of the subnet's other
// holders (two nodes sharing a state root serve the same meet ids), and a probe of it meets only
// this node: a search leaves these addresses out. One per node, never per process, since one
// process may run several nodes. Safe to use from several threads.
class ServedMeets {
  using Map = std::multimap<quic::NodeId, std::vector<quic::SocketAddr>>;

 public:
  // Takes its meet endpoint off the record when destroyed.
  class Entry {
   public:
    Entry(Entry&& other) noexcept : owner_(std::move(other.owner_)), at_(other.at_) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry();

   private:
    friend class ServedMeets;
    Entry(std::shared_ptr<ServedMeets> owner, Map::iterator at)
        : owner_(std::move(owner)), at_(at) {}
    std::shared_ptr<ServedMeets> owner_;
    Map::iterator at_;
  };

  [[nodiscard]] static Entry add(std::shared_ptr<ServedMeets> meets, const quic::NodeId& id,
                                 std::vector<quic::SocketAddr> addresses);
  // Every address this node serves `id` at; none when it serves no such meet endpoint.
  [[nodiscard]] std::optional<std::vector<quic::SocketAddr>> addresses(
      const quic::NodeId& id) const;
  // Until `id` is served or `limit` has passed; whether it is.
  [[nodiscard]] bool wait_served(const quic::NodeId& id,
                                 std::chrono::steady_clock::duration limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Map served_;
};

// Binds the meet endpoint of `subnet` at `step`, offering "yav-core/pair-meet/0" alone.
[[nodiscard]] quic::Task<std::expected<quic::Endpoint, net::EndpointError>> serve_rendezvous(
    net::RelayChoice relay, std::string subnet, std::uint64_t step, bool no_mdns,
    net::BindConfig bind);

// Answers the probe of one incoming connection with `main_addr`, then waits for the prober's
// close; all of it within `limit` ("prober silent for <n>s" when the reply was not written in
// time; a close that does not come in time is not an error).
[[nodiscard]] quic::Task<std::expected<void, MeetError>> serve_prober(
    net::IncomingConnection incoming, quic::EndpointAddr main_addr,
    std::chrono::steady_clock::duration limit = kMeetServeLimit);

// Accepts one connection on `meet` and serves it (serve_prober). A closed meet endpoint fails at
// once with an Endpoint error of the Bind kind ("meet endpoint closed").
[[nodiscard]] quic::Task<std::expected<void, MeetError>> serve_meet_once(
    const quic::Endpoint& meet, const quic::EndpointAddr& main_addr,
    std::chrono::steady_clock::duration limit = kMeetServeLimit);

struct MeetServing {
  std::size_t max_probers = kMaxMeetProbers;
  std::chrono::steady_clock::duration limit = kMeetServeLimit;
};

// Serves every prober of `meet`, up to `max_probers` at once, so that one that stalls delays no
// other; `report` gets each prober's outcome, from the prober's own task (it must be safe to
// call from several threads). Returns only when the endpoint no longer accepts, with the error
// serve_meet_once gives; the probers still being served are then abandoned.
[[nodiscard]] quic::Task<MeetError> serve_meet_probers(
    const quic::Endpoint& meet, quic::EndpointAddr main_addr,
    std::function<void(const std::expected<void, MeetError>&)> report, MeetServing serving = {});

// The reply's length (at most kMaxMeetMessage) and the endpoint address it carries.
[[nodiscard]] quic::Task<std::expected<quic::EndpointAddr, MeetError>> read_meet_reply(
    PairRecv& recv);

// One probe of a meet endpoint; closes the connection with 0 "met" once the reply was read.
[[nodiscard]] quic::Task<std::expected<quic::EndpointAddr, MeetError>> meet_probe(
    quic::Endpoint endpoint, quic::EndpointAddr meet_addr);

// meet_probe of an id-only address (the endpoint's lookup finds the meet endpoint) under
// `timeout`: "meet probe timed out" when it elapses. When `own_meets` serves `meet_id`, the
// probe dials the looked-up addresses less its own, and fails like a dial that found no address
// when none is left.
[[nodiscard]] quic::Task<std::expected<quic::EndpointAddr, MeetError>> probe_with_timeout(
    quic::Endpoint endpoint, quic::NodeId meet_id,
    std::chrono::steady_clock::duration timeout = kMeetProbeTimeout,
    std::shared_ptr<const ServedMeets> own_meets = nullptr);

// Probes the three meet endpoints of the window around `step` at once and dials the first
// address learned with "yav-core/pair/0". A reply that names `endpoint` itself is refused, so a
// node that serves the subnet never pairs with itself, and the meet endpoints in `own_meets` are
// never probed (probe_with_timeout). When every probe fails the error is the last one's, or
// NobodyServing when none of them could even dial a meet endpoint.
[[nodiscard]] quic::Task<std::expected<quic::Connection, MeetError>> find_rendezvous(
    quic::Endpoint endpoint, std::string subnet, std::uint64_t step,
    std::chrono::steady_clock::duration probe_timeout = kMeetProbeTimeout,
    std::shared_ptr<const ServedMeets> own_meets = nullptr);

}  // namespace yav::pairing
