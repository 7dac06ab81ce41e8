#include "pairing/ntp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "store/tests/subprocess.hpp"

namespace yav::pairing {
namespace {

base::UniqueFd loopback_udp_socket() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

std::uint16_t port_of(const base::UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::vector<std::uint8_t> reply_at(std::uint64_t unix_secs, std::size_t length) {
  std::vector<std::uint8_t> reply(length, 0);
  const std::uint64_t ntp = unix_secs + kNtpToUnixSecs;
  for (int i = 0; i < 4 && 40 + i < static_cast<int>(length); ++i) {
    reply[40 + i] = static_cast<std::uint8_t>(ntp >> (24 - 8 * i));
  }
  reply[0] = 0x24;  // server mode, which nothing reads
  return reply;
}

// An SNTP server on 127.0.0.1 that answers with its system clock plus `ahead` seconds, and
// counts the requests it receives.
class FakeSntpServer {
 public:
  struct Options {
    std::int64_t ahead = 100;
    std::size_t reply_len = kSntpPacketLen;
    bool silent = false;
    bool forge_first = false;  // first answers from another port, 5000 s further ahead
  };

  explicit FakeSntpServer(Options options) : options_(options), fd_(loopback_udp_socket()) {
    thread_ = std::thread([this] { serve(); });
  }
  FakeSntpServer() : FakeSntpServer(Options{}) {}

  ~FakeSntpServer() {
    stopping_ = true;
    // Wakes the receive loop.
    base::UniqueFd waker = loopback_udp_socket();
    sockaddr_in to = address();
    ::sendto(waker.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    thread_.join();
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_of(fd_)); }
  int requests() const { return requests_; }
  std::vector<std::vector<std::uint8_t>> received() const {
    std::lock_guard hold(lock_);
    return received_;
  }

 private:
  sockaddr_in address() const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_of(fd_));
    return addr;
  }

  void serve() {
    for (;;) {
      std::uint8_t buffer[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (stopping_) return;
      if (n < 0) continue;
      {
        std::lock_guard hold(lock_);
        received_.emplace_back(buffer, buffer + n);
      }
      ++requests_;
      if (options_.silent) continue;
      const std::uint64_t now = system_unix_secs() + options_.ahead;
      if (options_.forge_first) {
        const base::UniqueFd forger = loopback_udp_socket();
        const auto forged = reply_at(now + 5000, kSntpPacketLen);
        ::sendto(forger.get(), forged.data(), forged.size(), 0,
                 reinterpret_cast<const sockaddr*>(&from), from_len);
      }
      const auto reply = reply_at(now, options_.reply_len);
      ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
               from_len);
    }
  }

