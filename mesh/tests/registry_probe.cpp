// Test helper: repairs a registry in a process of its own, so a test has a second writer of the
// registry files that shares nothing with it but the files.
//
//   registry_probe repair <registry folder> <subnet> <prefix> <count>
//
// repairs the machines <prefix>0 to <prefix><count - 1> one after another: machine m (label and
// machine id m) comes back as "new-m". A stopped thread prints its message on stderr and the
// probe exits with 3.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/thread.hpp"
#include "mesh/registryhost.hpp"

namespace {

int run(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "repair") {
    std::fprintf(stderr, "usage: registry_probe repair <folder> <subnet> <prefix> <count>\n");
    return 2;
  }
  const std::string prefix = argv[4];
  const int count = std::atoi(argv[5]);
  yav::mesh::RepairSeams quiet = yav::mesh::system_repair_seams();
  quiet.report = [](std::string_view) {};
  for (int i = 0; i < count; ++i) {
    const std::string machine = prefix + std::to_string(i);
    yav::store::RosterStore roster;
    (void)yav::mesh::repair_evict_rekeyed(roster, argv[3], "new-" + machine, {machine, machine},
                                          argv[2], quiet);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 3;
  yav::base::run_guarded([&] { code = run(argc, argv); });
  return code;
}
