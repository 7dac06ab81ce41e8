#pragma once

// Test code only: a whole daemon instance in this process, as the daemon starts it (a net host on
// loopback moved into a broker on a private socket, its accept loop on a thread of its own), with
// what a test needs to reach it besides its socket.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.hpp"
#include "broker/tests/broker_support.hpp"
#include "daemon/instance.hpp"
#include "nethost/tests/nethost_support.hpp"

namespace yav::daemon::testing {

struct Node {
  std::string socket;
  std::string node_id;
  base::Json addr;
  nethost::QuicNetHost* net = nullptr;  // owned by the broker
  std::shared_ptr<broker::Broker> broker;
};

// Starts an instance with `config`, its journal in a fresh folder named after the running test
// and `name`. A failure is reported to the test and gives a node without a broker.
inline Node start_node(const std::string& name,
                       nethost::NetHostConfig config = nethost::testing::loopback_config()) {
  Node node;
  node.socket = broker::testing::unique_socket_name();
  auto started = start_instance(
      std::move(config), node.socket,
      broker::testing::fresh_dir(broker::testing::test_name() + "-" + name) / "effects.log");
  if (!started) {
    ADD_FAILURE() << "start " << name << ": " << started.error().error.text;
    return node;
  }
  node.node_id = started->net->node_id_hex();
  node.addr = started->net->own_addr();
  node.net = started->net;
  node.broker = std::move(started->broker);
  return node;
}

}  // namespace yav::daemon::testing
