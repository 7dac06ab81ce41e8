/*
 * Tests the SNTP query, the cache that keeps the measured offset, and the ceremony clock that adds
 * it to the system time. Queries run against a fake UDP server on a thread of its own. The
 * ceremony clock is read in a child process, which starts with an empty cache and its own
 * environment, and its output is parsed back here. The cache is tested with a measurement the test
 * answers by hand and a clock it moves itself, so those tests need no server.
 */
#include "pairing/ntp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/invariant.hpp"
#include "base/unique_fd.hpp"
#include "quic/runtime.hpp"
#include "store/tests/subprocess.hpp"

namespace yav::pairing {
namespace {

// The port stays 0 from the zeroed address, so the kernel picks a free one and parallel tests do
// not collide; port_of reads it back.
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

// Builds a reply whose transmit seconds stand big-endian in bytes 40 to 43, counted from 1900 as
// NTP does. For 1,700,000,000 the sum is 3,908,988,800, stored as E8 FE 6F 80. A reply shorter
// than 44 bytes gets just the bytes that fit.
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
    // Answers a request only once a "go" datagram came too (before or after it).
    bool hold_until_go = false;
  };

  // The socket is bound before the thread starts, so a request sent right after construction waits
  // in its queue and is not lost.
  explicit FakeSntpServer(Options options) : options_(options), fd_(loopback_udp_socket()) {
    thread_ = std::thread([this] { serve(); });
  }
  // A default argument of Options{} would need the nested struct's member initialisers before the
  // enclosing class is complete, which the language does not allow.
  FakeSntpServer() : FakeSntpServer(Options{}) {}

