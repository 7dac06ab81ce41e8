#include "pairing/ntp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "pairing/bytes.hpp"
#include "quic/runtime.hpp"
#include "quic/wakeup.hpp"

namespace yav::pairing {
namespace {

constexpr std::string_view kNtpServerVar = "YAV_NTP_SERVER";
constexpr const char* kBuiltInServers[] = {"pool.ntp.org:123", "time.google.com:123"};
constexpr std::uint8_t kClientRequestByte = 0x23;  // leap 0, version 4, mode 3 (client)
constexpr std::size_t kTransmitSecsAt = 40;

std::atomic<bool> ntp_switch{true};

void print_offset_line(std::int64_t offset) {
  const std::string line = "NTP_TOTP_OFFSET: ceremony clock corrected by " +
                           std::to_string(offset) + "s (system clock skewed; OS clock untouched)\n";
  std::fputs(line.c_str(), stderr);
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

std::optional<sockaddr_in> lookup_ipv4(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  return addr;
}

// A name lookup on a thread of its own, which the asker may stop waiting for: both keep it.
struct NameLookup {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::optional<sockaddr_in> addr;
};

// "host:port" split at the last colon. The lookup is bounded by `timeout` like the query itself:
// a resolver that does not answer must not keep the measurement, and with it every later one,
// under way. A lookup given up on ends on its own thread when the resolver does.
std::optional<sockaddr_in> resolve_ipv4(std::string_view server,
                                        std::chrono::milliseconds timeout) {
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto lookup = std::make_shared<NameLookup>();
  try {
    base::spawn_detached("yav-ntp-lookup", [lookup, host = std::string(server.substr(0, colon)),
                                            port = std::string(server.substr(colon + 1))] {
      auto addr = lookup_ipv4(host, port);
      {
        std::lock_guard hold(lookup->lock);
        lookup->addr = addr;
        lookup->done = true;
      }
      lookup->ended.notify_all();
    });
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had: as if the resolver did not answer
  }
  std::unique_lock hold(lookup->lock);
  if (!lookup->ended.wait_for(hold, timeout, [&] { return lookup->done; })) return std::nullopt;
  return lookup->addr;
}

}  // namespace

void set_ntp_enabled(bool on) { ntp_switch.store(on, std::memory_order_relaxed); }

bool ntp_enabled() { return ntp_switch.load(std::memory_order_relaxed); }

std::uint64_t system_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

struct NtpOffsetCache::State {
  const Asks asks;
  const Measure measure;
  const Clock clock;
  const std::chrono::steady_clock::duration wait_bound;

