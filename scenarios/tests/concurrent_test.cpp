/*
 * Checks that all scenarios finish without a stop reason when run on parallel threads, and that
 * the socket names, payload and connect retry of the node set-up behave as expected.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scenarios/node.hpp"
#include "scenarios/runner.hpp"
#include "scenarios/stop.hpp"

namespace yav::scenarios {
namespace {

TEST(Scenarios, BothRunAtTheSameTimeInOneProcess) {
  // Sized before a thread starts, so the vector never reallocates and each thread writes only its
  // own element.
  std::vector<std::optional<std::string>> stopped(kScenarios.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kScenarios.size(); ++i) {
    threads.emplace_back([&stopped, i] { stopped[i] = run_scenario(kScenarios[i]); });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < kScenarios.size(); ++i) {
    SCOPED_TRACE(kScenarios[i].name);
    EXPECT_EQ(stopped[i], std::nullopt);
  }
}

TEST(NodeSetUp, SocketNamesCountUpAndThePayloadRepeatsEvery251Bytes) {
  const std::string first = unique_sock_name();
  const std::string second = unique_sock_name();
  const std::string prefix = "yav-daemon-d5c-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(first.starts_with(prefix));
  // The number parse ends at the first character that is not a digit, which leaves the suffix out.
  const auto n = std::stoul(first.substr(prefix.size()));
  EXPECT_EQ(second, prefix + std::to_string(n + 1) + ".sock");

  const auto payload = make_payload();
  ASSERT_EQ(payload.size(), 150'000u);
  EXPECT_EQ(payload[0], 0);
  EXPECT_EQ(payload[250], 250);
  EXPECT_EQ(payload[251], 0);
  // 251 * 597 is 149,847, and 149,999 - 149,847 leaves 152.
  EXPECT_EQ(payload[149'999], 152);
}

TEST(NodeSetUp, ANameNobodyBindsEndsAfterTheLastAttempt) {
  try {
    (void)connect_brain_retrying(unique_sock_name());
    FAIL() << "connected to a name nobody binds";
  } catch (const ScenarioStop& stopped) {
    EXPECT_STREQ(stopped.what(), "brain could not connect");
  }
}

}  // namespace
}  // namespace yav::scenarios
