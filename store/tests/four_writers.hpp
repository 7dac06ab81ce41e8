#pragma once

// Four writers of one store file at once, as a join and a responder are in threads of one node or
// in two nodes that share a state root: two threads of the test and two store_probe processes,
// each adding keys of its own one update at a time. A test then checks the file for torn bytes and
// lost updates.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/tests/subprocess.hpp"

namespace yav::store::testing {

// Every writer's prefix: the test's threads write "a" and "b", the processes "p" and "q".
inline const std::vector<std::string> kWriterPrefixes = {"a", "b", "p", "q"};

// Runs the four writers of `each` keys, <prefix>0 to <prefix><each - 1>, on the file at `path`:
// the threads through `add`, the processes through the probe's `command`. Returns once all four
// are done; a thread's failure is `add`'s to report, a process's is reported here.
inline void race_four_writers(const std::string& command, const std::filesystem::path& path,
                              int each,
                              const std::function<void(const std::string& key, int i)>& add) {
  auto probe = [&](const char* prefix) {
    return std::vector<std::string>{STORE_PROBE, command, path.string(), prefix,
                                    std::to_string(each)};
  };
  Child first(probe("p"), {}), second(probe("q"), {});
  ASSERT_TRUE(first.started() && second.started());
  auto run = [&](std::string prefix) {
    for (int i = 0; i < each; ++i) add(prefix + std::to_string(i), i);
  };
  std::thread a(run, "a"), b(run, "b");
  a.join();
  b.join();
  for (Child* child : {&first, &second}) {
    const auto outcome = child->finish();
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  }
}

}  // namespace yav::store::testing
