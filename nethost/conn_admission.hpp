#pragma once

// How many incoming peer connections a net host holds at once, before and after they are
// registered: the limits, the counts every incoming connection is admitted against before any
// handshake work is done for it, and what is done when a limit is reached. A stranger needs no
// key or code to open connections, so without limits a node keeps every one it is sent; and with
// limits that only refuse, a stranger who fills them first shuts every honest peer out. So a full
// limit makes room: it closes the connection that has been idle longest and carries no stream (a
// handshake that never ends included), and refuses the newcomer only when nothing can go. A peer
// that proved its membership is never closed for a newcomer's sake, so with a membership source
// only connections not yet proven ever go; nor is the joiner whose ceremony holds the node's
// pairing gate.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quic/endpoint_addr.hpp"

namespace yav::nethost {

// Far beyond what a mesh of tens of peers holds; only tests shrink them.
inline constexpr std::uint64_t kMaxIncomingConns = 1024;
inline constexpr std::uint64_t kMaxConnsPerAddress = 64;
inline constexpr std::uint64_t kMaxConnsPerPrefix = 256;
inline constexpr std::uint64_t kMaxUnprovenConns = 128;
// A registered connection that carries no stream for this long is closed: a connection kept open
// by its keep-alive alone costs the node a place and memory for as long as the peer likes.
inline constexpr std::chrono::milliseconds kIdleConnBound{10 * 60 * 1000};
// At most one line about refused and closed connections in this time.
inline constexpr std::chrono::milliseconds kAdmissionReportInterval{60 * 1000};

struct ConnLimits {
  // Incoming connections held at once, from their first packet until they close.
  std::uint64_t max_conns = kMaxIncomingConns;
  // Of those, from one source address: one IPv4 address, or one IPv6 /64 (what one host is
  // usually given).
  std::uint64_t max_per_address = kMaxConnsPerAddress;
  // Of those, from one IPv4 /24.
  std::uint64_t max_per_prefix = kMaxConnsPerPrefix;
  // Of those, still in their handshake, their membership proof or a pairing ceremony.
  std::uint64_t max_unproven = kMaxUnprovenConns;
  // How long a registered connection may carry no stream before it is closed.
  std::chrono::milliseconds idle_bound = kIdleConnBound;
};

// The close reasons a refused or closed connection's peer reads, one per limit, and the one for
// a connection closed for its idleness.
inline constexpr std::string_view kRefusedTooMany = "too many connections";
inline constexpr std::string_view kRefusedTooManyFromAddress =
    "too many connections from this address";
inline constexpr std::string_view kRefusedTooManyFromPrefix =
    "too many connections from this network";
inline constexpr std::string_view kRefusedTooManyUnproven = "too many connections not yet proven";
inline constexpr std::string_view kClosedIdle = "idle without a stream";

// The groups a source is counted in: its address (IPv4 /32, or IPv6 /64) and its network (IPv4
// /24; an IPv6 source's network is its /64). An IPv4 address mapped into IPv6 counts as IPv4.
struct SourcePrefixes {
  std::string address;  // "192.0.2.7/32", "2001:db8:1:2::/64"
  std::string network;  // "192.0.2.0/24", "2001:db8:1:2::/64"
};
[[nodiscard]] SourcePrefixes source_prefixes(const quic::SocketAddr& from);

class ConnAdmission;

// An admitted connection's place in the counts, given back when the ticket goes or when the
// connection is closed to make room. An empty one (a dialed connection's) counts nothing.
class ConnTicket {
 public:
  ConnTicket() = default;
  ConnTicket(ConnTicket&& other) noexcept;
  ConnTicket& operator=(ConnTicket&& other) noexcept;
  ConnTicket(const ConnTicket&) = delete;
  ConnTicket& operator=(const ConnTicket&) = delete;
  ~ConnTicket();

  // From now on the connection may be closed to make room, by `close` with the reason (before
  // its handshake ends, by abandoning the handshake). Called once.
  void closable(std::function<void(std::string_view reason)> close);
  // The connection is registered as `conn_id`: it stops counting as unproven. A `member` (one
  // that proved a subnet membership) is never closed to make room.
  void proven(std::uint64_t conn_id, bool member);
  // While `running`, the connection's pairing ceremony holds the node's gate and it is not closed
  // to make room: a joiner half-way through its code is no stranger's to push out, and one
  // connection at most holds the gate.
  void in_ceremony(bool running);

