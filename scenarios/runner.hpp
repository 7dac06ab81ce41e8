#pragma once

#include <optional>
#include <string>

#include "scenarios/scenarios.hpp"

namespace yav::scenarios {

// Runs one scenario on the calling thread: none when it passed, else the message it stopped with.
[[nodiscard]] std::optional<std::string> run_scenario(const ScenarioEntry& entry);

// Hands the scenario table to GoogleTest, one test per entry, in table order.
void register_scenarios();

}  // namespace yav::scenarios
