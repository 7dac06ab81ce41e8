// Two nodes on two hosts: each node a process of its own inside a network namespace, the two
// joined by one link with documentation-range addresses. What one host cannot show is checked
// here: the dialer is handed the peer's published address as it is and must find, among its
// addresses, the one that leads to the other host; and the transfer road is timed over a link
// that delays and loses datagrams.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "netns/namespaces.hpp"

namespace yav::netns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 32u << 20;
constexpr int kServePort = 45123;
// Generous bounds for single steps: a node's start, one 32 MiB transfer on a slow link under a
// loaded machine (or a sanitizer build). A step that overruns fails the test.
constexpr auto kStartBound = 30s;
constexpr auto kTransferBound = 240s;

std::vector<char> pattern(std::size_t n, unsigned salt) {
  std::vector<char> out(n);
  std::uint32_t x = 2463534242u ^ salt;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

void write_file(const fs::path& path, const std::vector<char>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The rest of the next line when it is `word` or starts with "<word> "; fails the test otherwise.
std::string expect_line(Child& child, const std::string& word, std::chrono::milliseconds bound) {
  const auto line = child.read_line(bound);
  EXPECT_TRUE(line.has_value()) << "no \"" << word << "\" line within the bound";
  if (!line || *line == word) return {};
  const bool starts = line->rfind(word + " ", 0) == 0;
  EXPECT_TRUE(starts) << "wanted \"" << word << "\", got: " << *line;
  return starts ? line->substr(word.size() + 1) : std::string();
}

// The seconds of a "<bytes> <seconds>" answer.
double seconds_of(const std::string& answer) {
  std::istringstream fields(answer);
  std::uint64_t bytes = 0;
  double seconds = 0;
  fields >> bytes >> seconds;
  return seconds;
}

class TwoHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("YAV_HOME");
    if (home == nullptr || *home == '\0') GTEST_SKIP() << "needs YAV_HOME; run through ctest";
    auto made = TwoHosts::create();
    if (!made)
      GTEST_SKIP() << "two-host tests skipped: cannot create network namespaces: " << made.error();
    hosts_.emplace(std::move(*made));
    dir_ = fs::path(home) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    home_a_ = dir_ / "a";
    home_b_ = dir_ / "b";
    fs::create_directories(home_a_ / "root");
    fs::create_directories(home_b_);
    served_ = pattern(kFileBytes, 1);
    write_file(home_a_ / "root" / "big.bin", served_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static std::vector<std::string> env_of(const fs::path& home) {
    const char* path = std::getenv("PATH");
    return {"YAV_HOME=" + home.string(), "YAV_NTP_SERVER=off",
            std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  }

  Child start(const std::string& ns, const fs::path& home, std::vector<std::string> args) {
    args.insert(args.begin(), YAV_NETNS_NODE);
    auto child = Child::start(ns, args, env_of(home));
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }

  // Node A in its host, serving its root; its published address.
  std::pair<Child, base::Json> start_server() {
    Child a = start(hosts_->a(), home_a_, {"serve", std::to_string(kServePort)});
    const auto addr = expect_line(a, "addr", kStartBound);
    auto json = base::Json::parse(addr, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << addr;
    return {std::move(a), json};
  }

  std::optional<TwoHosts> hosts_;
  fs::path dir_, home_a_, home_b_;
  std::vector<char> served_;
};

TEST_F(TwoHostTest, AFetchAndAPushCrossToTheOtherHostThroughItsPublishedAddress) {
  auto [a, addr] = start_server();
  ASSERT_TRUE(addr.is_object());
  // What a remote peer can use comes first, loopback last.
  const auto& direct = addr.at("direct_addresses");
  ASSERT_GE(direct.size(), 4u) << addr.dump();
  EXPECT_EQ(direct.front(), std::string(kHostA4) + ":" + std::to_string(kServePort)) << addr.dump();
  EXPECT_EQ(direct.back(), "[::1]:" + std::to_string(kServePort)) << addr.dump();

  const auto pushed = pattern(kFileBytes, 2);
  write_file(home_b_ / "up.bin", pushed);
  Child b = start(hosts_->b(), home_b_,
                  {"request", addr.dump(), "fetch:big.bin:" + (home_b_ / "fetched.bin").string(),
                   "push:" + (home_b_ / "up.bin").string() + ":in/up.bin"});
  const auto remote = base::Json::parse(expect_line(b, "dialed", kStartBound), nullptr, false);
  ASSERT_FALSE(remote.is_discarded());
  // B reached A on the link, not on its own loopback.
  EXPECT_EQ(remote.at("direct_addresses"),
            base::Json::array({std::string(kHostA4) + ":" + std::to_string(kServePort)}))
      << remote.dump();
  const auto fetched = expect_line(b, "fetch", kTransferBound);
  EXPECT_EQ(fetched.rfind(std::to_string(kFileBytes) + " ", 0), 0u) << fetched;
  const auto pushed_line = expect_line(b, "push", kTransferBound);
  EXPECT_EQ(pushed_line.rfind(std::to_string(kFileBytes) + " ", 0), 0u) << pushed_line;
  expect_line(b, "requested", kStartBound);
  EXPECT_EQ(expect_line(a, "served", kStartBound),
            "Sent { bytes: " + std::to_string(kFileBytes) + " }");
  EXPECT_EQ(expect_line(a, "served", kStartBound),
            "Received { bytes: " + std::to_string(kFileBytes) + " }");
  EXPECT_EQ(b.finish(kStartBound), 0);
  EXPECT_EQ(a.finish(kStartBound), 0);
  EXPECT_TRUE(read_file(home_b_ / "fetched.bin") == served_) << "the fetched file differs";
  EXPECT_TRUE(read_file(home_a_ / "root" / "in" / "up.bin") == pushed) << "the pushed file differs";
  std::cout << "two hosts: 32 MiB fetch in " << seconds_of(fetched) << " s, push in "
            << seconds_of(pushed_line) << " s\n";
}

// The link between the hosts through a relay in B's host that delays each datagram and loses a
// share of them. A fetch that stops moving fails on the brain's idle bound instead of hanging.
TEST_F(TwoHostTest, TheRoadOverALinkWithDelayAndLoss) {
  auto [a, addr] = start_server();
  ASSERT_TRUE(addr.is_object());
  struct Link {
    const char* name;
    int one_way_ms;
    double loss;
  };
  const Link links[] = {
      {"no delay, no loss", 0, 0.0},
      {"20 ms RTT", 10, 0.0},
      {"20 ms RTT, 1% loss", 10, 0.01},
  };
  int n = 0;
  for (const auto& link : links) {
    SCOPED_TRACE(link.name);
    Child relay = start(hosts_->b(), home_b_,
                        {"relay", std::string(kHostB4) + ":0",
                         std::string(kHostA4) + ":" + std::to_string(kServePort),
                         std::to_string(link.one_way_ms), std::to_string(link.loss)});
    const auto at = expect_line(relay, "relay", kStartBound);
    base::Json via = addr;
    via["direct_addresses"] = base::Json::array({at});
    // Each requester is a node of its own, with a state root of its own.
    const fs::path home = home_b_ / ("run-" + std::to_string(n++));
    fs::create_directories(home);
    const fs::path into = home / "fetched.bin";
    Child b = start(hosts_->b(), home, {"request", via.dump(), "fetch:big.bin:" + into.string()});
    expect_line(b, "dialed", kStartBound);
    const auto fetched = expect_line(b, "fetch", kTransferBound);
    expect_line(b, "requested", kStartBound);
    EXPECT_EQ(expect_line(a, "served", kStartBound),
              "Sent { bytes: " + std::to_string(kFileBytes) + " }");
    EXPECT_EQ(b.finish(kStartBound), 0);
    EXPECT_EQ(relay.finish(kStartBound), 0);
    EXPECT_TRUE(read_file(into) == served_) << "the fetched file differs";
    const double seconds = seconds_of(fetched);
    std::cout << "road, " << link.name << ": 32 MiB fetch in " << seconds << " s ("
              << (seconds > 0 ? static_cast<double>(kFileBytes) / seconds / (1 << 20) : 0.0)
              << " MiB/s)\n";
    RecordProperty(link.name, std::to_string(seconds));
  }
  EXPECT_EQ(a.finish(kStartBound), 0);
}

}  // namespace
}  // namespace yav::netns
