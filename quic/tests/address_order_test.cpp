/*
 * Checks the order in which addresses are published and dialled. Each case parses its addresses
 * from text, passes them to sort_for_publishing or dial_order, and compares the result as text
 * again, so a failure prints readable addresses. The dial cases also vary the dialer's view: which
 * families it has sockets for, and its own addresses.
 */
#include "quic/address_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace yav::quic {
namespace {

// Text that does not parse fails the test but is left out, so the remaining addresses are still
// compared.
std::vector<SocketAddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<SocketAddr> out;
  for (const char* t : texts) {
    auto a = SocketAddr::parse(t);
    EXPECT_TRUE(a.has_value()) << t;
    if (a) out.push_back(*a);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<SocketAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

TEST(AddressOrder, PublishingPutsRemoteUsableAddressesFirstAndLoopbackLast) {
  auto list = addrs({"[::1]:45123", "127.0.0.1:45123", "[fd00::2]:45123", "198.51.100.2:45123",
                     "192.0.2.2:45123", "127.0.0.2:45123"});
  sort_for_publishing(list);
  EXPECT_EQ(texts(list),
            (std::vector<std::string>{"192.0.2.2:45123", "198.51.100.2:45123", "[fd00::2]:45123",
                                      "127.0.0.1:45123", "127.0.0.2:45123", "[::1]:45123"}));
  // The same addresses in reverse must sort to the same list: the result may not depend on the
  // order they came in.
  auto again = list;
  std::reverse(again.begin(), again.end());
  sort_for_publishing(again);
  EXPECT_EQ(again, list);
}

TEST(AddressOrder, DialOrder) {
  // The port is 0 here and 45123 in the targets, yet the second row must count as this host, so
  // only the IP address may decide the match.
  const auto elsewhere = addrs({"10.1.1.1:0", "[fd00::9]:0"});
  const auto here = addrs({"192.0.2.2:0"});
  struct Row {
    const char* name;
    std::vector<SocketAddr> targets;
    DialerView view;
    std::vector<std::string> want;
  };
  // In the alternating row, three IPv6 and two IPv4 targets come out as 6, 4, 6, 4, 6: once one
  // family runs out, the rest of the other follows. The last row wants an empty list when no
  // target can be reached.
  const Row rows[] = {
      {"another host: its interface addresses before its loopback",
       addrs({"127.0.0.1:45123", "192.0.2.2:45123", "[::1]:45123", "[fd00::2]:45123"}),
       {true, true, elsewhere},
       {"192.0.2.2:45123", "[fd00::2]:45123", "127.0.0.1:45123", "[::1]:45123"}},
      {"this host: loopback first",
       addrs({"192.0.2.2:45123", "[fd00::2]:45123", "127.0.0.1:45123", "[::1]:45123"}),
       {true, true, here},
       {"127.0.0.1:45123", "[::1]:45123", "192.0.2.2:45123", "[fd00::2]:45123"}},
      {"only loopback published",
       addrs({"127.0.0.1:1", "[::1]:2"}),
       {true, true, elsewhere},
       {"127.0.0.1:1", "[::1]:2"}},
      {"a family without a local socket is left out",
       addrs({"[fd00::2]:7", "192.0.2.2:7", "[::1]:7"}),
       {true, false, elsewhere},
       {"192.0.2.2:7"}},
      {"families alternate, starting with the first listed",
       addrs({"[fd00::2]:7", "[fd00::3]:7", "[fd00::4]:7", "192.0.2.2:7", "198.51.100.2:7"}),
       {true, true, elsewhere},
       {"[fd00::2]:7", "192.0.2.2:7", "[fd00::3]:7", "198.51.100.2:7", "[fd00::4]:7"}},
      {"no usable address", addrs({"[fd00::2]:7"}), {true, false, elsewhere}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(texts(dial_order(row.targets, row.view)), row.want);
  }
}

}  // namespace
}  // namespace yav::quic