  // Guards the fields below, never a measurement: that runs on a thread of its own.
  std::mutex lock;
  std::condition_variable ended;  // plain threads waiting for a measurement
  quic::WaiterQueue waiters;      // tasks waiting for one
  std::int64_t offset = 0;
  std::optional<std::chrono::steady_clock::time_point> measured_at;  // when the last one began
  bool measuring = false;
  bool measured_once = false;  // an offset (0 included) came from a measurement already
};

namespace {

using CacheState = NtpOffsetCache::State;

// Ends the measurement under way with `offset`, or, without one, puts back the start of the one
// before so that the next read measures again; every waiter then has the cache's offset.
void end_measurement(CacheState& state, std::optional<std::int64_t> offset,
                     std::optional<std::chrono::steady_clock::time_point> previous_start) {
  std::deque<std::shared_ptr<quic::Wakeup>> woken;
  {
    std::lock_guard hold(state.lock);
    if (offset) {
      state.offset = *offset;
      state.measured_once = true;
    } else {
      state.measured_at = previous_start;
    }
    state.measuring = false;
    woken = state.waiters.take_all();
  }
  state.ended.notify_all();
  for (auto& wakeup : woken) wakeup->claim_and_fire();
}

// Whatever ends the measurement's thread, an offset or an unwinding, ends the measurement.
struct MeasurementEnd {
  std::shared_ptr<CacheState> state;
  std::optional<std::chrono::steady_clock::time_point> previous_start;
  std::optional<std::int64_t> offset;
  ~MeasurementEnd() { end_measurement(*state, offset, previous_start); }
};

// With the lock held: starts a measurement when one is due; true when this call started one.
bool start_if_due(const std::shared_ptr<CacheState>& state) {
  CacheState& cache = *state;
  const auto now = cache.clock();
  if (cache.measured_at && now - *cache.measured_at < kNtpOffsetValidity) return false;
  // Someone else measures: their result comes later.
  if (cache.measuring) return false;
  if (!cache.asks()) {
    // Nothing to ask, so nothing blocks.
    cache.measured_at = now;
    cache.offset = 0;
    cache.measured_once = true;
    return false;
  }
  const auto previous_start = cache.measured_at;
  cache.measured_at = now;
  cache.measuring = true;
  try {
    // Blocking I/O of up to a few seconds: never on the caller's thread, which may be one of
    // the few workers every stream of the node shares.
    base::spawn_detached("yav-ntp", [state, previous_start] {
      MeasurementEnd end{state, previous_start, std::nullopt};
      end.offset = state->measure().value_or(0);
    });
  } catch (const std::system_error&) {
    cache.measured_at = previous_start;
    cache.measuring = false;
    return false;
  }
  return true;
}

std::uint64_t ceremony_time(std::int64_t offset) {
  const std::uint64_t system = system_unix_secs();
  if (offset < 0) {
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    return system > back ? system - back : 0;
  }
  const auto ahead = static_cast<std::uint64_t>(offset);
  return system > std::numeric_limits<std::uint64_t>::max() - ahead
             ? std::numeric_limits<std::uint64_t>::max()
             : system + ahead;
}

// Never destroyed: a caller may still read the clock while the process exits.
NtpOffsetCache& process_cache() {
  static NtpOffsetCache& cache = *new NtpOffsetCache(
      [] { return ntp_enabled() && !ntp_servers_for(std::getenv(kNtpServerVar.data())).empty(); },
      [] {
        const auto offset = ntp_offset();
        if (offset && *offset != 0) print_offset_line(*offset);
        return offset;
      },
      [] { return std::chrono::steady_clock::now(); }, kNtpMeasurementBound);
  return cache;
}

}  // namespace

NtpOffsetCache::NtpOffsetCache(Asks asks, Measure measure, Clock clock,
                               std::chrono::steady_clock::duration wait_bound)
    // Built in place: the state holds a lock and cannot be moved.
    : state_(new State{std::move(asks), std::move(measure), std::move(clock), wait_bound}) {}

std::int64_t NtpOffsetCache::offset(bool may_block) {
  State& cache = *state_;
  std::unique_lock hold(cache.lock);
  const bool started = start_if_due(state_);
  if (may_block && cache.measuring && (started || !cache.measured_once)) {
    (void)cache.ended.wait_for(hold, cache.wait_bound, [&cache] { return !cache.measuring; });
  }
  return cache.offset;
}

quic::Task<std::int64_t> NtpOffsetCache::awaited_offset() {
  const std::shared_ptr<State> state = state_;
  std::shared_ptr<quic::Wakeup> wakeup;
  {
    std::lock_guard hold(state->lock);
    (void)start_if_due(state);
    // Only the first measurement is worth a wait: after it, the last offset is as good.
    if (state->measuring && !state->measured_once) wakeup = state->waiters.park();
  }
  if (wakeup) (void)co_await quic::with_timeout(wakeup->wait(), state->wait_bound);
  std::lock_guard hold(state->lock);
  co_return state->offset;
}

void NtpOffsetCache::prime() {
  std::lock_guard hold(state_->lock);
  (void)start_if_due(state_);
}

bool NtpOffsetCache::measuring() const {
  std::lock_guard hold(state_->lock);
  return state_->measuring;
}

std::uint64_t ceremony_now() { return ceremony_time(cached_ntp_offset()); }

quic::Task<std::uint64_t> await_ceremony_now() {
  co_return ceremony_time(co_await await_ntp_offset());
}

std::int64_t cached_ntp_offset() { return process_cache().offset(!quic::Runtime::on_worker()); }

quic::Task<std::int64_t> await_ntp_offset() { co_return co_await process_cache().awaited_offset(); }

void prime_ntp_offset() { process_cache().prime(); }

bool ntp_measurement_under_way() { return process_cache().measuring(); }

std::optional<std::int64_t> ntp_offset() {
  if (!ntp_enabled()) return std::nullopt;
  const auto servers = ntp_servers_for(std::getenv(kNtpServerVar.data()));
  return measure_ntp_offset(servers);
}

std::vector<std::string> ntp_servers_for(const char* env_value) {
  if (env_value == nullptr || !base::is_valid_utf8(env_value)) {
    return {std::begin(kBuiltInServers), std::end(kBuiltInServers)};
  }
  if (std::string_view(env_value) == "off") return {};
  return {env_value};
}

std::optional<std::int64_t> measure_ntp_offset(std::span<const std::string> servers) {
  for (const auto& server : servers) {
    if (const auto secs = sntp_query(server, kSntpTimeout)) {
      return static_cast<std::int64_t>(*secs) - static_cast<std::int64_t>(system_unix_secs());
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> sntp_query(std::string_view server,
                                        std::chrono::milliseconds timeout) {
  // A zero time-out would mean "wait forever" to the socket.
  if (timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  const timeval tv = to_timeval(timeout);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::nullopt;
  }
  const auto remote = resolve_ipv4(server, timeout);
  // Connected: the kernel delivers only the server's datagrams to this socket.
  if (!remote ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*remote), sizeof *remote) != 0) {
    return std::nullopt;
  }
  std::array<std::uint8_t, kSntpPacketLen> packet{};
  packet[0] = kClientRequestByte;
  if (::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(packet.size())) {
    return std::nullopt;
  }
  std::array<std::uint8_t, kSntpPacketLen> reply{};
  const ssize_t got = ::recv(fd.get(), reply.data(), reply.size(), 0);
  if (got < 0) return std::nullopt;
  return parse_sntp_reply(std::span(reply).first(static_cast<std::size_t>(got)));
}

std::optional<std::uint64_t> parse_sntp_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() < kSntpMinReplyLen) return std::nullopt;
  const std::uint64_t ntp_secs = read_be(reply.subspan(kTransmitSecsAt, 4));
  if (ntp_secs < kNtpToUnixSecs) return std::nullopt;
  return ntp_secs - kNtpToUnixSecs;
}

}  // namespace yav::pairing
