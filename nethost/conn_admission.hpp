#pragma once

// How many incoming peer connections a net host holds at once, before and after they are
// registered: the limits, the counts every incoming connection is admitted against before any
// handshake work is done for it, and what is done when a limit is reached. A stranger needs no
// key or code to open connections, so without limits a node keeps every one it is sent; with
// limits that only refuse, a stranger who fills them first shuts every honest peer out; and with
// limits that spare whole kinds of connection (those carrying a stream, those at the pairing
// gate), a stranger who puts its connections in a spared kind shuts them out again.
//
// So a full limit is shared out by source. Its places are counted per network (an IPv4 /24, an
// IPv6 /64) and, within a network, per address; room is made in the busiest group: node-wide and
// among the connections not yet proven, in the busiest address of the busiest network; within a
// full network, in its busiest address. While the newcomer's own group is as busy as the busiest,
// the room is made within it, and the newcomer is refused when its own address is as busy as any
// there. So a peer whose network holds fewer places than the busiest network, or whose address
// holds fewer than the busiest of its network, is never refused and never closed for room,
// whatever the busiest one does with its connections. A full address has nothing to share: its
// newcomer is refused. In the group that gives way, a connection whose peer never sent on a
// stream goes first, then the one idle longest; one in use (a stream in use, a ceremony holding
// the pairing gate) goes last. A peer that proved its membership is never closed for room, and
// its places are left out of the sharing; with a membership source registered connections so
// stay. Every limit is weighed before anything is closed, and a refusal closes nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// A registered connection that has no stream in use for this long is closed: a connection kept
// open by its keep-alive alone costs the node a place and memory for as long as the peer likes.
inline constexpr std::chrono::milliseconds kIdleConnBound{10 * 60 * 1000};
// At most one line about refused and closed connections in this time.
inline constexpr std::chrono::milliseconds kAdmissionReportInterval{60 * 1000};

struct ConnLimits {
  // Incoming connections held at once, from their first packet until they close.
  std::uint64_t max_conns = kMaxIncomingConns;
  // Of those, from one source address (IPv4 or IPv6).
  std::uint64_t max_per_address = kMaxConnsPerAddress;
  // Of those, from one network: an IPv4 /24, or an IPv6 /64 (what one site is usually given).
  std::uint64_t max_per_prefix = kMaxConnsPerPrefix;
  // Of those, still in their handshake, their membership proof or a pairing ceremony.
  std::uint64_t max_unproven = kMaxUnprovenConns;
  // How long a registered connection may have no stream in use before it is closed.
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

// The groups a source is counted in: its address (IPv4 /32, IPv6 /128) and its network (IPv4
// /24, IPv6 /64). An IPv4 address mapped into IPv6 counts as IPv4.
struct SourcePrefixes {
  std::string address;  // "192.0.2.7/32", "2001:db8:1:2::7/128"
  std::string network;  // "192.0.2.0/24", "2001:db8:1:2::/64"
};
[[nodiscard]] SourcePrefixes source_prefixes(const quic::SocketAddr& from);

class ConnAdmission;

// One stream of a registered connection in use: from its start until it ends, the connection is
// not idle; its end starts the connection's idle time anew, unless another is still in use. Ends
// when `end` is called or the token goes, once. An empty one (a stream of a dialed connection, or
// of the loopback row) counts nothing. Any thread.
class StreamUse {
 public:
  StreamUse() = default;
  StreamUse(StreamUse&& other) noexcept;
  StreamUse& operator=(StreamUse&& other) noexcept;
  StreamUse(const StreamUse&) = delete;
  StreamUse& operator=(const StreamUse&) = delete;
  ~StreamUse() { end(); }

  void end();

 private:
  friend class ConnUse;
  StreamUse(std::weak_ptr<ConnAdmission> admission, std::uint64_t id);

  std::weak_ptr<ConnAdmission> admission_;
  std::uint64_t id_ = 0;
};

// Where a registered connection's streams tell their use; it may outlive the admission and the
// connection, and then counts nothing. Copies share it.
class ConnUse {
 public:
  ConnUse() = default;
  // A stream of the connection is in use from now on.
  [[nodiscard]] StreamUse begin() const;

