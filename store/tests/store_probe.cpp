// Test helper: runs one store operation in a process of its own, under the environment its
// caller chose, and prints the result on stdout. A stopped thread prints its message on stderr
// and the probe exits with 3.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/thread.hpp"
#include "store/info.hpp"
#include "store/nodeid.hpp"
#include "store/peeraddrs.hpp"
#include "store/perch.hpp"
#include "store/roster.hpp"

namespace {

using namespace yav::store;

// Gives this process a UTS namespace of its own, inside a user namespace of its own when it is
// not privileged, and `name` as its host name there. The probe has one thread, which a new user
// namespace needs.
bool own_host_name(const std::string& name) {
  if (::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) return false;
  return ::sethostname(name.data(), name.size()) == 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: store_probe state-root | find-state-root | default-state-root | "
               "state-root-twice <YAV_HOME> | computer-name [<host name>] | "
               "info-increment <folder> <times>\n");
  return 2;
}

int run(int argc, char** argv) {
  const std::string command = argv[1];
  if (command == "state-root") {
    std::printf("%s\n", state_root().c_str());
  } else if (command == "find-state-root") {
    const auto root = find_state_root();
    std::printf("%s\n", root ? root->c_str() : "none");
  } else if (command == "default-state-root") {
    std::printf("%s\n", default_state_root().c_str());
  } else if (command == "state-root-twice" && argc == 3) {
    std::printf("%s\n", state_root().c_str());
    // This process has one thread, so changing its environment here is safe.
    ::setenv("YAV_HOME", argv[2], 1);
    std::printf("%s\n", state_root().c_str());
  } else if (command == "computer-name" && argc <= 3) {
    if (argc == 3 && !own_host_name(argv[2])) {
      std::printf("no host name of its own: %s\n", std::strerror(errno));
      return 4;
    }
    const auto name = computer_name();
    std::printf("%s\n", name ? ("[" + *name + "]").c_str() : "none");
  } else if (command == "info-increment" && argc == 4) {
    // Counts up the viewer count, one locked update at a time.
    const int times = std::atoi(argv[3]);
    for (int i = 0; i < times; ++i) {
      const auto updated = update_info_locked(argv[2], [](InfoJson& record) {
        record.viewer_count = record.viewer_count.value_or(0) + 1;
      });
      if (!updated) {
        std::fprintf(stderr, "%s\n", updated.error().text.c_str());
        return 1;
      }
    }
  } else if (command == "roster-add" && argc == 5) {
    // Adds members <prefix>0, <prefix>1, ... to the roster at the path, one locked update each.
    const int times = std::atoi(argv[4]);
    for (int i = 0; i < times; ++i) {
      const auto updated = update_roster_at(argv[2], [&](RosterStore& roster) {
        (void)upsert_member(
            roster, RosterEntry{argv[3] + std::to_string(i), "s", "", "", std::nullopt, "0", 0});
      });
      if (!updated) {
        std::fprintf(stderr, "%s\n", updated.error().display().c_str());
        return 1;
      }
    }
  } else if (command == "peer-addr-add" && argc == 5) {
    // Records addresses for keys <prefix>0, <prefix>1, ... in the address book at the path.
    const int times = std::atoi(argv[4]);
    for (int i = 0; i < times; ++i) {
      const auto recorded =
          record_peer_addr(argv[2], argv[3] + std::to_string(i), yav::base::Json(i));
      if (!recorded) {
        std::fprintf(stderr, "%s\n", recorded.error().text.c_str());
        return 1;
      }
    }
  } else {
    return usage();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  int code = 3;
  yav::base::run_guarded([&] { code = run(argc, argv); });
  std::fflush(stdout);
  return code;
}
