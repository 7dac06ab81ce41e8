#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <expected>
#include <string>

#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"
#include "quic/task_set.hpp"

namespace yav::quic {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPair = "yav-core/pair/0";

EndpointConfig loopback_config(std::size_t queue = 64) {
  EndpointConfig cfg;
  randombytes_buf(cfg.secret_key.data(), cfg.secret_key.size());
  cfg.alpns = {kPair};
  cfg.bind.mode = BindMode::Loopback;
  cfg.relay.kind = RelayChoice::Kind::Disabled;
  cfg.no_mdns = true;
  cfg.max_pending_incoming = queue;
  return cfg;
}

Endpoint bind(Runtime& rt, std::size_t queue = 64) {
  auto bound = Endpoint::bind(rt.executor(), loopback_config(queue));
  EXPECT_TRUE(bound.has_value()) << bound.error();
  return std::move(*bound);
}

using Dialed = std::expected<Connection, ConnectError>;

Task<Dialed> dial(Endpoint from, EndpointAddr to) { co_return co_await from.connect(to, kPair); }

// What the holder does once the first of two dials has been refused.
enum class Then { accept, close };

// Two dials at once towards a holder whose queue takes one: the one that ends first (refused
// as busy), then the other, once the holder has accepted it or closed with it still queued.
Task<std::pair<Dialed, Dialed>> two_dials(Endpoint holder, Endpoint a, Endpoint b, Then then) {
  // One address, so each dial makes one attempt.
  EndpointAddr to;
  to.node_id = holder.id();
  to.add_direct(holder.addr().direct_addresses.at(0));
  TaskSet<Dialed> dials(co_await asio::this_coro::executor);
  dials.spawn(dial(a, to));
  dials.spawn(dial(b, to));
  auto first = co_await dials.next();
  std::optional<std::expected<Connection, std::string>> taken;
  if (then == Then::close) {
    holder.close();
  } else if (auto incoming = co_await holder.accept()) {
    taken = co_await incoming->accept();
  }
  auto second = co_await dials.next();
  if (!first || !*first || !second || !*second) {
    co_return std::pair{Dialed(std::unexpect, ConnectError{"a dial did not complete"}),
                        Dialed(std::unexpect, ConnectError{"a dial did not complete"})};
  }
  co_return std::pair{std::move(**first), std::move(**second)};
}

TEST(IncomingQueue, AnAttemptPastAFullQueueIsToldTheHolderIsBusy) {
  ASSERT_GE(sodium_init(), 0);
  Runtime rt{2, "yav-queue-test"};
  Endpoint holder = bind(rt, 1);
  auto [refused, accepted] = rt.block_on(two_dials(holder, bind(rt), bind(rt), Then::accept));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.ends_with(
      ": aborted by peer: transport error 2 (busy: too many connection attempts at once)"))
      << refused.error().text;
  // The refusal by itself, for a caller that tells the user why.
  EXPECT_EQ(refused.error().refusals,
            (std::vector<ConnectError::Refusal>{{holder.addr().direct_addresses.at(0),
                                                 "busy: too many connection attempts at once"}}));
  EXPECT_TRUE(accepted.has_value()) << accepted.error().text;
}

TEST(IncomingQueue, AnAttemptStillQueuedWhenTheHolderClosesIsToldItIsShuttingDown) {
  ASSERT_GE(sodium_init(), 0);
  Runtime rt{2, "yav-queue-test"};
  Endpoint holder = bind(rt, 1);
  auto [busy, queued] = rt.block_on(two_dials(holder, bind(rt), bind(rt), Then::close));
  ASSERT_FALSE(busy.has_value());
  ASSERT_FALSE(queued.has_value());
  EXPECT_TRUE(queued.error().text.ends_with(": aborted by peer: transport error 2 (shutting down)"))
      << queued.error().text;
}

}  // namespace
}  // namespace yav::quic
