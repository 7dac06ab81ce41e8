#pragma once

// The two end-to-end scenarios and their table. Each brings up two nodes, A and B, inside this
// process and moves a 150,000-byte file between them; each returns when it passed and stops
// (throws ScenarioStop) at its first failed step or check.

#include <array>
#include <string_view>

namespace yav::scenarios {

// B fetches "notes/plan.md" from A's serve root; then a fetch of "../effects.log" is refused.
void fetch_lands_byte_identical_with_progress_both_ends();

// B pushes "in/drop.bin" to A while A's first brain dies after the first chunk; a second brain
// serves the same stream from seq 0 and the file lands once.
void push_survives_target_brain_restart_exactly_once();

struct ScenarioEntry {
  std::string_view name;
  void (*run)();
};

inline constexpr std::array<ScenarioEntry, 2> kScenarios = {{
    {"fetch_lands_byte_identical_with_progress_both_ends",
     &fetch_lands_byte_identical_with_progress_both_ends},
    {"push_survives_target_brain_restart_exactly_once",
     &push_survives_target_brain_restart_exactly_once},
}};

}  // namespace yav::scenarios