  ~FakeSntpServer() {
    // Set before the datagram is sent: the loop tests the flag only after a receive, so in the
    // other order it could miss the flag, block again and leave join waiting for ever.
    stopping_ = true;
    // Wakes the receive loop.
    base::UniqueFd waker = loopback_udp_socket();
    sockaddr_in to = address();
    ::sendto(waker.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // The thread uses the members, and destroying a std::thread that is still joinable ends the
    // process, so it is joined first.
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
      // Without hold_until_go a "go" datagram counts as a request like any other.
      const bool go =
          options_.hold_until_go && std::string_view(reinterpret_cast<const char*>(buffer),
                                                     static_cast<std::size_t>(n)) == "go";
      if (!go) {
        std::lock_guard hold(lock_);
        received_.emplace_back(buffer, buffer + n);
        ++requests_;
      }
      // Request and "go" may come in either order. Request first: its sender is kept until "go"
      // arrives. "go" first: go_ is set, and the request is answered on arrival. go_ is not reset,
      // so later requests are answered at once.
      if (options_.hold_until_go) {
        if (go) {
          go_ = true;
        } else {
          held_ = from;
        }
        if (!go_ || !held_) continue;
        // The datagram just received may be the "go", whose sender expects nothing, so the reply
        // goes to the kept requester. Emptying held_ stops a second "go" from answering it again.
        from = *std::exchange(held_, std::nullopt);
        from_len = sizeof from;
      }
      // Comes after the counting, so a silent server still shows how many requests reached it.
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
  bool go_ = false;                  // the serving thread's own
  std::optional<sockaddr_in> held_;  // likewise
  mutable std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> received_;
  std::thread thread_;
};

// A fake 100 s ahead measures at least this much (see MeasuresOnceAndReportsTheOffsetOnce).
constexpr std::int64_t kAheadSlackFloor = 97;

// The seconds end at byte 43, so 44 bytes are enough and 43 are not. Unix time 0 is a proper
// result, distinct from no result; a count below the 1970 offset gives none, where a bare unsigned
// subtraction would wrap to a huge time.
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

// A null pointer stands for an unset variable and gives the built-in servers. Only the lower-case
// "off" empties the list; "OFF" is taken as a server name.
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
  // The fake reads the clock between before and after, and all three are on one machine, so its
  // answer must lie within both bounds plus 100.
  EXPECT_GE(*secs, before + 100);
  EXPECT_LE(*secs, after + 100);
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  std::vector<std::uint8_t> request(kSntpPacketLen, 0);
  // In the NTP header 0x23 is version 4, mode 3 (client). The other 47 bytes must be zero.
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

// The forged reply is sent first and is well formed, 5100 s ahead in all. The query has to pass
// over it and keep waiting for the port it asked.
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

// Servers are tried in list order. The elapsed time shows that the silent one got its full
// time-out, and the counts show that neither was asked twice.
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

// Reading stops at the first text that is not a number, so a closing "under_way=" line is left out
// and the output of each probe mode can be parsed.
std::vector<ProbeRead> probe_reads(const std::string& out) {
  std::vector<ProbeRead> reads;
  std::istringstream lines(out);
  ProbeRead read;
  while (lines >> read.before >> read.now >> read.after) reads.push_back(read);
  return reads;
}

// An empty where leaves the probe in its plain mode of two reads on the main thread; "runtime" or
// "await" picks another.
store::testing::Outcome run_probe(const std::string& switch_state, const std::string& server,
                                  const std::string& where = "") {
  std::vector<std::string> argv = {NTP_PROBE, switch_state};
  if (!where.empty()) argv.push_back(where);
  return store::testing::run(argv, {"YAV_NTP_SERVER=" + server});
}

// The offset an "NTP_TOTP_OFFSET:" line at the start of `err` reports.
std::optional<long long> reported_offset(const std::string& err) {
  long long offset = 0;
  // sscanf returns 1 once the number is read, whatever follows it, so callers that care about the
  // rest of the line compare it themselves.
  if (std::sscanf(err.c_str(), "NTP_TOTP_OFFSET: ceremony clock corrected by %llds", &offset) !=
      1) {
    return std::nullopt;
  }
  return offset;
}

TEST(CeremonyClock, MeasuresOnceAndReportsTheOffsetOnce) {
  FakeSntpServer server({.ahead = 100});
  const auto outcome = run_probe("on", server.server());
  ASSERT_TRUE(outcome.finished);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(server.requests(), 1) << "the second read uses the cached offset";
  // The server's clock is read before the probe's; on a loaded machine a second or two may pass
  // in between, and the whole seconds of both make the offset a little smaller, never larger.
  const auto reported = reported_offset(outcome.err);
  ASSERT_TRUE(reported.has_value()) << outcome.err;
  const long long offset = *reported;
  EXPECT_GE(offset, kAheadSlackFloor);
  EXPECT_LE(offset, 100);
  // Comparing the whole of stderr also proves that two reads reported the offset only once.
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
  // Both reads returned while the measurement was still waiting, so neither was held up by it.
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
  // In the second row the probe is given a server that would answer, so a count of 0 shows that
  // the switch alone kept it from asking.
  EXPECT_EQ(server.requests(), 0);
}

TEST(CeremonyClock, AReadOnAWorkerAwaitsTheFirstMeasurementWithoutHoldingIt) {
  // The server answers only after a datagram the probe sends from the same single worker that
  // awaits the read: held, that worker could never send it, and the read would find no offset.
  FakeSntpServer server({.ahead = 100, .hold_until_go = true});
  const auto outcome = run_probe("on", server.server(), "await");
  ASSERT_TRUE(outcome.finished);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(server.requests(), 1);
  // The measurement was over when the read returned, so the read used its result and did not give
  // up early.
  EXPECT_NE(outcome.out.find("under_way=0\n"), std::string::npos) << outcome.out;
  const auto reported = reported_offset(outcome.err);
  ASSERT_TRUE(reported.has_value()) << outcome.err;
  const long long offset = *reported;
  EXPECT_GE(offset, kAheadSlackFloor);
  EXPECT_LE(offset, 100);
  const auto reads = probe_reads(outcome.out);
  ASSERT_EQ(reads.size(), 1u) << outcome.out;
  EXPECT_GE(reads[0].now, reads[0].before + offset);
  EXPECT_LE(reads[0].now, reads[0].after + offset);
}

constexpr auto kTestBound = std::chrono::seconds(30);

// A measurement the test ends by hand: each call waits (at most kTestBound) for its turn's
// answer, or throws an invariant violation when that answer is "fail".
struct FakeMeasure {
  // The promise keeps an answer given before the measurement starts, so a test may answer first
  // and read later. answer must be declared before given, whose initialiser uses it.
  struct Turn {
    std::promise<std::optional<std::int64_t>> answer;
    std::shared_future<std::optional<std::int64_t>> given = answer.get_future().share();
  };
  // Guards calls and now, which measurement threads and the test both touch. turns is filled in
  // make, before a cache exists, and does not change size afterwards.
  std::mutex lock;
  std::vector<std::shared_ptr<Turn>> turns;
  std::size_t calls = 0;
  std::chrono::steady_clock::time_point now{};

  // Kept by the cache's measurement threads, which may outlive the test's locals.
  static std::shared_ptr<FakeMeasure> make(std::size_t turn_count) {
    auto fake = std::make_shared<FakeMeasure>();
    for (std::size_t i = 0; i < turn_count; ++i) fake->turns.push_back(std::make_shared<Turn>());
    return fake;
  }
  static NtpOffsetCache cache(const std::shared_ptr<FakeMeasure>& fake,
                              std::chrono::steady_clock::duration wait_bound) {
    return NtpOffsetCache([] { return true; },
                          [fake]() -> std::optional<std::int64_t> {
                            std::shared_ptr<Turn> turn;
                            {
                              // Held only to pick the turn. Waiting for the answer under the lock
                              // would block calls_made, advance and the cache's clock for as long
                              // as the measurement is pending.
                              std::lock_guard hold(fake->lock);
                              turn = fake->turns.at(fake->calls++);
                            }
                            if (turn->given.wait_for(kTestBound) != std::future_status::ready)
                              return std::nullopt;
                            const auto answer = turn->given.get();
                            if (answer == kFail)
                              base::invariant_violation("the fake measurement fails");
                            return answer;
                          },
                          [fake] {
                            std::lock_guard hold(fake->lock);
                            return fake->now;
                          },
                          wait_bound);
  }
  void answer(std::size_t turn, std::optional<std::int64_t> offset) {
    // Once per turn: a second set_value on the same promise throws.
    turns.at(turn)->answer.set_value(offset);
  }
  std::size_t calls_made() {
    std::lock_guard hold(lock);
    return calls;
  }
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard hold(lock);
    now += by;
  }
  static constexpr std::int64_t kFail = -999'999;
};

// The thrown violation must not escape the read or leave the cache marked as measuring. The read
// gives 0, the next one measures again, and the third takes 42 from the cache, so calls stay at 2.
TEST(OffsetCache, AMeasurementThatFailsLeavesTheCacheReadyForTheNextTry) {
  auto fake = FakeMeasure::make(2);
  NtpOffsetCache cache = FakeMeasure::cache(fake, kTestBound);
  fake->answer(0, FakeMeasure::kFail);
  EXPECT_EQ(cache.offset(true), 0);
  EXPECT_FALSE(cache.measuring());
  // No offset came of it, so the next read measures again, well within the validity.
  fake->answer(1, 42);
  EXPECT_EQ(cache.offset(true), 42);
  EXPECT_EQ(fake->calls_made(), 2u);
  EXPECT_EQ(cache.offset(true), 42);
  EXPECT_EQ(fake->calls_made(), 2u);
}

TEST(OffsetCache, ATaskAwaitsTheFirstMeasurementWhileItsWorkerServesOthers) {
  quic::Runtime rt(1, "yav-ntp-test");
  auto fake = FakeMeasure::make(1);
  NtpOffsetCache cache = FakeMeasure::cache(fake, kTestBound);
  // The closure is a named local because the coroutine reaches its captures through it, also after
  // it has been suspended.
  auto read = [&]() -> quic::Task<std::int64_t> { co_return co_await cache.awaited_offset(); };
  // Answered from the one worker: a read that held it would never see the answer.
  auto answer = [&]() -> quic::Task<void> {
    EXPECT_TRUE(cache.measuring()) << "the read runs first, up to its wait";
    fake->answer(0, 42);
    co_return;
  };
  auto both = rt.block_on_for(
      [&]() -> quic::Task<std::int64_t> {
        using namespace asio::experimental::awaitable_operators;
        // Runs both on the one worker: read goes first and suspends at its wait, then answer runs
        // and releases it. Only read yields a value, so the result is a single number.
        co_return co_await (read() && answer());
      }(),
      kTestBound);
  EXPECT_EQ(both, std::optional<std::int64_t>(42));
  EXPECT_EQ(rt.block_on(read()), 42);
  EXPECT_EQ(fake->calls_made(), 1u);
}

TEST(OffsetCache, OnlyTheFirstMeasurementIsAwaitedAndNoWaitOutlastsTheBound) {
  quic::Runtime rt(1, "yav-ntp-test");
  {
    SCOPED_TRACE("a later measurement");
    auto fake = FakeMeasure::make(2);
    // A wait of an hour would outlast the test's bound: none must happen.
    NtpOffsetCache cache = FakeMeasure::cache(fake, std::chrono::hours(1));
    fake->answer(0, 5);
    EXPECT_EQ(cache.offset(true), 5);
    // An age of exactly kNtpOffsetValidity already counts as stale: the next read starts a second
    // measurement but returns the old 5 without waiting for it.
    fake->advance(kNtpOffsetValidity);
    EXPECT_EQ(rt.block_on_for(cache.awaited_offset(), kTestBound), std::optional<std::int64_t>(5));
    EXPECT_TRUE(cache.measuring());
    // A plain thread that did not start it does not wait either.
    EXPECT_EQ(cache.offset(true), 5);
    // Lets the measurement thread finish now instead of waiting out kTestBound.
    fake->answer(1, 9);
  }
  {
    SCOPED_TRACE("a first measurement that does not end");
    auto fake = FakeMeasure::make(1);
    NtpOffsetCache cache = FakeMeasure::cache(fake, std::chrono::milliseconds(20));
    // This read starts the measurement and gives up after 20 ms with 0, as no offset is known. The
    // awaited read then finds the same first measurement pending and is held to the same bound.
    EXPECT_EQ(cache.offset(true), 0);
    EXPECT_EQ(rt.block_on_for(cache.awaited_offset(), kTestBound), std::optional<std::int64_t>(0));
    EXPECT_TRUE(cache.measuring());
    fake->answer(0, 7);
  }
}

}  // namespace
}  // namespace yav::pairing