 private:
  friend class ConnAdmission;
  ConnTicket(std::shared_ptr<ConnAdmission> admission, std::uint64_t id)
      : admission_(std::move(admission)), id_(id) {}
  void release();

  std::shared_ptr<ConnAdmission> admission_;
  std::uint64_t id_ = 0;
};

class ConnAdmission : public std::enable_shared_from_this<ConnAdmission> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Line = std::function<void(std::string_view)>;
  // The conn_ids of registered connections that carry a stream now. Called without any lock of
  // the admission held.
  using BusyConns = std::function<std::set<std::uint64_t>()>;

  // `clock` and `line` (a diagnostic line on stderr by default) are parameters for tests.
  explicit ConnAdmission(const ConnLimits& limits, Clock clock = {}, Line line = {});

  // Where the admission learns which registered connections carry a stream; none: no connection
  // counts as carrying one. Set before the first admit.
  void set_busy_conns(BusyConns busy) { busy_ = std::move(busy); }

  // A ticket for a connection from `from`, or the close reason it is refused with. At a full
  // limit it first closes a connection to make room (see the file's comment). Any thread.
  [[nodiscard]] std::expected<ConnTicket, std::string_view> admit(const quic::SocketAddr& from);

  // Closes the registered connections that carried no stream for the idle bound, and writes the
  // line about refused and closed connections when one is due. Any thread, every so often.
  void sweep();

  // Whether a new connection must first prove its source address: while at least half the places
  // for connections not yet proven are held. A first packet sent in another address's name then
  // holds no place, so such packets alone fill half of them at most. Any thread; never waits on
  // anything but this admission's lock.
  [[nodiscard]] bool wants_address_proof();

  struct Counts {
    std::uint64_t conns = 0;
    std::uint64_t unproven = 0;
    std::size_t addresses = 0;  // source addresses with a connection held
  };
  [[nodiscard]] Counts counts();

 private:
  friend class ConnTicket;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Held {
    SourcePrefixes source;
    bool unproven = true;
    bool member = false;
    std::optional<std::uint64_t> conn_id;
    TimePoint idle_since;
    std::function<void(std::string_view)> close;  // set once it may be closed
    bool in_ceremony = false;
  };
  // What one limit counts and the words it refuses or closes with.
  struct Limit {
    std::string_view reason;
    std::uint64_t held;
    std::uint64_t max;
    std::function<bool(const Held&)> counts;
  };
  // Closes to be run once the lock is let go, and the closers they let go of.
  struct Closing {
    std::vector<std::pair<std::function<void(std::string_view)>, std::string_view>> closes;
    void run();
  };

  std::vector<Limit> limits_for(const SourcePrefixes& source);
  // The connection that goes to make room under `limit`: the one idle longest of those that may
  // be closed, are no member, carry no stream and hold no ceremony.
  std::optional<std::uint64_t> pick_room(const Limit& limit, const std::set<std::uint64_t>& busy);
  // Removes a held connection from the counts and queues its close.
  void drop_held(std::uint64_t id, std::string_view reason, Closing& closing);
  // Counts a refusal or a close for the line, against the source that caused it.
  void note(std::string_view reason, bool refused, const SourcePrefixes& source);
  std::optional<std::string> report_due(TimePoint now);
  void release(std::uint64_t id);
  void closable(std::uint64_t id, std::function<void(std::string_view)> close);
  void proven(std::uint64_t id, std::uint64_t conn_id, bool member);
  void in_ceremony(std::uint64_t id, bool running);

  const ConnLimits limits_;
  const Clock clock_;
  const Line line_;
  BusyConns busy_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Held> held_;
  std::uint64_t unproven_ = 0;
  // Sources leave when their last connection does, so the maps hold only live sources.
  std::map<std::string, std::uint64_t> per_address_;
  std::map<std::string, std::uint64_t> per_network_;
  // What was refused or closed since the last line, by reason and by source network.
  std::map<std::string_view, std::uint64_t> refused_by_;
  std::map<std::string_view, std::uint64_t> closed_by_;
  std::map<std::string, std::uint64_t> by_network_;
  std::optional<TimePoint> last_report_;
};

}  // namespace yav::nethost
