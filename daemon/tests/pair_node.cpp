// Test code only: one daemon instance in a process of its own, for tests that need two nodes
// with their own state roots. Its state root is YAV_HOME; it binds loopback with the lookup on,
// so nodes sharing YAV_LOOKUP_DIR find each other's meet endpoints. It prints its endpoint
// address as one line of JSON once its broker listens on the socket named by its argument, and
// lives until its standard input ends.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json_text.hpp"
#include "daemon/instance.hpp"

int main(int argc, char** argv) {
  const char* home = std::getenv("YAV_HOME");
  if (argc != 2 || home == nullptr) {
    std::fprintf(stderr, "usage: YAV_HOME=<dir> pair_node <socket name>\n");
    return 2;
  }
  yav::nethost::NetHostConfig config = yav::nethost::loopback_net_config();
  config.no_mdns = false;
  auto started = yav::daemon::start_instance(
      std::move(config), argv[1], std::filesystem::path(home) / "effects" / "effects.log");
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().error.text.c_str());
    return 1;
  }
  std::printf("%s\n", yav::base::dump_compact(started->net->own_addr()).c_str());
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
