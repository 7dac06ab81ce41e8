/*
 * Runs a short pairing exchange between two loopback QUIC endpoints, to show that the frame
 * functions work on real streams as well as on pipes. Two connected endpoints first compare
 * authenticated keys with endpoint ids. Then the joiner opens a stream and sends a Hello, and the
 * holder answers with an Abort that also ends its direction. The steps run in one coroutine, so
 * their order in the text is their order on the wire.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <string>

#include "pairing/wire_io.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"
#include "quic/tests/loopback_endpoint.hpp"

namespace yav::pairing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPairAlpn = "yav-core/pair/0";

quic::Endpoint bind_loopback(quic::Runtime& rt) { return quic::testing::bind_loopback(rt, kPairAlpn); }

// Takes the endpoint by value, so the coroutine frame holds its own handle while it is suspended.
quic::Task<std::expected<quic::Connection, std::string>> accept_one(quic::Endpoint endpoint) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return std::unexpected(std::string("no incoming"));
  co_return co_await incoming->accept();
}

// The halves of a real QUIC stream carry frames as the pipe's do, and each side reads the other's
// authenticated id as its public key.
TEST(PairingOverQuic, FramesCrossAStreamAndTheRemoteKeyIsThePeersId) {
  quic::Runtime rt{2, "yav-pair-quic"};
  const quic::Endpoint joiner = bind_loopback(rt);
  const quic::Endpoint holder = bind_loopback(rt);
  // The time bound turns a stalled exchange into a failed expectation instead of a hung test run.
  const bool finished = rt.block_on_for(
      [&]() -> quic::Task<void> {
        using namespace asio::experimental::awaitable_operators;
        // Both sides must run at once: the dial needs the holder's part of the handshake, and the
        // accept needs a dial to arrive.
        auto [dialed, accepted] =
            co_await (joiner.connect(holder.addr(), kPairAlpn) && accept_one(holder));
        if (!dialed || !accepted) {
          // ASSERT macros expand to a plain return, which a coroutine may not contain, hence the
          // explicit failure and co_return.
          ADD_FAILURE() << "connect: " << (dialed ? "" : dialed.error().text)
                        << (accepted ? "" : accepted.error());
          co_return;
        }
        const auto joiner_key = remote_public_key(*accepted);
        const auto holder_key = remote_public_key(*dialed);
        EXPECT_TRUE(joiner_key.has_value() && joiner_key->bytes() == joiner.id());
        EXPECT_TRUE(holder_key.has_value() && holder_key->bytes() == holder.id());

        auto opened = co_await dialed->open_bi();
        if (!opened) {
          ADD_FAILURE() << "open_bi: " << opened.error();
          co_return;
        }
        PairSend joiner_send(std::move(opened->send));
        PairRecv joiner_recv(std::move(opened->recv));
        const Hello hello{"lab", 42, Intro{"desk", "m-1"}};
        // The Hello goes out before accept_bi is awaited, because a QUIC peer learns of a new
        // stream from the first frame sent on it.
        EXPECT_TRUE((co_await write_pairing_frame(joiner_send, encode_message(hello))).has_value());

        auto taken = co_await accepted->accept_bi();
        if (!taken) {
          ADD_FAILURE() << "accept_bi: " << taken.error();
          co_return;
        }
        PairSend holder_send(std::move(taken->send));
        PairRecv holder_recv(std::move(taken->recv));
        const auto received = co_await read_pairing_frame(holder_recv);
        EXPECT_TRUE(received.has_value() && *received == PairingMessage(hello));
        EXPECT_TRUE(
            (co_await send_abort(holder_send, abort_reason::kUnknownSubnet, 0)).has_value());

        // Reason 4 is the wire value of kUnknownSubnet.
        const auto abort = co_await read_pairing_frame(joiner_recv);
        EXPECT_TRUE(abort.has_value() && *abort == PairingMessage(Abort{4, 0}));
        // send_abort finished the stream, so this read meets the end where a length should start
        // and fails as an io error.
        const auto end = co_await read_pairing_frame(joiner_recv);
        EXPECT_TRUE(!end.has_value() &&
                    end.error().display().starts_with("pairing wire io: read len: "));
      }(),
      20s);
  EXPECT_TRUE(finished) << "the exchange did not end within 20 s";
}

}  // namespace
}  // namespace yav::pairing
