// What the spill keeps of a peer's streams is counted by the peer's source network, not by its
// key: without a membership source a stranger has as many keys as it likes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "net/endpoint.hpp"
#include "nethost/quic_net_host.hpp"
#include "nethost/stream_spill.hpp"
#include "nethost/tests/nethost_support.hpp"
#include "nethost/tests/udp_forwarder.hpp"

namespace yav::nethost {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FrameSink;

// Two peers of one network, each with a key of its own, push streams that A's brain reads: the
// spill keeps half of itself of them together, as of one peer. A peer of another network then finds
// the other half.
TEST(NetHostSpillShares, TheKeysOfOneNetworkHoldOneShareOfTheSpill) {
  constexpr std::uint64_t kSpillBatches = 8;
  constexpr std::uint64_t kHalf = kSpillBatches / 2 * kSpillBatchChunks;
  // More than a half of whole chunks, past the few newest that memory keeps.
  const auto bytes = testing::pattern((16 + 6 * kSpillBatchChunks) * kChunkBlockBytes);
  NetHostConfig config = testing::loopback_config();
  config.streams.spill_budget_bytes = kSpillBatches * kSpillBatchChunks * kChunkBlockBytes;
  // Memory hands every delivered batch to the spill as if it always ran short, and has room for
  // all three streams, so that what the spill holds is what the shares let it take: no chunk is
  // dropped for room, whatever size the reads come in.
  config.streams.chunk_budget_bytes = 3 * 2 * bytes.size();
  config.streams.spill_options.ahead_blocks = std::numeric_limits<std::size_t>::max() / 2;
  auto a = start_net_host(std::move(config));
  ASSERT_TRUE(a) << a.error().text;
  QuicNetHost& host = **a;
  ASSERT_NE(host.shared().memory->spill(), nullptr);
  testing::UdpForwarder forwarder(testing::v4_of(host), {"127.0.1.1"});

  std::vector<std::unique_ptr<FrameSink>> readers;
  // `peer` dials A at `at` and sends the bytes on a stream of its own, which A's brain reads; then
  // the spill has taken what it will. The stream is left open: a stream whose end its brain took
  // needs no disk, and its batches still on their way would then not be written.
  const auto push = [&](QuicNetHost& peer, const quic::SocketAddr& at) {
    quic::EndpointAddr to;
    to.node_id = net::endpoint_addr(host.endpoint()).node_id;
    to.add_direct(at);
    auto dialed = peer.dial(to);
    ASSERT_TRUE(dialed) << dialed.error().text;
    auto stream_id = peer.open_stream(dialed->conn_id);
    ASSERT_TRUE(stream_id) << stream_id.error().text;
    ASSERT_TRUE(peer.send_on_stream(*stream_id, bytes, false));
    std::uint64_t at_a = 0;
    ASSERT_TRUE(eventually([&] {
      for (const auto& info : host.list_streams()) {
        if (info.remote_id_hex == peer.node_id_hex()) at_a = info.stream_id;
      }
      return at_a != 0;
    }));
    readers.push_back(std::make_unique<FrameSink>());
    ASSERT_TRUE(host.subscribe_stream(at_a, readers.back()->writer, 0));
    ASSERT_TRUE(readers.back()->wait_for_data_bytes(bytes.size()));
    // The log hands its batches to the spill under its lock, right after the chunk it sent: once
    // a listing has taken every log's lock, the last of them is queued.
    (void)host.list_streams();
    ASSERT_TRUE(eventually([&] { return host.shared().memory->spill()->batches_pending() == 0; }));
  };

  const quic::SocketAddr direct = testing::v4_of(host);
  auto first = testing::start_host();
  auto second = testing::start_host();
  auto elsewhere = testing::start_host();
  ASSERT_TRUE(first && second && elsewhere);
  ASSERT_NO_FATAL_FAILURE(push(*first, direct));
  ASSERT_NO_FATAL_FAILURE(push(*second, direct));
  EXPECT_EQ(host.shared().memory->spill()->slots_used(), kHalf);
  ASSERT_NO_FATAL_FAILURE(push(*elsewhere, forwarder.front(0)));
  EXPECT_EQ(host.shared().memory->spill()->slots_used(), 2 * kHalf);
}

}  // namespace
}  // namespace yav::nethost
