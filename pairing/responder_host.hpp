#pragma once

// The seed holder's pairing host. Each "yav-core/pair/0" connection gets a responder that
// admits one ceremony at a time per node (the pairing gate), runs it under a bound and records
// the joiner before the next may begin; the meet listener keeps, for every attached subnet, a
// meet endpoint of the current TOTP step that answers with this node's main endpoint. Both run on
// the net host's runtime, read and write the stores on threads of their own, and report only
// through lines on standard error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "net/endpoint.hpp"
#include "pairing/gate.hpp"
#include "pairing/meet.hpp"
#include "pairing/peer_text.hpp"
#include "pairing/responder.hpp"
#include "pairing/wire.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"
#include "store/roster.hpp"

namespace yav::pairing {

struct ResponderTimings {
  // The stream and a whole Hello must arrive within this before the gate is even tried: a peer
  // that connects and says nothing then holds no permit, and waiting for it costs only this.
  std::chrono::steady_clock::duration hello_limit = std::chrono::seconds(5);
  // How long a Hello waits its turn at the gate before "pairing busy": many times what a stalled
  // ceremony may hold it once a Hello waits (each joiner frame within `awaited_frame_limit`), so
  // strangers who stall again and again from elsewhere cannot keep a real joiner out.
  std::chrono::steady_clock::duration gate_wait = std::chrono::seconds(12);
  // Each of the joiner's frames after the Hello, and each of this side's until the joiner proved
  // its code, with the gate held; `awaited_frame_limit` once another Hello waits.
  std::chrono::steady_clock::duration frame_limit = kJoinerFrameLimit;
  std::chrono::steady_clock::duration awaited_frame_limit = kAwaitedFrameLimit;
  // From the Hello to the outcome, with the gate held.
  std::chrono::steady_clock::duration ceremony_limit = std::chrono::seconds(60);
  // How long each save of the accepted joiners waits for the roster's lock. The gate is held
  // through the first save of a joiner (when no earlier one still waits), so that the next
  // ceremony starts from a roster file that holds it; a joiner that save could not write is kept
  // and handed on in every Seed until a later save writes it.
  std::chrono::milliseconds record_wait = std::chrono::seconds(2);
  // How long the finished responder waits for the joiner to close the connection.
  std::chrono::steady_clock::duration close_wait = std::chrono::seconds(10);
};

inline constexpr std::uint64_t kPairingBusyCode = 1;
inline constexpr std::string_view kPairingBusyReason = "pairing busy";

// One incoming pairing connection from its first byte to its close. The Hello is awaited first,
// under `hello_limit`; a connection that sends none in time is dropped ("PAIRING_ATTEMPT_FAIL:
// no Hello within <n>s"). Then it waits its turn at the gate for at most `gate_wait`; one that
// does not get it in time is closed with code 1 "pairing busy", reading no store. The gate is
// held until the joiner is recorded (see `record_wait`). Lines about what a stranger may have
// caused go through `lines`. `on_gate`, when given, is told true once this connection's ceremony
// holds the gate and false once it has let it go.
[[nodiscard]] quic::Task<void> serve_pair_responder(quic::Connection connection,
                                                    proto::PublicKey own_key,
                                                    std::shared_ptr<PairingGate> gate,
                                                    std::shared_ptr<LineCap> lines,
                                                    ResponderTimings timings = {},
                                                    std::function<void(bool holding)> on_gate = {});

// Adds the joiner to `subnet` at `address` (lease epoch 0, so an entry it already has stays as
// it was).
void record_joiner(store::RosterStore& roster, std::string_view subnet,
                   std::string_view joiner_id_hex, const std::optional<Intro>& intro,
                   std::optional<base::Json> address);

// Seconds to sleep after reading `now` so that the next reading falls into the next TOTP step;
// at least 1.
[[nodiscard]] std::uint64_t meet_step_wait(std::uint64_t now);

struct MeetSettings {
  net::RelayChoice relay;
  bool no_mdns = true;
  net::BindConfig bind;  // a Port bind is served with Default: meet endpoints take any port
  MeetServing serving;
  // The node's record of the meet endpoints it serves, filled while each is up (when the lookup
  // is on: without it a search cannot find the node's own endpoint anyway); none keeps no record.
  std::shared_ptr<ServedMeets> served;
  // Where the lines about probes go: the node's stranger cap.
  std::shared_ptr<LineCap> lines = make_stranger_lines();
};

// Starts run_meet_listener detached on `ex`.
void spawn_meet_listener(const quic::Executor& ex, quic::Endpoint main, MeetSettings settings);
// Forever: one meet task per attached subnet for the current step, aborted at the step's end.
[[nodiscard]] quic::Task<void> run_meet_listener(quic::Endpoint main, MeetSettings settings);
// Binds the meet endpoint of `subnet` at `step` and answers probes with `main_addr`, several
// side by side, until aborted; an endpoint that stops accepting is tried again after 200 ms.
[[nodiscard]] quic::Task<int> serve_meet_step(MeetSettings settings, std::string subnet,
                                              std::uint64_t step, quic::EndpointAddr main_addr);

}  // namespace yav::pairing
