/*
 * Checks how a joiner gets from a subnet name and a time step to a connection with a holder of
 * that subnet. Both sides derive the same key pair from name and step; the holder serves a meet
 * endpoint under it, which answers a prober with the address of the holder's main endpoint, and
 * the joiner dials that. The derivation is tested against fixed values, the length-prefixed reply
 * over a pipe, and the search over real loopback endpoints, where a meet endpoint must be bound
 * and answering before a search can succeed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/json_text.hpp"
#include "net/endpoint.hpp"
#include "pairing/bytes.hpp"
#include "pairing/meet.hpp"
#include "pairing/rendezvous.hpp"
#include "pairing/responder_host.hpp"
#include "pairing/wire_io.hpp"
#include "proto/identity.hpp"
#include "quic/pipe.hpp"
#include "quic/runtime.hpp"

namespace yav::pairing {
namespace {

using namespace std::chrono_literals;

// Pins the derivation to fixed bytes. Holder and joiner compute them apart, so a changed label,
// length or byte order would split old nodes from new ones, and a test comparing the code with
// itself would still pass.
TEST(Rendezvous, GoldenValuesIdsAndMeetKeys) {
  // The last name below is two literals because a hex escape takes in every hex digit after it: in
  // one literal, \xaf would swallow the c of "code".
  struct Row {
    std::string subnet;
    std::uint64_t step;
    std::string value;
    std::string secret;
  };
  // Computed independently from the layout: SHA-256 over the labels, lengths and big-endian
  // integers.
  const Row rows[] = {
      {"lab", 0, "4654ade9ae0c5e3e9b20be5d544827b75635375444d68fe50ffff2c9c29cabb5",
       "bb786fcd540a12185c79af556f38c5cdf2235c0e6ef8bfe27b4eaf42d8052382"},
      {"lab", 56666666, "713038bb2cac5fec7db535ad014aa3d3dc4fb9384d9a7a9c99fd273cc73f7fd9",
       "4cdf585647e8a564ab0df2ea83afbefe2626a6d8e6b2d62ebc250acdccc90573"},
      {"", 1, "d2df1f4b04f9bff6f7af8ac9cc110ab2b140fbd11d75a07ee056b5f4deee6f8b",
       "8f05e9aa55d9ac9726c6e9eaf860bd2008d1728dad628eed00ca72fa32ccbb7f"},
      {"\xc3\xbcn\xc3\xaf"
       "code",
       56666667, "f94755af080a81c49ebe40e879f27d176138ace7b2d737bc7f87e0b088e61087",
       "9a08bca206a333e9d267fe61d97528ea2077ab115b031172c06303fce07bd780"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subnet + "@" + std::to_string(row.step));
    const RendezvousValue value = rendezvous_value(row.subnet, row.step);
    EXPECT_EQ(proto::to_hex(value), row.value);
    EXPECT_EQ(proto::to_hex(proto::secret_key_bytes(rendezvous_id(value))), row.secret);
  }
  // The meet endpoint ids of the first two rows, from a second Ed25519 implementation.
  EXPECT_EQ(proto::public_key_hex(proto::public_key(rendezvous_id(rendezvous_value("lab", 0)))),
            "e1645b9edd2b9542fd4b637c846aff88d1ee7680fea4696c3496310e89e46aec");
  EXPECT_EQ(
      proto::public_key_hex(proto::public_key(rendezvous_id(rendezvous_value("lab", 56666666)))),
      "2ed6d7c286076755efcd78e2bad7c76826cedf20bfdf0002578cb555c3b9ef35");
}

TEST(Rendezvous, WindowIsTheStepBeforeTheStepAndTheStepAfter) {
  const auto window = rendezvous_window("lab", 10);
  EXPECT_EQ(window[0], rendezvous_value("lab", 9));
  EXPECT_EQ(window[1], rendezvous_value("lab", 10));
  EXPECT_EQ(window[2], rendezvous_value("lab", 11));
  // Step 0 has no step before it: the first slot repeats step 0's own value instead of wrapping
  // round to UINT64_MAX.
  const auto first = rendezvous_window("lab", 0);
  EXPECT_EQ(first[0], first[1]);
  EXPECT_NE(rendezvous_value("lab", 10), rendezvous_value("lab2", 10));

  struct Row {
    std::uint64_t a, b;
    bool within;
  };
  // The last row guards against unsigned wrap-around: 0 - UINT64_MAX is 1 in 64 bits, so a check
  // by plain subtraction would call the two steps neighbours.
  const Row rows[] = {{10, 9, true},   {10, 10, true}, {10, 11, true},        {10, 8, false},
                      {10, 12, false}, {0, 1, true},   {0, UINT64_MAX, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.a) + " " + std::to_string(row.b));
    EXPECT_EQ(step_within_window(row.a, row.b), row.within);
  }
}

TEST(MeetReply, LengthsUpToTheLimitAreRead) {
  quic::Runtime rt{1, "yav-meet-test"};
  quic::EndpointAddr addr;
  addr.node_id.fill(7);
  addr.add_direct(quic::SocketAddr::v4_loopback(4242));
  std::string json = base::dump_compact(quic::endpoint_addr_to_json(addr));
  // JSON allows trailing spaces, so the padding brings the body to exactly kMaxMeetMessage bytes
  // and it still decodes to the same address.
  const std::string padded = json + std::string(kMaxMeetMessage - json.size(), ' ');

  struct Row {
    std::uint32_t length;
    std::string body;
    std::string error;  // empty: the address is read
  };
  // The second row is refused for its length, one past the limit. An empty body and one cut after
  // 5 bytes arrive whole but are not JSON. The last announces 10 bytes and sends 2, so the stream
  // ends 8 short.
  const Row rows[] = {
      {4096, padded, ""},
      {4097, padded + " ", "rendezvous meet protocol error: meet reply too large: 4097"},
      {0, "", "rendezvous meet protocol error: decode addr: "},
      {5, "{\"a\":", "rendezvous meet protocol error: decode addr: "},
      {10, "{}", "rendezvous meet protocol error: read addr: finished early"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    // Writing and reading run one after the other in a single task, so the pipe must hold a whole
    // frame: at most 4 + 4097 bytes, against room for 8192. A smaller pipe could block the write
    // for good.
    auto [a, b] = quic::duplex_pipe(2 * kMaxMeetMessage);
    auto [a_read, a_write] = std::move(a).split();
    auto [b_read, b_write] = std::move(b).split();
    std::vector<std::uint8_t> bytes;
    append_be32(bytes, row.length);
    append_bytes(bytes, text_bytes(row.body));
    PairSend send(std::move(a_write));
    PairRecv recv(std::move(b_read));
    auto got = rt.block_on([&]() -> quic::Task<std::expected<quic::EndpointAddr, MeetError>> {
      // EXPECT, because ASSERT expands to a plain return, which a coroutine cannot contain. The
      // finish that follows ends the stream; without it the reader of the last row would go on
      // waiting for its missing 8 bytes.
      EXPECT_TRUE((co_await send.write_all(bytes)).has_value());
      (void)co_await send.finish();
      co_return co_await read_meet_reply(recv);
    }());
    if (row.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, addr);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display().substr(0, row.error.size()), row.error);
    }
  }
}

// Real endpoints on loopback: a seed holder's main endpoint and meet endpoint, and a joiner.
class MeetOnLoopback : public ::testing::Test {
 protected:
  static net::RelayChoice no_relay() { return {.kind = net::RelayChoice::Kind::Disabled}; }

  // Lookup on: id-only dials read the state root's lookup folder, and nothing else.
  quic::Endpoint bind(std::vector<std::string> alpns) {
    auto bound =
        rt.block_on(net::bind_endpoint(proto::generate_identity(), no_relay(), false,
                                       std::move(alpns), {.mode = net::BindMode::Loopback}));
    EXPECT_TRUE(bound.has_value());
    return std::move(*bound);
  }

  // The meet endpoint of `subnet` at `step`, published for id-only dials, answering with
  // `main`'s address until the test ends.
  quic::Endpoint serve(const std::string& subnet, std::uint64_t step, const quic::Endpoint& main) {
    auto meet = rt.block_on(
        serve_rendezvous(no_relay(), subnet, step, false, {.mode = net::BindMode::Loopback}));
    EXPECT_TRUE(meet.has_value());
    // The endpoint and address are parameters, not captures: a coroutine keeps its parameters in
    // its own frame, while captures would die with this temporary lambda as soon as spawn returns.
    // The loop ends at the first error, such as a closed endpoint.
    rt.spawn([](quic::Endpoint meet, quic::EndpointAddr addr) -> quic::Task<void> {
      while (co_await serve_meet_once(meet, addr)) {
      }
    }(*meet, main.addr()));
    return std::move(*meet);
  }

  quic::Runtime rt{2, "yav-meet-test"};
};

TEST_F(MeetOnLoopback, JoinerFindsTheHoldersMainEndpointThroughTheWindow) {
  const quic::Endpoint holder = bind({std::string(kPairAlpn)});
  const quic::Endpoint joiner = bind({std::string(kPairAlpn)});
  // The holder's clock is one step ahead of the joiner's: the window still meets it.
  const quic::Endpoint meet = serve("meet-window", 501, holder);
  // The holder has to accept for the joiner's dial to complete, and then keeps its connection
  // object until the connection closes, so it is not let go while the test inspects the other end.
  rt.spawn([](quic::Endpoint holder) -> quic::Task<void> {
    auto incoming = co_await net::accept_incoming(holder);
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    if (conn) (void)co_await conn->closed();
  }(holder));
  // Two layers come back: the outer one is empty if 20 s pass, the inner one holds the search's
  // own result or error.
  auto conn = rt.block_on_for(find_rendezvous(joiner, "meet-window", 500), 20s);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->has_value()) << conn->error().display();
  EXPECT_EQ((*conn)->remote_id(), holder.id());
  EXPECT_EQ((*conn)->alpn(), kPairAlpn);
}

// No list of own meet endpoints is passed here, so the search does probe the holder's own one. The
// reply then carries the searcher's id, and that is reported as an error instead of being dialled.
TEST_F(MeetOnLoopback, ANodeNeverMeetsItself) {
  const quic::Endpoint holder = bind({std::string(kPairAlpn)});
  const quic::Endpoint meet = serve("meet-self", 700, holder);
  auto conn = rt.block_on_for(find_rendezvous(holder, "meet-self", 700, 2s), 20s);
  ASSERT_TRUE(conn.has_value());
  ASSERT_FALSE(conn->has_value());
  EXPECT_EQ(conn->error().display(), "rendezvous meet protocol error: meet reply names this node");
}

quic::NodeId meet_id_of(const std::string& subnet, std::uint64_t step) {
  return proto::public_key_bytes(proto::public_key(rendezvous_id(rendezvous_value(subnet, step))));
}

TEST_F(MeetOnLoopback, ALoneHolderSearchingFindsNobodyRatherThanItself) {
  // The holder's meet listener serves the subnet with the lookup on, as a node's does.
  const quic::Endpoint holder = bind({std::string(kPairAlpn)});
  auto own_meets = std::make_shared<ServedMeets>();
  MeetSettings settings{.relay = no_relay(),
                        .no_mdns = false,
                        .bind = {.mode = net::BindMode::Loopback},
                        .served = own_meets};
  rt.spawn([](MeetSettings settings, quic::EndpointAddr main) -> quic::Task<void> {
    (void)co_await serve_meet_step(std::move(settings), "meet-own-alone", 300, std::move(main));
  }(std::move(settings), holder.addr()));
  // The search must wait until the meet endpoint is up and listed. Started earlier, it could find
  // nobody merely because nothing was served yet, and the test would pass without any skipping.
  ASSERT_TRUE(own_meets->wait_served(meet_id_of("meet-own-alone", 300), 20s));
  auto conn = rt.block_on_for(find_rendezvous(holder, "meet-own-alone", 300, 5s, own_meets), 20s);
  ASSERT_TRUE(conn.has_value());
  ASSERT_FALSE(conn->has_value());
  EXPECT_EQ(conn->error().display(), "no holder of subnet 'meet-own-alone' serves its rendezvous");
}

TEST_F(MeetOnLoopback, ASearchSkipsItsOwnMeetEndpointForAnotherHolders) {
  // Both holders publish the same meet id in the lookup folder, as two nodes sharing a state root
  // do. A dial of the id tries the lowest loopback port first: the searcher's own endpoint is
  // made to hold it, so a search that probed it would meet itself and end there.
  const std::string subnet = "meet-own-shared";
  constexpr std::uint64_t kStep = 310;
  const quic::Endpoint searcher = bind({std::string(kPairAlpn)});
  const quic::Endpoint other = bind({std::string(kPairAlpn)});
  auto bind_meet = [&] {
    auto meet = rt.block_on(
        serve_rendezvous(no_relay(), subnet, kStep, false, {.mode = net::BindMode::Loopback}));
    EXPECT_TRUE(meet.has_value());
    return std::move(*meet);
  };
  auto v4_port = [](const quic::Endpoint& e) {
    for (const auto& a : e.addr().direct_addresses)
      if (!a.v6) return a.port;
    return std::uint16_t{0};
  };
  quic::Endpoint own_meet = bind_meet();
  quic::Endpoint other_meet = bind_meet();
  // Which endpoint is the searcher's own is settled only here: with ports 40002 and 40001, say,
  // the two swap and own_meet gets 40001. Everything below relies on that order.
  if (v4_port(other_meet) < v4_port(own_meet)) std::swap(own_meet, other_meet);
  ASSERT_LT(v4_port(own_meet), v4_port(other_meet));
  auto own_meets = std::make_shared<ServedMeets>();
  // The addresses are listed along with the id because both meet endpoints have the same id, so
  // the id alone could not tell them apart.
  const ServedMeets::Entry listed =
      ServedMeets::add(own_meets, own_meet.id(), own_meet.addr().direct_addresses);
  const auto answer = [](quic::Endpoint meet, quic::EndpointAddr addr) -> quic::Task<void> {
    while (co_await serve_meet_once(meet, addr)) {
    }
  };
  rt.spawn(answer(own_meet, searcher.addr()));
  rt.spawn(answer(other_meet, other.addr()));
  rt.spawn([](quic::Endpoint holder) -> quic::Task<void> {
    auto incoming = co_await net::accept_incoming(holder);
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    if (conn) (void)co_await conn->closed();
  }(other));

  auto conn = rt.block_on_for(find_rendezvous(searcher, subnet, kStep, 5s, own_meets), 20s);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->has_value()) << conn->error().display();
  EXPECT_EQ((*conn)->remote_id(), other.id());
  // Closing makes serve_meet_once fail, which ends the two answering loops.
  own_meet.close();
  other_meet.close();
}

TEST_F(MeetOnLoopback, NoMeetEndpointSaysInWordsThatNobodyServesTheSubnet) {
  // Every probe's dial fails for want of an address; the meet ids it names mean nothing to a user.
  const quic::Endpoint joiner = bind({std::string(kPairAlpn)});
  auto conn = rt.block_on_for(find_rendezvous(joiner, "meet-nobody", 900, 300ms), 20s);
  ASSERT_TRUE(conn.has_value());
  ASSERT_FALSE(conn->has_value());
  EXPECT_EQ(conn->error().display(), "no holder of subnet 'meet-nobody' serves its rendezvous");
}

TEST_F(MeetOnLoopback, ServingOnAClosedMeetEndpointFailsAtOnce) {
  const quic::Endpoint holder = bind({std::string(kPairAlpn)});
  auto meet = rt.block_on(
      serve_rendezvous(no_relay(), "meet-closed", 1, true, {.mode = net::BindMode::Loopback}));
  ASSERT_TRUE(meet.has_value());
  meet->close();
  // The answering loops in these tests stop only when this call fails. There is no time limit
  // here, so a call that waited for a prober would hang the test.
  auto served = rt.block_on(serve_meet_once(*meet, holder.addr()));
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().display(),
            "rendezvous meet: endpoint bind failed: meet endpoint closed");
}

TEST_F(MeetOnLoopback, ASilentProberDelaysNoOther) {
  struct Row {
    const char* name;
    MeetServing serving;
    std::chrono::milliseconds probe_timeout;
    const char* silent_outcome;  // what the host reports for the stranger, when it must
  };
  // In the first row the stranger may stay silent for 20 s but the joiner allows only 3 s, so it
  // succeeds only if both are served at once. In the second the stranger fills the single slot; it
  // is dropped after 1 s, which leaves the joiner about 7 of its 8 s.
  const Row rows[] = {
      {"side by side", {.max_probers = 8, .limit = 20s}, 3000ms, nullptr},
      {"one slot, freed at the bound",
       {.max_probers = 1, .limit = 1s},
       8000ms,
       "rendezvous meet protocol error: prober silent for 1s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const quic::Endpoint holder = bind({std::string(kPairAlpn)});
    const quic::Endpoint stranger = bind({std::string(kPairAlpn)});
    const quic::Endpoint joiner = bind({std::string(kPairAlpn)});
    // A name for each row (meet-silent-8, meet-silent-1) gives each its own meet id, so the second
    // cannot find the first row's endpoint.
    const std::string subnet =
        std::string("meet-silent-") + std::to_string(row.serving.max_probers);
    auto meet = rt.block_on(
        serve_rendezvous(no_relay(), subnet, 40, false, {.mode = net::BindMode::Loopback}));
    ASSERT_TRUE(meet.has_value());
    auto [sender, reported] = base::unbounded_channel<std::string>();
    auto reports = std::make_shared<base::Sender<std::string>>(std::move(sender));
    auto report = [reports](const std::expected<void, MeetError>& served) {
      (void)reports->send(served ? "answered" : served.error().display());
    };
    rt.spawn([](quic::Endpoint meet, quic::EndpointAddr addr, MeetServing serving,
                auto report) -> quic::Task<void> {
      (void)co_await serve_meet_probers(meet, addr, report, serving);
    }(*meet, holder.addr(), row.serving, report));

    // The stranger's handshake completes, then it opens nothing.
    quic::EndpointAddr meet_addr;
    meet_addr.node_id = meet->id();
    // The stranger connects before the joiner probes, so that it holds the slot first. The
    // connection stays in scope to the end of the row, so the host sees silence and not a
    // disconnect.
    auto silent = rt.block_on(net::connect_with_alpn(stranger, meet_addr, std::string(kMeetAlpn)));
    ASSERT_TRUE(silent.has_value()) << silent.error().display();

    auto found = rt.block_on_for(probe_with_timeout(joiner, meet->id(), row.probe_timeout), 20s);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value()) << found->error().display();
    EXPECT_EQ((*found)->node_id, holder.id());
    if (row.silent_outcome) {
      // With one slot the joiner is served only after the stranger is dropped, so the stranger's
      // report comes first.
      auto first = reported.recv_timeout(20s);
      ASSERT_TRUE(first.item.has_value());
      EXPECT_EQ(*first.item, row.silent_outcome);
    }
    meet->close();
  }
}

}  // namespace
}  // namespace yav::pairing
