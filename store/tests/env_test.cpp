// State root and computer name under chosen environments (and host names), each case in a probe
// process of its own so this process never changes its environment.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "store/tests/subprocess.hpp"

namespace yav::store {
namespace {

using testing::run;

// One run of the probe. `env` stands for its whole environment, which is why a row with no
// variables can expect NotPresent. `out` and `err` are compared exactly, line ends included.
struct EnvCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

TEST(StateRootEnv, Table) {
  // The byte 0xff cannot occur in UTF-8, so this value is a legal environment string but not legal
  // text.
  const std::string bad_utf8 = "/h\xff";
  // The order is YAV_HOME as given, then XDG_DATA_HOME with "yav-core" added, then HOME with
  // ".local/share/yav-core". An empty or non-UTF-8 value of the first two is passed over. HOME is
  // last and differs: empty is accepted and gives a relative path, while a missing or non-UTF-8
  // one stops the probe with exit code 3, or gives "none" for find-state-root.
  const std::vector<EnvCase> cases = {
      {"yav_home_as_is", {"YAV_HOME=/x/y", "HOME=/h"}, {"state-root"}, 0, "/x/y\n", ""},
      {"yav_home_relative", {"YAV_HOME=rel/dir", "HOME=/h"}, {"state-root"}, 0, "rel/dir\n", ""},
      {"yav_home_empty_uses_xdg",
       {"YAV_HOME=", "XDG_DATA_HOME=/d", "HOME=/h"},
       {"state-root"},
       0,
       "/d/yav-core\n",
       ""},
      {"yav_home_not_utf8",
       {"YAV_HOME=" + bad_utf8, "HOME=/h"},
       {"state-root"},
       0,
       "/h/.local/share/yav-core\n",
       ""},
      {"xdg_empty_uses_home",
       {"XDG_DATA_HOME=", "HOME=/home/u"},
       {"state-root"},
       0,
       "/home/u/.local/share/yav-core\n",
       ""},
      {"xdg_not_utf8_uses_home",
       {"XDG_DATA_HOME=" + bad_utf8, "HOME=/h"},
       {"state-root"},
       0,
       "/h/.local/share/yav-core\n",
       ""},
      {"home_empty_is_relative", {"HOME="}, {"state-root"}, 0, ".local/share/yav-core\n", ""},
      {"nothing_set_stops",
       {},
       {"state-root"},
       3,
       "",
       "XDG_DATA_HOME or HOME must be set: NotPresent\n"},
      {"home_not_utf8_stops",
       {"HOME=" + bad_utf8},
       {"state-root"},
       3,
       "",
       "XDG_DATA_HOME or HOME must be set: NotUnicode\n"},
      // The same root where there is one, and none instead of a stop.
      {"find_yav_home", {"YAV_HOME=/x/y", "HOME=/h"}, {"find-state-root"}, 0, "/x/y\n", ""},
      {"find_xdg", {"XDG_DATA_HOME=/d"}, {"find-state-root"}, 0, "/d/yav-core\n", ""},
      {"find_home_empty", {"HOME="}, {"find-state-root"}, 0, ".local/share/yav-core\n", ""},
      {"find_nothing_set", {}, {"find-state-root"}, 0, "none\n", ""},
      {"find_home_not_utf8", {"HOME=" + bad_utf8}, {"find-state-root"}, 0, "none\n", ""},
      {"default_ignores_yav_home",
       {"YAV_HOME=/x", "HOME=/h"},
       {"default-state-root"},
       0,
       "/h/.local/share/yav-core\n",
       ""},
      {"read_afresh_each_call",
       {"YAV_HOME=/first"},
       {"state-root-twice", "/second"},
       0,
       "/first\n/second\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe's path goes first, as the program to run, followed by the row's arguments.
    std::vector<std::string> argv = {STORE_PROBE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto outcome = run(argv, c.env);
    // An ASSERT leaves the whole test, so the rows after a probe that did not finish are not
    // tried.
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

// The label under chosen environments and host names; each probe with a host name runs in a UTS
// namespace of its own, where it sets that name.
TEST(ComputerNameEnv, TheVariableThenTheHostName) {
  const std::string bad_utf8 = "h\xff";
  const std::string longest_host(64, 'h');  // the kernel keeps no more
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string host;
    std::string out;
  };
  // Rows that set the variable use "box" as host name, so the output shows which source was taken.
  // A variable that is blank after trimming, or not UTF-8, gives way to the host name; a host name
  // with the same trouble gives "none". The brackets in the output make leftover blanks visible,
  // and the space inside "my host" is kept.
  const std::vector<Case> cases = {
      {"variable_trimmed", {"COMPUTERNAME= \tHOST \n"}, "box", "[HOST]\n"},
      {"variable_unicode_space", {"COMPUTERNAME=\u00a0my host\u3000"}, "box", "[my host]\n"},
      {"variable_blank", {"COMPUTERNAME=   "}, "box", "[box]\n"},
      {"variable_empty", {"COMPUTERNAME="}, "box", "[box]\n"},
      {"variable_not_utf8", {"COMPUTERNAME=" + bad_utf8}, "box", "[box]\n"},
      {"host_trimmed", {}, " box-7\t", "[box-7]\n"},
      {"host_longest", {}, longest_host, "[" + longest_host + "]\n"},
      {"host_blank", {}, "   ", "none\n"},
      {"host_empty", {}, "", "none\n"},
      {"host_not_utf8", {}, bad_utf8, "none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run({STORE_PROBE, "computer-name", c.host}, c.env);
    ASSERT_TRUE(outcome.finished);
    // Exit code 4 means the probe could not get a host name of its own, which depends on the
    // machine and is not a failure. The skip ends the test, so the remaining rows are not run.
    if (outcome.exit_code == 4) GTEST_SKIP() << "no host name of a probe's own: " << outcome.out;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
  }
}

// Without the variable, this machine's own host name, as the kernel keeps it.
TEST(ComputerNameEnv, TheRealHostName) {
  // Read from /proc, so this test needs Linux. getline drops the line end, leaving only blanks to
  // trim.
  std::ifstream kernel("/proc/sys/kernel/hostname");
  std::string host;
  ASSERT_TRUE(std::getline(kernel, host));
  const auto first = host.find_first_not_of(" \t");
  const auto last = host.find_last_not_of(" \t");
  // Repeats the trimming by hand to get the expected label: " box" has first 1 and last 3, so 3
  // characters from index 1. An all-blank name is tested for first, because substr would throw on
  // npos.
  const std::string label = first == std::string::npos ? "" : host.substr(first, last - first + 1);
  // No host name argument, so the probe keeps the machine's own, and the empty environment leaves
  // COMPUTERNAME unset.
  const auto outcome = run({STORE_PROBE, "computer-name"}, {});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, label.empty() ? "none\n" : "[" + label + "]\n");
}

}  // namespace
}  // namespace yav::store
