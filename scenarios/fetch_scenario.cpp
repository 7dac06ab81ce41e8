/*
 * Runs two transfers between nodes A and B and checks each from both ends. B's fetch runs on its
 * own thread while the calling thread plays A: it waits for the stream to show up at A's broker,
 * then serves it from the root folder. B's brain client moves into the first thread, comes back
 * with the join and moves into the second, so one client makes both fetches. What a fetch returned
 * or wrote is looked at only after its thread is joined.
 */
#include <string>
#include <tuple>
#include <utility>

#include "scenarios/node.hpp"
#include "scenarios/scenarios.hpp"
#include "scenarios/stop.hpp"
#include "scenarios/support.hpp"
#include "store/xfer.hpp"
#include "xfer/xfer.hpp"
#include "xfer/xfer_serve.hpp"

namespace yav::scenarios {

namespace {

// Passed by both ends, to `fetch` on B and to `serve_stream` on A, so the two always agree.
constexpr std::string_view kEndpoint = "tavo";

}  // namespace

void fetch_lands_byte_identical_with_progress_both_ends() {
  TwoNodes nodes;
  const auto& dir = nodes.dir();
  const std::string& a_sock = nodes.a_sock;
  const std::string& b_sock = nodes.b_sock;
  const auto root = dir / "root";
  step("root", create_dirs(root / "notes"));
  const auto payload = make_payload();
  step("seed file", write_whole_file(root / "notes" / "plan.md", payload));
  const auto progress_a = dir / "progress-a";
  const auto progress_b = dir / "progress-b";

  // A comes first because the dial below needs the address from A's status.
  auto brain_a = connect_brain_retrying(a_sock);
  const auto a_addr = step("a status", brain_a.request_net_status()).addr;
  auto brain_b = connect_brain_retrying(b_sock);
  const auto b_status = step("b status", brain_b.request_net_status());
  if (!b_status.node_id_hex) stop("node id: b's status names no node id");
  const std::string b_id = *b_status.node_id_hex;
  const auto conn_id = step("dial", brain_b.request_net_dial(a_addr, 1)).conn_id;

  // First transfer: the file lands byte for byte, with progress on both sides.
  const auto destination = dir / "fetched" / "plan.md";
  // The fetch gets its own thread because this one has to serve it below. The result pairs the
  // byte count with the client, which the second transfer needs again.
  ScenarioThread<std::pair<std::uint64_t, xfer::BrainClient>> fetch_thread(
      [brain = std::move(brain_b), destination, progress_b, conn_id]() mutable {
        const auto bytes = step("fetch", xfer::fetch(brain, conn_id, kEndpoint, "notes/plan.md",
                                                     destination, "xfer1", 2, progress_b));
        return std::pair{bytes, std::move(brain)};
      });
  const auto s = wait_for_first_stream(brain_a);
  // Compares the id A's broker reports for the stream's far end with the id B's own broker reports
  // for itself.
  check(s.remote_id_hex == b_id, "serve gate subject IS the QUIC handshake identity");
  const auto served = step("serve", xfer::serve_stream(brain_a, s.stream_id, kEndpoint,
                                                       s.remote_id_hex, 0, root, progress_a));
  check_eq(OutcomeView{served}, OutcomeView{xfer::xfer_outcome::Sent{kPayloadLen}});
  auto [received, brain_b_back] = fetch_thread.join("fetch thread");
  check_eq(received, std::uint64_t{kPayloadLen});
  const auto landed = step("dest", read_whole_file(destination));
  check(landed == payload, "byte-identical across the wire");
  const auto send_record = read_progress("send progress", progress_a, "xfer1", false);
  const auto recv_record = read_progress("recv progress", progress_b, "xfer1", true);
  const ProgressView whole{kPayloadLen, kPayloadLen, "done"};
  check_eq(progress_view(send_record), whole);
  check_eq(progress_view(recv_record), whole);

  // Second transfer: a path outside the serve root is refused, and the refusal reaches B.
  const auto a_addr2 = step("a", brain_a.request_net_status()).addr;
  const auto conn_id2 = step("dial2", brain_b_back.request_net_dial(a_addr2, 3)).conn_id;
  ScenarioThread<std::string> fetch2_thread([brain = std::move(brain_b_back),
                                             stolen = dir / "stolen.txt", progress_b,
                                             conn_id2]() mutable {
    // Not wrapped in `step`, since here an error is the expected result and a success must stop
    // the scenario. The error's text is the thread's result.
    auto result =
        xfer::fetch(brain, conn_id2, kEndpoint, "../effects.log", stolen, "xfer2", 4, progress_b);
    if (result) stop("traversal must be refused: the fetch succeeded");
    return result.error().text;
  });
  // The first stream's id is passed as seen, so that if A's broker still lists it, it is not taken
  // for the new one.
  const auto s2 = wait_for_new_stream(brain_a, {s.stream_id});
  const auto served2 = step("serve2", xfer::serve_stream(brain_a, s2.stream_id, kEndpoint,
                                                         s2.remote_id_hex, 0, root, progress_a));
  // The serve call itself succeeds, as `step` requires; the refusal shows as a Failed outcome
  // inside its result.
  if (!std::holds_alternative<xfer::xfer_outcome::Failed>(served2)) {
    stop("refused, not served: " + xfer::outcome_text(served2));
  }
  const auto text = fetch2_thread.join("fetch2 thread");
  check(text.find("refused") != std::string::npos, "operator sees the refusal: " + text);
}

}  // namespace yav::scenarios
