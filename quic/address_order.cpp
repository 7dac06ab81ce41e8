/*
 * Orders socket addresses for publishing and for dialing. Publishing is one sort over a fixed key.
 * Dialing filters the targets by usable family, splits them into a likely and a later group by
 * whether the target runs on this host, and alternates families within each group.
 */
#include "quic/address_order.hpp"

#include <algorithm>
#include <tuple>

namespace yav::quic {

namespace {

bool same_ip(const SocketAddr& a, const SocketAddr& b) { return a.v6 == b.v6 && a.ip == b.ip; }

// Takes one address of each family in turn, starting with the family of the first.
std::vector<SocketAddr> alternate_families(const std::vector<SocketAddr>& addrs) {
  if (addrs.empty()) return {};
  std::vector<SocketAddr> first, second;
  for (const auto& a : addrs) (a.v6 == addrs.front().v6 ? first : second).push_back(a);
  std::vector<SocketAddr> out;
  out.reserve(addrs.size());
  // Once the shorter family runs out, the rest follow in order: v6 a, v6 b, v6 c, v4 d becomes a,
  // d, b, c.
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

}  // namespace

void sort_for_publishing(std::vector<SocketAddr>& addrs) {
  // false sorts before true, which puts non-loopback and IPv4 first.
  std::sort(addrs.begin(), addrs.end(), [](const SocketAddr& a, const SocketAddr& b) {
    return std::make_tuple(a.is_loopback(), a.v6, a.ip, a.port) <
           std::make_tuple(b.is_loopback(), b.v6, b.ip, b.port);
  });
}

std::vector<SocketAddr> dial_order(std::span<const SocketAddr> targets, const DialerView& view) {
  std::vector<SocketAddr> usable;
  for (const auto& t : targets) {
    if (t.v6 ? view.has_v6 : view.has_v4) usable.push_back(t);
  }
  // Loopback targets don't count as evidence: every host has the same ones, so they would match
  // anywhere.
  const bool this_host = std::any_of(usable.begin(), usable.end(), [&](const SocketAddr& t) {
    return !t.is_loopback() && std::any_of(view.own_addresses.begin(), view.own_addresses.end(),
                                           [&](const SocketAddr& own) { return same_ip(own, t); });
  });
  std::vector<SocketAddr> likely, later;
  // On this host loopback is the likely group, elsewhere the later one. Each group starts with the
  // family of its own first address.
  for (const auto& t : usable) (t.is_loopback() == this_host ? likely : later).push_back(t);
  auto out = alternate_families(likely);
  for (const auto& t : alternate_families(later)) out.push_back(t);
  return out;
}

}  // namespace yav::quic
