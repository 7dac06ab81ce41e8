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
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "pairing/bytes.hpp"
#include "quic/runtime.hpp"

namespace yav::pairing {
namespace {

constexpr std::string_view kNtpServerVar = "YAV_NTP_SERVER";
constexpr const char* kBuiltInServers[] = {"pool.ntp.org:123", "time.google.com:123"};
constexpr std::uint8_t kClientRequestByte = 0x23;  // leap 0, version 4, mode 3 (client)
constexpr std::size_t kTransmitSecsAt = 40;

std::atomic<bool> ntp_switch{true};

// The lock guards the fields only, never a measurement: that runs on a thread of its own.
struct OffsetCache {
  std::mutex lock;
  std::condition_variable measured;
  std::int64_t offset = 0;
  std::optional<std::chrono::steady_clock::time_point> measured_at;
  bool measuring = false;
};

// Never destroyed: a measuring thread may still be running when the process exits.
OffsetCache& offset_cache() {
  static OffsetCache& cache = *new OffsetCache;
  return cache;
}

void store_measurement(OffsetCache& cache, std::int64_t offset) {
  {
    std::lock_guard hold(cache.lock);
    cache.offset = offset;
    cache.measuring = false;
  }
  cache.measured.notify_all();
  if (offset != 0) {
    const std::string line = "NTP_TOTP_OFFSET: ceremony clock corrected by " +
                             std::to_string(offset) +
                             "s (system clock skewed; OS clock untouched)\n";
    std::fputs(line.c_str(), stderr);
  }
}

timespec to_timespec(std::chrono::nanoseconds d) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  ts.tv_nsec = static_cast<long>((d % std::chrono::seconds(1)).count());
  return ts;
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

// A name lookup the resolver finishes on its own threads; what it writes into must outlive it.
struct NameLookup {
  std::string host, port;
  addrinfo hints{};
  gaicb request{};
};

// "host:port" split at the last colon. The lookup is bounded by `timeout` like the query itself:
// a resolver that does not answer must not keep the measurement, and with it every later one,
// under way.
std::optional<sockaddr_in> resolve_ipv4(std::string_view server,
                                        std::chrono::milliseconds timeout) {
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto lookup = std::make_unique<NameLookup>();
  lookup->host = std::string(server.substr(0, colon));
  lookup->port = std::string(server.substr(colon + 1));
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_DGRAM;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    const timespec wait = to_timespec(left);
    (void)::gai_suspend(requests, 1, &wait);
  }
  if (::gai_error(&lookup->request) == EAI_INPROGRESS) {
    // A lookup the resolver will not give up still writes into `lookup` when it ends: left to it.
    if (::gai_cancel(&lookup->request) != EAI_CANCELED) (void)lookup.release();
    return std::nullopt;
  }
  addrinfo* found = lookup->request.ar_result;
  if (::gai_error(&lookup->request) != 0 || found == nullptr) return std::nullopt;
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  return addr;
}

}  // namespace

void set_ntp_enabled(bool on) { ntp_switch.store(on, std::memory_order_relaxed); }

bool ntp_enabled() { return ntp_switch.load(std::memory_order_relaxed); }

std::uint64_t system_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint64_t ceremony_now() {
  const std::int64_t offset = cached_ntp_offset();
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

namespace {

// The cached offset, starting a measurement when one is due; `wait` lets the caller that
// started it wait for its result.
std::int64_t offset_or_measure(bool wait) {
  OffsetCache& cache = offset_cache();
  std::unique_lock hold(cache.lock);
  const auto now = std::chrono::steady_clock::now();
  if (cache.measured_at && now - *cache.measured_at < kNtpOffsetValidity) return cache.offset;
  // Someone else measures: their result comes later, this caller uses what is known.
  if (cache.measuring) return cache.offset;
  cache.measured_at = now;
  if (!ntp_enabled() || ntp_servers_for(std::getenv(kNtpServerVar.data())).empty()) {
    // Nothing to ask, so nothing blocks.
    cache.offset = 0;
    return 0;
  }
  cache.measuring = true;
  // Blocking I/O of up to a few seconds: never on the caller's thread, which may be one of the
  // few workers every stream of the node shares.
  std::thread([&cache] { store_measurement(cache, ntp_offset().value_or(0)); }).detach();
  if (wait) cache.measured.wait(hold, [&cache] { return !cache.measuring; });
  return cache.offset;
}

}  // namespace

std::int64_t cached_ntp_offset() { return offset_or_measure(!quic::detail::on_runtime_thread()); }

void prime_ntp_offset() { (void)offset_or_measure(false); }

bool ntp_measurement_under_way() {
  OffsetCache& cache = offset_cache();
  std::lock_guard hold(cache.lock);
  return cache.measuring;
}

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