  Options options_;
  base::UniqueFd fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> received_;
  std::thread thread_;
};

// A fake 100 s ahead measures at least this much (see MeasuresOnceAndReportsTheOffsetOnce).
constexpr std::int64_t kAheadSlackFloor = 97;

TEST(Sntp, ParseReply) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::optional<std::uint64_t> secs;
  } rows[] = {
      {"43 bytes", reply_at(1'700'000'000, 43), std::nullopt},
      {"44 bytes", reply_at(1'700'000'000, 44), 1'700'000'000},
      {"48 bytes", reply_at(1'700'000'000, 48), 1'700'000'000},
      {"the epoch itself", reply_at(0, 48), 0},
      {"before 1970", std::vector<std::uint8_t>(48, 0), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_sntp_reply(row.reply), row.secs);
  }
}

TEST(Sntp, ServerListFromTheEnvironmentValue) {
  const auto built_in = ntp_servers_for(nullptr);
  ASSERT_EQ(built_in.size(), 2u);
  for (const auto& server : built_in) EXPECT_TRUE(server.ends_with(":123")) << server;
  EXPECT_EQ(ntp_servers_for("\xff\xfe"), built_in) << "not UTF-8 counts as unset";
  EXPECT_EQ(ntp_servers_for("off"), std::vector<std::string>{});
  EXPECT_EQ(ntp_servers_for("OFF"), std::vector<std::string>{"OFF"});
  EXPECT_EQ(ntp_servers_for("127.0.0.1:1123"), std::vector<std::string>{"127.0.0.1:1123"});
}

TEST(Sntp, QuerySendsOneClientRequestAndReadsTheTransmitSeconds) {
  FakeSntpServer server;
  const std::uint64_t before = system_unix_secs();
  const auto secs = sntp_query(server.server(), kSntpTimeout);
  const std::uint64_t after = system_unix_secs();
  ASSERT_TRUE(secs.has_value());
  EXPECT_GE(*secs, before + 100);
  EXPECT_LE(*secs, after + 100);
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  std::vector<std::uint8_t> request(kSntpPacketLen, 0);
  request[0] = 0x23;
  EXPECT_EQ(received[0], request);
}

TEST(Sntp, AServerNamedByHostNameIsResolved) {
  // The bounded lookup still finds a name /etc/hosts gives (the resolver's own threads).
  FakeSntpServer server;
  const std::string port = server.server().substr(server.server().rfind(':'));
  EXPECT_TRUE(sntp_query("localhost" + port, kSntpTimeout).has_value());
  EXPECT_EQ(server.requests(), 1);
}

TEST(Sntp, ReplyLengths) {
  for (const std::size_t length : {std::size_t{43}, std::size_t{44}}) {
    SCOPED_TRACE(length);
    FakeSntpServer server({.reply_len = length});
    EXPECT_EQ(sntp_query(server.server(), kSntpTimeout).has_value(), length >= kSntpMinReplyLen);
  }
}

TEST(Sntp, AReplyFromAnotherPortIsNotTheAnswer) {
  FakeSntpServer server({.forge_first = true});
  const std::uint64_t before = system_unix_secs();
  const auto secs = sntp_query(server.server(), kSntpTimeout);
  ASSERT_TRUE(secs.has_value());
  EXPECT_LE(*secs, system_unix_secs() + 100) << "the forged answer was taken";
  EXPECT_GE(*secs, before + 100);
}

TEST(Sntp, UnusableServersGiveNothing) {
  EXPECT_EQ(sntp_query("no-port-here", kSntpTimeout), std::nullopt);
  EXPECT_EQ(sntp_query("127.0.0.1:123", std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(measure_ntp_offset({}), std::nullopt);
}

TEST(Sntp, ASilentServerIsSkippedAfterItsTimeOut) {
  FakeSntpServer silent({.silent = true});
  FakeSntpServer answering({.ahead = 100});
  const std::vector<std::string> servers = {silent.server(), answering.server()};
  const auto started = std::chrono::steady_clock::now();
  const auto offset = measure_ntp_offset(servers);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(offset.has_value());
  EXPECT_GE(*offset, kAheadSlackFloor);
  EXPECT_LE(*offset, 100);
  EXPECT_EQ(silent.requests(), 1);
  EXPECT_EQ(answering.requests(), 1);
  EXPECT_GE(took, kSntpTimeout);
}

struct ProbeRead {
  std::uint64_t before, now, after;
};

std::vector<ProbeRead> probe_reads(const std::string& out) {
  std::vector<ProbeRead> reads;
  std::istringstream lines(out);
  ProbeRead read;
  while (lines >> read.before >> read.now >> read.after) reads.push_back(read);
  return reads;
}

store::testing::Outcome run_probe(const std::string& switch_state, const std::string& server,
                                  const std::string& where = "") {
  std::vector<std::string> argv = {NTP_PROBE, switch_state};
  if (!where.empty()) argv.push_back(where);
  return store::testing::run(argv, {"YAV_NTP_SERVER=" + server});
}

TEST(CeremonyClock, MeasuresOnceAndReportsTheOffsetOnce) {
  FakeSntpServer server({.ahead = 100});
  const auto outcome = run_probe("on", server.server());
  ASSERT_TRUE(outcome.finished);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(server.requests(), 1) << "the second read uses the cached offset";
  // The server's clock is read before the probe's; on a loaded machine a second or two may pass
  // in between, and the whole seconds of both make the offset a little smaller, never larger.
  long long offset = 0;
  ASSERT_EQ(std::sscanf(outcome.err.c_str(), "NTP_TOTP_OFFSET: ceremony clock corrected by %llds",
                        &offset),
            1)
      << outcome.err;
  EXPECT_GE(offset, kAheadSlackFloor);
  EXPECT_LE(offset, 100);
  EXPECT_EQ(outcome.err, "NTP_TOTP_OFFSET: ceremony clock corrected by " + std::to_string(offset) +
                             "s (system clock skewed; OS clock untouched)\n");
  const auto reads = probe_reads(outcome.out);
  ASSERT_EQ(reads.size(), 2u) << outcome.out;
  for (const auto& read : reads) {
    EXPECT_GE(read.now, read.before + offset);
    EXPECT_LE(read.now, read.after + offset);
  }
}

TEST(CeremonyClock, ASilentServerDelaysNoReadOnTheRuntime) {
  // The measurement waits its whole time-out for this server; meanwhile every read on the
  // runtime's workers answers at once with what is known (nothing yet: the system clock), and
  // the runtime goes on serving other tasks.
  FakeSntpServer silent({.silent = true});
  const auto outcome = run_probe("on", silent.server(), "runtime");
  ASSERT_TRUE(outcome.finished);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("under_way=1\n"), std::string::npos) << outcome.out;
  const auto reads = probe_reads(outcome.out);
  ASSERT_EQ(reads.size(), 2u) << outcome.out;
  for (const auto& read : reads) {
    EXPECT_GE(read.now, read.before);
    EXPECT_LE(read.now, read.after);
  }
  EXPECT_EQ(outcome.err, "");
}

TEST(CeremonyClock, NothingIsSentWhenTheCheckIsOff) {
  FakeSntpServer server({.ahead = 100});
  const struct {
    const char* name;
    std::string switch_state;
    std::string env;
  } rows[] = {
      {"YAV_NTP_SERVER=off", "on", "off"},
      {"switch off", "off", server.server()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto outcome = run_probe(row.switch_state, row.env);
    ASSERT_TRUE(outcome.finished);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const auto reads = probe_reads(outcome.out);
    ASSERT_EQ(reads.size(), 2u) << outcome.out;
    for (const auto& read : reads) {
      EXPECT_GE(read.now, read.before);
      EXPECT_LE(read.now, read.after);
    }
  }
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace yav::pairing
