/*
 * Turns the scenario table into GoogleTest tests, each of which runs its scenario and fails with
 * the message it stopped with.
 */
#include "scenarios/runner.hpp"

#include <gtest/gtest.h>

#include "base/signals.hpp"
#include "scenarios/stop.hpp"

namespace yav::scenarios {

std::optional<std::string> run_scenario(const ScenarioEntry& entry) {
  // Without this, writing to a socket whose peer has gone could end the whole process instead of
  // returning an error.
  base::ignore_sigpipe();
  try {
    entry.run();
    return std::nullopt;
  } catch (const ScenarioStop& stopped) {
    return std::string(stopped.what());
  }
}

namespace {

class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(const ScenarioEntry& entry) : entry_(entry) {}
  void TestBody() override {
    if (auto stopped = run_scenario(entry_)) FAIL() << *stopped;
  }

 private:
  const ScenarioEntry& entry_;
};

}  // namespace

void register_scenarios() {
  for (const auto& entry : kScenarios) {
    const std::string name(entry.name);
    // The factory runs later, inside RUN_ALL_TESTS. Capturing `entry` by reference holds because
    // it refers to an element of `kScenarios`, which lives as long as the program.
    testing::RegisterTest("scenarios", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [&entry]() -> testing::Test* { return new ScenarioTest(entry); });
  }
}

}  // namespace yav::scenarios
