// yav-scenarios: two nodes in one process, a fetch and a push end to end. The command line and
// the report are GoogleTest's (--gtest_list_tests, --gtest_filter=..., exit status).

#include <gtest/gtest.h>

#include "scenarios/runner.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  yav::scenarios::register_scenarios();
  return RUN_ALL_TESTS();
}
