/*
 * Binds net endpoints on the local machine with relays disabled and checks their identity,
 * addresses, dialing, accepting and error texts. The fixture owns a runtime, and its bind helper
 * returns an expected, so a refused bind is a value the test can examine. Where two ends must
 * talk, a coroutine on that runtime runs the dialer and the acceptor side by side under a
 * ten-second limit. The last two tests need no runtime: they check plain configuration values and
 * strings.
 */
#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quic/runtime.hpp"

namespace yav::net {
namespace {

using namespace std::chrono_literals;

// A dial_net connection is expected to negotiate the first of these, so an endpoint bound without
// it refuses such a dial.
const std::vector<std::string> kMainAlpns = {"yav-core/net/0", "yav-core/pair/0"};

class NetEndpointTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so runtimes are not shared. The fixture is
  // destroyed after the test body's locals, so the runtime outlives the endpoints bound on it.
  quic::Runtime rt{2, "yav-net-test"};

  std::expected<Endpoint, EndpointError> bind(const proto::Identity& id, BindConfig mode,
                                              std::vector<std::string> alpns = kMainAlpns) {
    // The list is a by-value parameter, so the move empties this call's copy and leaves kMainAlpns
    // intact.
    return rt.block_on(bind_endpoint(id, RelayChoice{RelayChoice::Kind::Disabled, nullptr}, true,
                                     std::move(alpns), mode));
  }
};

TEST_F(NetEndpointTest, TheEndpointIdIsTheNodeIdOfTheIdentity) {
  auto id = proto::generate_identity();
  auto ep = bind(id, {BindMode::Loopback, 0});
  ASSERT_TRUE(ep.has_value()) << ep.error().display();
  EXPECT_EQ(endpoint_id_hex(*ep), proto::public_key_hex(proto::public_key(id)));
  EXPECT_EQ(endpoint_public_key(*ep), proto::public_key(id));
  auto addr = endpoint_addr(*ep);
  EXPECT_EQ(quic::node_id_hex(addr.node_id), endpoint_id_hex(*ep));
  ASSERT_EQ(addr.direct_addresses.size(), 2u);
  // The JSON form round-trips and names the id.
  auto json = quic::endpoint_addr_to_json(addr);
  EXPECT_EQ(json["node_id"], endpoint_id_hex(*ep));
  EXPECT_TRUE(json["relay_url"].is_null());
  auto back = quic::endpoint_addr_from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, addr);
  EXPECT_EQ(endpoint_id_hex(clone_endpoint_handle(*ep)), endpoint_id_hex(*ep));
}

TEST_F(NetEndpointTest, APortInUseGivesTheBindText) {
  auto first = bind(proto::generate_identity(), {BindMode::Loopback, 0});
  ASSERT_TRUE(first.has_value());
  auto port_mode = bind(proto::generate_identity(), {BindMode::Port, 0});
  // Port 0 lets the system pick a free port, so no fixed number is needed. port_mode stays in
  // scope to the end of the test, which keeps that port occupied while the next bind asks for it.
  ASSERT_TRUE(port_mode.has_value());
  const auto taken = endpoint_addr(*port_mode).direct_addresses.front().port;
  auto again = bind(proto::generate_identity(), {BindMode::Port, taken});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, EndpointError::Kind::Bind);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own wording after it open.
  EXPECT_EQ(again.error().display().rfind("endpoint bind failed: ", 0), 0u)
      << again.error().display();
}

