/*
 * Tests the code-based key exchange at two levels. The Spake2 tests drive SpakeRun directly: fixed
 * vectors, refusal of malformed messages, and agreement with a Python implementation run as a
 * subprocess. The PairingSpake tests drive the ceremony built on it, in which both sides derive a
 * key from the code and then prove it with confirmation tags bound to a transcript. Messages go
 * msgA, then msgB with the responder's tag, then the initiator's tag, and each step consumes the
 * state that the one before returned.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pairing/spake.hpp"
#include "pairing/spake2.hpp"
#include "pairing/transcript.hpp"
#include "proto/identity.hpp"
#include "store/tests/subprocess.hpp"

namespace yav::pairing {
namespace {

// A view without a copy: the text has to outlive the span, which holds for the string literals
// passed here.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A scalar from 64 bytes read big-endian, reduced mod L.
SpakeScalar scalar_from_wide_be(const std::uint8_t* wide) {
  // libsodium reads the 64 bytes as little-endian, so they are reversed first; without that the
  // fixed vectors below would not match.
  std::array<std::uint8_t, 64> little;
  std::reverse_copy(wide, wide + 64, little.begin());
  SpakeScalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), little.data());
  return out;
}

TEST(Spake2, GroupConstantsAndPasswordScalar) {
  EXPECT_EQ(proto::to_hex(spake_m()),
            "15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
  EXPECT_EQ(proto::to_hex(spake_n()),
            "f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
  // On top of lying on the curve, libsodium requires a canonical encoding and a point in the main
  // subgroup that is not of small order.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake_m().data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake_n().data()), 1);
  EXPECT_EQ(proto::to_hex(spake_password_scalar(bytes_of("123456"))),
            "3d17a42167cf8525d81ee63183cc75a985a8729dd8be3a5203467b13d4ba9204");
}

TEST(Spake2, FixedRunGivesKnownMessagesAndOneKey) {
  std::uint8_t entropy[128];
  // Bytes 0 to 63 become A's scalar and 64 to 127 become B's. Fixed scalars make the messages and
  // the key repeatable, which start, taking no scalar, does not offer.
  for (int i = 0; i < 128; ++i) entropy[i] = static_cast<std::uint8_t>(i);
  const auto a =
      SpakeRun::start_with_scalar(SpakeSide::A, bytes_of("123456"), bytes_of("identity-A"),
                                  bytes_of("identity-B"), scalar_from_wide_be(entropy));
  // Both sides name the identities in the same order, A's first, whichever side they play.
  // Swapping them here would give the two runs different inputs.
  const auto b =
      SpakeRun::start_with_scalar(SpakeSide::B, bytes_of("123456"), bytes_of("identity-A"),
                                  bytes_of("identity-B"), scalar_from_wide_be(entropy + 64));
  // A message is 33 bytes: the side as an ASCII letter, 41 for A or 42 for B, then the 32-byte
  // element.
  EXPECT_EQ(proto::to_hex(a.message()),
            "417a1ca381665bc756550ed36a6d7a98ae1e130920145a2ca6426425e0550c8b2e");
  EXPECT_EQ(proto::to_hex(b.message()),
            "42490397dc0715c6c64d7af3fef044ed4c10e6174407cf98e24f11c25f2d99ba55");
  const auto key_a = a.finish(b.message());
  const auto key_b = b.finish(a.message());
  ASSERT_TRUE(key_a.has_value()) << key_a.error();
  ASSERT_TRUE(key_b.has_value()) << key_b.error();
  EXPECT_EQ(proto::to_hex(*key_a),
            "4a31aaf7b65dd22b3654663bdbe661b725e46f2908b0278e038c8a04d78dfa4a");
  // Comparing with the known key alone would cover A only; this one ties B to it as well.
  EXPECT_EQ(*key_a, *key_b);
}

TEST(Spake2, RefusesMalformedMessages) {
  const auto a = SpakeRun::start(SpakeSide::A, bytes_of("123456"), bytes_of("a"), bytes_of("b"));
  const auto b = SpakeRun::start(SpakeSide::B, bytes_of("123456"), bytes_of("a"), bytes_of("b"));
  const SpakeMsg& good = b.message();
  auto with_side = [](SpakeMsg msg, std::uint8_t side) {
    msg[0] = side;
    return std::vector<std::uint8_t>(msg.begin(), msg.end());
  };
  // Byte 0 stays 'B', so the side check passes and the refusal has to come from the element
  // itself.
  std::vector<std::uint8_t> not_a_point(good.begin(), good.end());
  not_a_point[1] = 2;  // y = 2 is not on the curve
  std::fill(not_a_point.begin() + 2, not_a_point.end(), 0);
  std::vector<std::uint8_t> identity(kSpakeMsgLen, 0);
  identity[0] = 'B';
  // The neutral element is the point (0, 1), and the encoding holds y in little-endian order, so a
  // 1 followed by zeros. It is a real curve point, which is why a check for lying on the curve
  // would not be enough.
  identity[1] = 1;  // the neutral element: small order
  const struct {
    const char* name;
    std::vector<std::uint8_t> msg;
    const char* text;
  } rows[] = {
      {"empty", {}, "message of 0 bytes, expected 33"},
      {"element without side byte",
       {good.begin() + 1, good.end()},
       "message of 32 bytes, expected 33"},
      {"one byte too many",
       [&] {
         std::vector<std::uint8_t> v(good.begin(), good.end());
         v.push_back(0);
         return v;
       }(),
       "message of 34 bytes, expected 33"},
      {"own side byte", with_side(good, 'A'), "message from the wrong side"},
      {"reflected element", with_side(a.message(), 'B'), "own message reflected"},
      {"not a point", not_a_point, "message is not a valid group element"},
      {"small order", identity, "message is not a valid group element"},
  };
  // The two side rows need different checks. B's message marked 'A' fails on its letter alone,
  // while A's own message marked 'B' gets past the letter and is caught because its element equals
  // the one A sent.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto key = a.finish(row.msg);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), row.text);
  }
  // Refusals do not use up the run: after seven of them the same run still finishes with the good
  // message.
  EXPECT_TRUE(a.finish(good).has_value());
}

// Each call generates two new identities, so sides that are meant to agree must share one
// transcript; two calls would never match.
PairingTranscript make_transcript() {
  return PairingTranscript{"lab", 7, 56'789'123, proto::public_key(proto::generate_identity()),
                           proto::public_key(proto::generate_identity())};
}

struct Ceremony {
  std::expected<ConfirmTag, SpakeError> initiator_tag;
  // Starts out as an error because a default expected<void> means success, and a ceremony that
  // stopped early would then look confirmed.
  std::expected<void, SpakeError> responder_verdict = std::unexpected(SpakeError{});
};

// One ceremony's SPAKE2 steps, the initiator with its own code and transcript.
Ceremony run(const PairingTranscript& initiator_view, std::string_view initiator_code,
             const PairingTranscript& responder_view, std::string_view responder_code) {
  auto init = start_initiator_spake(initiator_view, initiator_code);
  auto resp = start_responder_spake(responder_view, responder_code, init.msg_a);
  // A refusal by the responder is reported in initiator_tag too, so that field holds the first
  // error of either of the first two steps.
  if (!resp) return Ceremony{std::unexpected(resp.error())};
  // The initiator checks the responder's tag here and gives out its own only if that one holds.
  // The states are moved in, so each serves for a single attempt.
  Ceremony outcome{finish_initiator_spake(std::move(init.state), resp->msg_b, resp->responder_tag)};
  if (outcome.initiator_tag) {
    outcome.responder_verdict =
        verify_initiator_confirm(std::move(resp->state), *outcome.initiator_tag);
  }
  return outcome;
}

TEST(PairingSpake, MatchingCodeAndTranscriptConfirmBothWays) {
  const auto transcript = make_transcript();
  const Ceremony outcome = run(transcript, "042042", transcript, "042042");
  ASSERT_TRUE(outcome.initiator_tag.has_value()) << outcome.initiator_tag.error().display();
  EXPECT_TRUE(outcome.responder_verdict.has_value());
}

// A wrong code still yields well-formed messages, so nothing fails before the tags are compared.
// That is why ConfirmFailed is expected and not Handshake, and why the initiator, who checks
// first, is the one to notice.
TEST(PairingSpake, AnyDifferenceFailsTheResponderTag) {
  const auto base = make_transcript();
  const struct {
    const char* name;
    std::function<void(PairingTranscript&)> change;
    const char* code;
  } rows[] = {
      {"one code digit", [](PairingTranscript&) {}, "042043"},
      {"epoch", [](PairingTranscript& t) { t.epoch += 1; }, "042042"},
      {"step", [](PairingTranscript& t) { t.step -= 1; }, "042042"},
      {"subnet", [](PairingTranscript& t) { t.subnet = "lab2"; }, "042042"},
      {"initiator key",
       [](PairingTranscript& t) { t.initiator = proto::public_key(proto::generate_identity()); },
       "042042"},
      {"responder key",
       [](PairingTranscript& t) { t.responder = proto::public_key(proto::generate_identity()); },
       "042042"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row changes a fresh copy, so exactly one thing differs from the responder's view, such
    // as epoch 8 against 7.
    PairingTranscript changed = base;
    row.change(changed);
    const Ceremony outcome = run(changed, row.code, base, "042042");
    ASSERT_FALSE(outcome.initiator_tag.has_value());
    EXPECT_EQ(outcome.initiator_tag.error(), SpakeError{SpakeError::ConfirmFailed{}});
    EXPECT_EQ(outcome.initiator_tag.error().display(), "key confirmation failed — pairing aborted");
  }
}

TEST(PairingSpake, TagsAreBoundToTheirSenderAndLength) {
  const auto t = make_transcript();
  SpakeKey key;
  randombytes_buf(key.data(), key.size());
  // The tag functions take the messages as plain bytes, so fillers do; no SPAKE2 run is needed to
  // test the binding.
  const std::vector<std::uint8_t> msg_a(33, 'a'), msg_b(33, 'b');
  const ConfirmTag responder = confirm_tag(t, key, PairingRole::Responder, msg_a, msg_b);
  const ConfirmTag initiator = confirm_tag(t, key, PairingRole::Initiator, msg_a, msg_b);
  EXPECT_TRUE(verify_confirm_tag(t, key, PairingRole::Responder, msg_a, msg_b, responder));
  // The role is part of what a tag covers. Without it, a side could be sent its own tag back and
  // take it for the other's.
  EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::Responder, msg_a, msg_b, initiator));
  EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::Initiator, msg_a, msg_b, responder));
  EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::Responder, msg_b, msg_a, responder))
      << "msgA always comes first";
  // The right tag with a byte added, and the right tag cut to 31 bytes, must both fail. Comparing
  // only the bytes the two have in common would accept them.
  std::vector<std::uint8_t> long_tag(responder.begin(), responder.end());
  long_tag.push_back(0);
  EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::Responder, msg_a, msg_b, long_tag));
  EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::Responder, msg_a, msg_b,
                                  std::span(responder).first(31)));
}

TEST(PairingSpake, ResponderRefusesBadMsgA) {
  const auto t = make_transcript();
  auto init = start_initiator_spake(t, "123456");
  // Run with the good message first, to get a genuine msgB for the wrong-side row and a genuine
  // tag for the reflection check at the end.
  auto responder_own = start_responder_spake(t, "123456", init.msg_a);
  ASSERT_TRUE(responder_own.has_value());
  const struct {
    const char* name;
    std::vector<std::uint8_t> msg;
  } rows[] = {
      {"empty", {}},
      {"truncated", {init.msg_a.begin(), init.msg_a.end() - 1}},
      {"responder's side", {responder_own->msg_b.begin(), responder_own->msg_b.end()}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto outcome = start_responder_spake(t, "123456", row.msg);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<SpakeError::Handshake>(outcome.error().error));
    // Only the prefix is compared, because the rest of the text depends on what was wrong with the
    // message.
    EXPECT_TRUE(outcome.error().display().starts_with("SPAKE2 handshake failed: "))
        << outcome.error().display();
  }
  // The initiator refuses its own message sent back as the responder's.
  std::vector<std::uint8_t> swapped(init.msg_a.begin(), init.msg_a.end());
  // With its letter changed to 'B' the message passes the side check, so the refusal has to come
  // from recognising the initiator's own element. This is the last use of init.state, which is
  // moved away.
  swapped[0] = 'B';
  const auto reflected =
      finish_initiator_spake(std::move(init.state), swapped, responder_own->responder_tag);
  ASSERT_FALSE(reflected.has_value());
  EXPECT_EQ(reflected.error().display(), "SPAKE2 handshake failed: own message reflected");
}

// The same exchange against an independent SPAKE2 implementation, where Debian's python3-spake2
// is installed for the system interpreter.
TEST(Spake2, AgreesWithPythonSpake2) {
  const std::string python = "/usr/bin/python3";
  // Trying the import tells whether the package is there, so a machine without it skips the test
  // instead of failing it.
  if (store::testing::run({python, "-c", "import spake2"}, {}).exit_code != 0) {
    GTEST_SKIP() << "python3-spake2 is not installed for /usr/bin/python3";
  }
  // argv: side, password, idA, idB, entropy seed, peer message (hex, may be empty). Prints the
  // own message and, when a peer message was given, the key.
  const std::string script = R"(
import random, sys
from spake2 import SPAKE2_A, SPAKE2_B
side, pw, ida, idb, seed, peer = sys.argv[1:7]
rng = random.Random(int(seed))
cls = SPAKE2_A if side == "A" else SPAKE2_B
s = cls(pw.encode(), idA=ida.encode(), idB=idb.encode(), entropy_f=rng.randbytes)
out = s.start().hex()
if peer:
    out += " " + s.finish(bytes.fromhex(peer)).hex()
print(out)
)";
  // Every call is a new process with the same seed 7, so a given side draws the same entropy each
  // time and sends the same message. The exit code is checked here, and stderr is shown when it is
  // not 0.
  auto py = [&](std::string side, std::string peer) {
    const auto outcome =
        store::testing::run({python, "-c", script, side, "314159", "id-a", "id-b", "7", peer}, {});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    return outcome.out;
  };

  // Our side A against their side B.
  const auto a =
      SpakeRun::start(SpakeSide::A, bytes_of("314159"), bytes_of("id-a"), bytes_of("id-b"));
  const std::string b_out = py("B", proto::to_hex(a.message()));
  // 66 hex digits of message, a space, 64 of key and the newline make 132 characters; the key
  // therefore starts at offset 67.
  ASSERT_EQ(b_out.size(), 2 * 33 + 1 + 2 * 32 + 1) << b_out;
  const auto msg_b = proto::from_hex(b_out.substr(0, 66));
  ASSERT_TRUE(msg_b.has_value());
  const auto key_a = a.finish(*msg_b);
  ASSERT_TRUE(key_a.has_value()) << key_a.error();
  EXPECT_EQ(proto::to_hex(*key_a), b_out.substr(67, 64));

  // Their side A against our side B (same entropy seed, so the same msgA twice).
  const std::string a_first = py("A", "");
  ASSERT_EQ(a_first.size(), 2 * 33 + 1) << a_first;
  const auto msg_a = proto::from_hex(a_first.substr(0, 66));
  ASSERT_TRUE(msg_a.has_value());
  const auto b =
      SpakeRun::start(SpakeSide::B, bytes_of("314159"), bytes_of("id-a"), bytes_of("id-b"));
  const auto key_b = b.finish(*msg_a);
  ASSERT_TRUE(key_b.has_value()) << key_b.error();
  const std::string a_out = py("A", proto::to_hex(b.message()));
  // Confirms that the second process really repeated the first. Had it drawn another scalar, its
  // key would belong to a msgA that our B never saw.
  EXPECT_EQ(a_out.substr(0, 66), a_first.substr(0, 66));
  EXPECT_EQ(a_out.substr(67, 64), proto::to_hex(*key_b));
}

}  // namespace
}  // namespace yav::pairing