 private:
  friend class ConnTicket;
  ConnUse(std::weak_ptr<ConnAdmission> admission, std::uint64_t id)
      : admission_(std::move(admission)), id_(id) {}

  std::weak_ptr<ConnAdmission> admission_;
  std::uint64_t id_ = 0;
};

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
  // its handshake ends, by abandoning the handshake). `spoke` tells whether its peer has sent on
  // a stream yet (none: it never has); it is asked with the admission's lock held, so it must
  // not call into the admission. Called once.
  void closable(std::function<void(std::string_view reason)> close,
                std::function<bool()> spoke = {});
  // The connection is registered: it stops counting as unproven, and its idle time starts. A
  // `member` (one that proved a subnet membership) is never closed to make room.
  void proven(bool member);
  // While `running`, the connection's pairing ceremony holds the node's gate: it is in use.
  void in_ceremony(bool running);
  // Where the connection's streams tell their use (empty for an empty ticket).
  [[nodiscard]] ConnUse use() const;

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

  // `clock` and `line` (a diagnostic line on stderr by default) are parameters for tests.
  explicit ConnAdmission(const ConnLimits& limits, Clock clock = {}, Line line = {});

  // A ticket for a connection from `from`, or the close reason it is refused with. At a full
  // limit it closes a connection to make room (see the file's comment), but only once every
  // limit has room. Any thread.
  [[nodiscard]] std::expected<ConnTicket, std::string_view> admit(const quic::SocketAddr& from);

  // Closes the registered connections that had no stream in use for the idle bound, and writes
  // the line about refused and closed connections when one is due. Any thread, every so often.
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
  friend class StreamUse;
  friend class ConnUse;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Held {
    SourcePrefixes source;
    bool unproven = true;
    bool member = false;
    bool registered = false;
    bool in_ceremony = false;
    std::uint64_t streams_in_use = 0;
    // Since its first packet, its registration or the end of its last stream in use.
    TimePoint idle_since;
    std::function<void(std::string_view)> close;  // set once it may be closed
    std::function<bool()> spoke;
    bool has_spoken = false;  // what `spoke` said once it said yes
    [[nodiscard]] bool in_use() const { return streams_in_use > 0 || in_ceremony; }
  };
  // The groups a limit's places are shared among, coarsest first.
  enum class Level { network, address };
  // What one limit counts, how its places are shared and the words it refuses or closes with.
  struct Limit {
    std::string_view reason;
    std::uint64_t held;
    std::uint64_t max;
    std::function<bool(const Held&)> counts;
    std::vector<Level> shared_by;  // none: the newcomer's own group, nothing to share
  };
  // Closes to be run once the lock is let go, and the closers they let go of.
  struct Closing {
    std::vector<std::pair<std::function<void(std::string_view)>, std::string_view>> closes;
    void run();
  };

  static const std::string& group_of(const SourcePrefixes& source, Level level);
  std::vector<Limit> limits_for(const SourcePrefixes& source);
  // The connection that goes to make room under a full `limit` for a newcomer from `source`, or
  // none when the newcomer is to be refused. `chosen` are those already going for other limits.
  std::optional<std::uint64_t> pick_room(const Limit& limit, const SourcePrefixes& source,
                                         const std::vector<std::uint64_t>& chosen, TimePoint now);
  // The one of `ids` that goes first: never sent on a stream, then idle longest, in use last.
  std::optional<std::uint64_t> first_to_go(const std::vector<std::uint64_t>& ids, TimePoint now);
  // Removes a held connection from the counts and queues its close.
  void drop_held(std::uint64_t id, std::string_view reason, Closing& closing);
  // Counts a refusal or a close for the line against `source`: the newcomer refused, or the
  // connection closed.
  void note(std::string_view reason, bool refused, const SourcePrefixes& source);
  std::optional<std::string> report_due(TimePoint now);
  void release(std::uint64_t id);
  void closable(std::uint64_t id, std::function<void(std::string_view)> close,
                std::function<bool()> spoke);
  void proven(std::uint64_t id, bool member);
  void in_ceremony(std::uint64_t id, bool running);
  void stream_began(std::uint64_t id);
  void stream_ended(std::uint64_t id);

  const ConnLimits limits_;
  const Clock clock_;
  const Line line_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Held> held_;  // by id, so in the order they came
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
