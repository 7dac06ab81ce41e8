/*
 * Checks that a push outlives the death of the brain receiving it. B pushes from its own thread
 * throughout, while the calling thread plays two brains on A in turn. The first reads the raw
 * stream by hand, leaves one chunk in the temporary file and is destroyed; the second runs the
 * real serving code on the same stream id. The final file, the leftover temporary file and the
 * receiver's progress record are then checked.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/unique_fd.hpp"
#include "net/ndjson.hpp"
#include "net/xfer.hpp"
#include "scenarios/node.hpp"
#include "scenarios/scenarios.hpp"
#include "scenarios/stop.hpp"
#include "scenarios/support.hpp"
#include "store/xfer.hpp"
#include "xfer/xfer.hpp"
#include "xfer/xfer_serve.hpp"

namespace yav::scenarios {

namespace {

constexpr std::string_view kEndpoint = "tavo";

// The two push fields under test, grouped so that one `check_eq` compares both and can print them
// on a mismatch.
struct PushHeader {
  std::string path;
  std::uint64_t total;
  bool operator==(const PushHeader&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PushHeader& h) {
  return out << "(\"" << h.path << "\", " << h.total << ")";
}

// Writes the chunk at its offset into the temporary file, as a receiver would before it died.
void write_chunk_into(const std::filesystem::path& temp, std::uint64_t offset,
                      const std::vector<std::uint8_t>& bytes) {
  // Opened without O_TRUNC, so bytes already in the file outside this chunk's range stay as they
  // are.
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) stop("temp: " + base::last_os_error(temp.string()).text);
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    stop("seek: " + base::last_os_error(temp.string()).text);
  }
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from `done` until the chunk is
  // complete. A call interrupted by a signal is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      stop("write: " + base::last_os_error(temp.string()).text);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Life 1 on A: reads stream `stream_id` from seq 0 until the first chunk is in the temporary
// file, then returns (the brain is dropped by the caller: the crash point).
void first_life_until_first_chunk(xfer::BrainClient& life1, std::uint64_t stream_id,
                                  const std::filesystem::path& root,
                                  const std::filesystem::path& temp) {
  step("life1 subscribe", life1.request_net_stream_subscribe(stream_id, 0));
  // Lives outside the loop because a stream event need not end on a record boundary: an unfinished
  // line has to be kept until later data completes it.
  net::NdjsonBuffer buffer = net::new_ndjson_buffer();
  for (;;) {
    auto event = step("life1 event", life1.next_event());
    if (auto* error = std::get_if<xfer::brain_event::Error>(&event)) {
      stop("life1 broker error: " + error->message);
    }
    auto* data = std::get_if<xfer::brain_event::NetStreamData>(&event);
    // Other kinds of event, and data of other streams, are passed over.
    if (data == nullptr || data->stream_id != stream_id) continue;
    for (auto& record : net::parse_ndjson_lines<net::XferRecord>(buffer, data->data)) {
      if (auto* push = std::get_if<net::xfer::Push>(&record)) {
        check_eq(PushHeader{push->path, push->total},
                 PushHeader{"in/drop.bin", std::uint64_t{kPayloadLen}});
        // The folder has to exist before the chunk is written, because O_CREAT makes the file but
        // not its parent folders.
        step("dir", create_dirs(root / "in"));
      } else if (auto* chunk = std::get_if<net::xfer::Chunk>(&record)) {
        auto bytes = base::decode_b64(chunk->data_b64);
        if (!bytes) stop("chunk b64: " + bytes.error().message());
        write_chunk_into(temp, chunk->offset, *bytes);
        // Returns in the middle of the batch: records after this chunk are dropped, as they would
        // be in a crash.
        return;
      }
    }
  }
}

}  // namespace

void push_survives_target_brain_restart_exactly_once() {
  TwoNodes nodes;
  const auto& dir = nodes.dir();
  const std::string& a_sock = nodes.a_sock;
  const std::string& b_sock = nodes.b_sock;
  const auto root = dir / "root";
  step("root", create_dirs(root));
  const auto progress_a = dir / "progress-a";
  const auto progress_b = dir / "progress-b";
  const auto payload = make_payload();
  const auto local = dir / "local.bin";
  step("src", write_whole_file(local, payload));

  // Held by pointer so that this client can be destroyed at a chosen point, before the function
  // ends.
  auto life1 = std::make_unique<xfer::BrainClient>(connect_brain_retrying(a_sock));
  const auto a_addr = step("a status", life1->request_net_status()).addr;
  auto brain_b = connect_brain_retrying(b_sock);
  const auto conn_id = step("dial", brain_b.request_net_dial(a_addr, 1)).conn_id;

  // This one push call spans both lives of A's brain; it is not restarted when the second takes
  // over.
  ScenarioThread<std::uint64_t> push_thread(
      [brain = std::move(brain_b), local, progress_b, conn_id]() mutable {
        return step("push", xfer::push(brain, conn_id, kEndpoint, local, "in/drop.bin", "xferR", 2,
                                       progress_b));
      });
  const auto s = wait_for_first_stream(*life1);
  // The name joins the destination "drop.bin", the transfer id "xferR" given to the push, and
  // ".part". The first life has to write to the path the serving code uses, or the second would
  // never meet the leftover.
  const auto temp = root / "in" / "drop.bin.xferR.part";
  first_life_until_first_chunk(*life1, s.stream_id, root, temp);
  check(std::filesystem::exists(temp),
        "the dead life left a partial temp on disk at the crash point");
  // The crash point: A's broker keeps running, and only its client goes away.
  life1.reset();

  auto life2 = connect_brain_retrying(a_sock);
  // Uses the stream id found during the first life, since the push is still the same stream.
  const auto outcome = step("re-serve", xfer::serve_stream(life2, s.stream_id, kEndpoint,
                                                           s.remote_id_hex, 0, root, progress_a));
  // The whole 150,000 bytes are expected, not just the part after the first life's chunk.
  check_eq(OutcomeView{outcome}, OutcomeView{xfer::xfer_outcome::Received{kPayloadLen}});
  check_eq(push_thread.join("push thread"), std::uint64_t{kPayloadLen});
  const auto landed = step("final", read_whole_file(root / "in" / "drop.bin"));
  check(landed == payload, "file byte-identical across the restart");
  check(!std::filesystem::exists(temp), "the commit consumed the temp");
  const auto record = read_progress("recv progress", progress_a, "xferR", true);
  check_eq(progress_view(record), ProgressView{kPayloadLen, kPayloadLen, "done"});
}

}  // namespace yav::scenarios