TEST_F(NetEndpointTest, DialNetReachesTheAcceptorWhichSeesTheProtocolAndTheDialer) {
  auto a = bind(proto::generate_identity(), {BindMode::Loopback, 0});
  auto b = bind(proto::generate_identity(), {BindMode::Loopback, 0});
  ASSERT_TRUE(a && b);
  auto result = rt.block_on_for(
      [](Endpoint a, Endpoint b) -> quic::Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto serve = [](Endpoint b) -> quic::Task<std::expected<QuicConnection, std::string>> {
          auto in = co_await accept_incoming(b);
          if (!in) co_return std::unexpected("none");
          auto handshake = in->accept();
          co_return co_await std::move(handshake);
        };
        // Both sides have to run at once, because the dial completes only when the peer accepts
        // its handshake. The && starts both tasks and waits for both; failures come back as values
        // and not as exceptions, so one failing side does not cancel the other.
        auto dial = dial_net(a, endpoint_addr(b));
        auto take = serve(b);
        auto [dialed, accepted] = co_await (std::move(dial) && std::move(take));
        // The ASSERT macros contain a plain return, which a coroutine may not have; hence EXPECT
        // here, an explicit co_return false and a check of the result outside.
        EXPECT_TRUE(dialed.has_value());
        EXPECT_TRUE(accepted.has_value());
        if (!dialed || !accepted) co_return false;
        EXPECT_EQ(accepted->alpn(), "yav-core/net/0");
        EXPECT_EQ(quic::node_id_hex(accepted->remote_id()), endpoint_id_hex(a));
        auto remote = remote_endpoint_addr(*accepted);
        EXPECT_EQ(remote.node_id, a.id());
        EXPECT_EQ(remote.direct_addresses.size(), 1u);
        co_return true;
      }(*a, *b),
      10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
}

TEST_F(NetEndpointTest, AProtocolThePeerDidNotBindGivesTheConnectText) {
  auto a = bind(proto::generate_identity(), {BindMode::Loopback, 0});
  auto meet = bind(proto::generate_identity(), {BindMode::Loopback, 0}, {"yav-core/pair-meet/0"});
  ASSERT_TRUE(a && meet);
  auto result = rt.block_on_for(
      [](Endpoint a, Endpoint meet) -> quic::Task<std::expected<QuicConnection, EndpointError>> {
        // The lambda captures nothing and takes its endpoint by value, so the copy lives in the
        // coroutine's own frame. The spawned loop can therefore go on after the coroutine that
        // started it has returned.
        auto serve = [](Endpoint b) -> quic::Task<void> {
          while (auto in = co_await accept_incoming(b)) (void)co_await in->accept();
        };
        // This loop ends only when accept_incoming gives none, so joining it to the dial with &&
        // would keep the test waiting after the dial has its answer.
        quic::spawn_task(co_await asio::this_coro::executor, serve(meet));
        auto dial = dial_net(a, endpoint_addr(meet));
        co_return co_await std::move(dial);
      }(*a, *meet),
      10s);
  // The outer value belongs to block_on_for and the inner one to the dial: a refused dial must
  // still finish in time and so give an outer value.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, EndpointError::Kind::Connect);
  EXPECT_EQ(result->error().display().rfind("connect failed: ", 0), 0u);
}

TEST_F(NetEndpointTest, AcceptOnAClosedEndpointAnswersNone) {
  auto ep = bind(proto::generate_identity(), {BindMode::Loopback, 0});
  ASSERT_TRUE(ep.has_value());
  // Closing comes first, so the accept below must answer with an empty value at once and not wait
  // for a connection.
  ep->close();
  auto got = rt.block_on_for(accept_incoming(*ep), 10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(TransportConfig, KeepAliveFifteenSecondsIdleSixty) {
  auto config = transport_config();
  // With 15 s against 60 s, keep-alives fall at about 15, 30 and 45 seconds of silence, so losing
  // one does not end a quiet connection.
  EXPECT_EQ(config.keep_alive_interval, 15s);
  EXPECT_EQ(config.max_idle_timeout, 60s);
  // The limits are held only to be non-zero, leaving their sizes free to tune; a zero would let no
  // data flow or no stream open.
  EXPECT_GT(config.connection_window, 0u);
  EXPECT_GT(config.stream_window, 0u);
  EXPECT_GT(config.max_concurrent_bidi_streams, 0u);
}

TEST(EndpointErrorText, DisplayTexts) {
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ((EndpointError{EndpointError::Kind::Bind, "x"}).display(), "endpoint bind failed: x");
  EXPECT_EQ((EndpointError{EndpointError::Kind::Connect, "y"}).display(), "connect failed: y");
}

}  // namespace
}  // namespace yav::net
