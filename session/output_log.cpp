/*
 * Numbers each chunk of a session's output, keeps the newest ones in a ring and fans them out to
 * at most one controller and a set of viewers, each served by its own detached thread. Output
 * enters through drain_chunk, which appends under the log's lock and drops a stalled controller
 * under a second one. A client that attaches gets a snapshot of the ring and a queue for what
 * follows in one call, so under the lock no chunk falls between the two. Sends to the queues do
 * not wait: a slow client loses frames or its place instead of holding up the output.
 */
#include "session/output_log.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/thread.hpp"
#include "base/trace.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"

namespace yav::session {

namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

constexpr const char* kLogPoisoned = "output log lock poisoned";

// Process-wide trace counters, advanced only while the trace switch is on (`drain_appends` lives
// with the switch, since the broker's own trace lines print it too).
std::atomic<std::uint64_t> acquire_wait_total_us{0};
std::atomic<std::uint64_t> acquire_wait_max_us{0};
std::atomic<std::uint64_t> total_evicted{0};
std::atomic<std::uint64_t> controller_ok_count{0};
std::atomic<std::uint64_t> controller_drop_count{0};

// Summaries are printed once per this many events, so tracing a busy session stays readable.
constexpr std::uint64_t kTraceEvery = 2000;

std::string num(std::uint64_t n) { return std::to_string(n); }
std::uint64_t drain_appends_now() { return base::drain_appends.load(std::memory_order_relaxed); }

// Raises `counter` to `value` unless it is already larger.
void fetch_max(std::atomic<std::uint64_t>& counter, std::uint64_t value, std::memory_order order) {
  // A failed exchange reloads `seen`, so the loop also ends when another thread has meanwhile
  // stored something at least as large.
  std::uint64_t seen = counter.load(std::memory_order_acquire);
  while (seen < value &&
         !counter.compare_exchange_weak(seen, value, order, std::memory_order_acquire)) {
  }
}

// The stored value is the next seq wanted: writing chunk 7 makes it 8. It never moves back, so a
// new controller that replays chunk 4 while the value is 10 leaves it at 10.
void advance_resume_seq(std::atomic<std::uint64_t>& resume_seq, std::uint64_t seq) {
  fetch_max(resume_seq, seq + 1, std::memory_order_acq_rel);
}

// Moves `resume_seq` on only when `seq` continues it, so that it stops at the first live frame
// the controller never got.
void advance_resume_seq_contiguous(std::atomic<std::uint64_t>& resume_seq, std::uint64_t seq) {
  // With the value at 8, frame 8 moves it to 9. If frame 9 was dropped and frame 10 is written, 10
  // does not match 9 and the value stays at 9, where a resuming client has to start.
  std::uint64_t expected = seq;
  resume_seq.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire);
}

// Thread body for one controller: first the ring snapshot, then the live queue. It shares the two
// counters by reference counting, as the thread may outlive the log.
struct ControllerWriter {
  std::uint64_t session_id;
  ConnRef conn;
  std::vector<OutputChunk> backlog;
  base::Receiver<ControllerFrame> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t my_generation;

  void run() {
    for (const OutputChunk& chunk : backlog) {
      // A controller replaced while it replays its backlog stops at once, even while it waits
      // for its connection's lock.
      const auto current = [&] {
        return generation->load(std::memory_order_acquire) == my_generation;
      };
      // A failed write or a newer generation ends the thread. Its queue closes with it, which the
      // next append sees as a closed send.
      if (conn->write_if(wire::output_envelope(session_id, chunk.seq, *chunk.bytes), current) !=
          wire::FrameWrite::written) {
        return;
      }
      advance_resume_seq(*resume_seq, chunk.seq);
    }
    // Lets go of the snapshot's chunks, which would otherwise stay in memory for as long as the
    // controller is attached, even after the ring has dropped them.
    backlog.clear();
    // Frames queued before the controller was replaced or dropped are still written.
    for (;;) {
      auto next = queue.recv();
      // The log ends this thread by dropping its handle, and with it the sender; the receive comes
      // back empty once the remaining frames are taken.
      if (!next.item) return;
      if (conn->write(*next.item->envelope) != wire::FrameWrite::written) return;
      // A notice such as the displaced one carries no seq and leaves the resume point alone.
      if (next.item->output_seq) advance_resume_seq_contiguous(*resume_seq, *next.item->output_seq);
    }
  }
};

// Thread body for one viewer. Its backlog is made of finished envelopes, because the first is a
// size and not output, and it does not touch the resume point, which belongs to the controller.
struct ViewerWriter {
  std::uint64_t session_id;
  ConnRef conn;
  std::vector<wire::Envelope> backlog;
  base::Receiver<std::shared_ptr<const wire::Envelope>> queue;
  std::shared_ptr<std::atomic<bool>> evicted;

  void run() {
    for (const wire::Envelope& frame : backlog) {
      if (conn->write(frame) != wire::FrameWrite::written) return;
    }
    backlog.clear();
    for (;;) {
      auto next = queue.recv();
      // Leaves the loop instead of returning, so that an evicted viewer gets the notice after the
      // frames that were still queued.
      if (!next.item) break;
      if (conn->write(**next.item) != wire::FrameWrite::written) return;
    }
    if (evicted->load(std::memory_order_acquire)) {
      (void)conn->write(wire::viewer_evicted_envelope(session_id));
    }
  }
};

void trace_controller_ok() {
  const std::uint64_t ok = controller_ok_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (ok % kTraceEvery != 0) return;
  base::diag_line("WEDGE_TRACE v5 ctrl: ok=" + num(ok) +
                  " drop=" + num(controller_drop_count.load(std::memory_order_relaxed)) +
                  " (drain_appends=" + num(drain_appends_now()) + ")");
}

void trace_controller_drop() {
  const std::uint64_t drop = controller_drop_count.fetch_add(1, std::memory_order_relaxed) + 1;
  // The first drop is reported at once, later ones at 2000, 4000 and so on.
  if (drop != 1 && drop % kTraceEvery != 0) return;
  base::diag_line("WEDGE_TRACE v5 ctrl-DROP: drop=" + num(drop) +
                  " (controller behind ring; drain NOT blocked; drain_appends=" +
                  num(drain_appends_now()) + ")");
}

}  // namespace

// The generation and the resume seq live on the heap because writer threads keep using them after
// the log may be gone.
OutputLog::OutputLog(std::uint64_t session_id, std::size_t ring_capacity, std::string endpoint,
                     std::uint16_t rows, std::uint16_t cols, MonotonicClock clock)
    : session_id_(session_id),
      ring_capacity_(ring_capacity),
      endpoint_(std::move(endpoint)),
      clock_(std::move(clock)),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      rows_(rows),
      cols_(cols) {}

// Gives a ring position between 0 and the ring's size. With seqs 5 to 9 in the ring, 7 gives 2, 3
// gives 0 (the oldest chunk still held), and 12 gives 5, which means an empty backlog.
std::size_t OutputLog::ring_index_of(std::uint64_t from_seq) const {
  // Seqs in the ring are consecutive, so the first wanted chunk is found by subtraction.
  if (ring_.empty() || from_seq <= ring_.front().seq) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(from_seq - ring_.front().seq, ring_.size()));
}

std::vector<std::uint64_t> OutputLog::ring_seqs() const {
  std::vector<std::uint64_t> seqs;
  seqs.reserve(ring_.size());
  for (const OutputChunk& chunk : ring_) seqs.push_back(chunk.seq);
  return seqs;
}

std::vector<std::uint64_t> OutputLog::offer_to_viewers(
    const std::shared_ptr<const wire::Envelope>& envelope) {
  // Ids are only collected here, since erasing a viewer inside the loop would invalidate the
  // iterator it stands on. A closed queue counts as refused too, which clears out viewers whose
  // thread has ended.
  std::vector<std::uint64_t> refused;
  for (auto& [id, viewer] : viewers_) {
    if (viewer.queue.send(envelope) != base::SendStatus::ok) refused.push_back(id);
  }
  return refused;
}

// Each id must be in the map and appear once, as the lookup is not checked. Both callers pass on
// what offer_to_viewers has just returned.
void OutputLog::evict_viewers(const std::vector<std::uint64_t>& ids) {
  for (const std::uint64_t id : ids) {
    auto it = viewers_.find(id);
    // The flag is set before the handle goes, so the writer reads it once its queue has closed.
    it->second.evicted->store(true, std::memory_order_release);
    viewers_.erase(it);
  }
}

// Stores the chunk, then offers it to the viewers and last to the controller. A viewer that
// refuses is evicted here, while a stalled controller is only reported, together with the
// generation it was seen at; the caller does the dropping.
AppendOutcome OutputLog::append(std::span<const std::uint8_t> bytes) {
  // One line per chunk of output, for as long as a session prints: only while tracing, or the
  // narration alone would fill the disk under stderr.
  if (base::wedge_trace_enabled()) {
    base::wedge_trace("OutputLog::append: session=" + num(session_id_) + " seq=" + num(next_seq_) +
                      " len=" + num(bytes.size()) + " (PTY output reaching the ring)");
  }
  // A number is used up even when nobody is attached, so seqs stay consecutive, which
  // ring_index_of relies on.
  const std::uint64_t seq = next_seq_++;
  // The bytes sit behind a shared pointer, so a controller's backlog copies pointers and not
  // output, and keeps its chunks alive after the ring has dropped them.
  ring_.push_back(OutputChunk{
      seq, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end())});
  while (ring_.size() > ring_capacity_) ring_.pop_front();

  if (viewers_.empty() && !controller_) {
    // Nobody to send the frame to: it is never built.
    return {false, generation_->load(std::memory_order_acquire)};
  }
  // One envelope serves all queues; it is const because several writer threads read it at the same
  // time.
  const auto frame =
      std::make_shared<const wire::Envelope>(wire::output_envelope(session_id_, seq, bytes));
  if (!viewers_.empty()) {
    const auto refused = offer_to_viewers(frame);
    if (!refused.empty()) {
      if (base::wedge_trace_enabled()) {
        const std::uint64_t total =
            total_evicted.fetch_add(refused.size(), std::memory_order_relaxed) + refused.size();
        base::diag_line("WEDGE_TRACE c1-EVICT: dropped " + num(refused.size()) +
                        " viewer(s) at seq " + num(seq) + "; total_evicted=" + num(total) +
                        " (drain_appends=" + num(drain_appends_now()) + ")");
      }
      evict_viewers(refused);
      persist_viewer_count();
    }
  }

  const std::uint64_t generation = generation_->load(std::memory_order_acquire);
  if (!controller_) return {false, generation};
  switch (controller_->queue.send(ControllerFrame{frame, seq})) {
    case base::SendStatus::ok:
      // Restarts the stall clock: only an unbroken run of full sends can reach the limit.
      controller_->last_ok = clock_();
      if (base::wedge_trace_enabled()) trace_controller_ok();
      return {false, generation};
    case base::SendStatus::closed:
      // The writer thread has ended: nobody will ever take a frame again.
      return {true, generation};
    case base::SendStatus::full:
      break;
  }
  const MonotonicTime now = clock_();
  // A reading that is not later than the last success counts as no delay. Until the limit is
  // reached the controller merely misses this frame, which stays in the ring until newer output
  // pushes it out.
  const auto behind =
      now > controller_->last_ok ? now - controller_->last_ok : MonotonicTime::duration::zero();
  if (behind >= kControllerStallLimit) return {true, generation};
  if (base::wedge_trace_enabled()) trace_controller_drop();
  return {false, generation};
}

// The order of the checks decides the role. Say "a" is in control: "a" again replaces itself, a
// client without a label becomes a viewer, "b" with the take intent gets control, and "b" with
// another non-viewer intent is told that "a" is in control. With no controller, the first client
// that does not ask to view gets the place.
wire::SubscribeOutcome OutputLog::attach_subscriber(ConnRef conn, std::uint64_t from_seq,
                                                    wire::AttachIntent intent,
                                                    std::optional<std::string> by) {
  using Role = wire::SubscribeOutcome::Role;
  if (intent == wire::AttachIntent::viewer) {
    if (viewers_.size() >= kMaxViewers) {
      return {Role::busy_controlled, std::string(kViewerCapReached)};
    }
    add_viewer(std::move(conn), from_seq);
    persist_viewer_count();
    return {Role::viewer, {}};
  }
  // Two missing labels compare equal, so one unlabelled client replaces another here.
  if (!controller_ || controller_->by == by) {
    // The old controller, if any, is replaced without being told.
    set_controller(std::move(conn), std::move(by), from_seq);
    return {Role::controller, {}};
  }
  if (!by) {
    // A client without a label never takes over a labelled controller; it watches instead, and
    // the viewer cap does not apply to it.
    add_viewer(std::move(conn), from_seq);
    persist_viewer_count();
    return {Role::viewer, {}};
  }
  // A labelled client takes over from an unlabelled one without having to ask for it.
  if (!controller_->by) {
    set_controller(std::move(conn), std::move(by), from_seq);
    return {Role::controller, {}};
  }
  if (intent == wire::AttachIntent::take) {
    // Queued behind the frames the old controller has not been sent yet; refused if it is full.
    (void)controller_->queue.send(ControllerFrame{
        std::make_shared<const wire::Envelope>(wire::displaced_envelope(session_id_, *by)),
        std::nullopt});
    set_controller(std::move(conn), std::move(by), from_seq);
    return {Role::took_control, {}};
  }
  // The label is present here, because a controller without one was handled above.
  return {Role::busy_controlled, *controller_->by};
}

// The backlog is read and the queue registered in the same call. If an append could run between
// them, the viewer would miss that chunk.
void OutputLog::add_viewer(ConnRef conn, std::uint64_t from_seq) {
  const std::uint64_t id = next_viewer_id_++;
  std::vector<wire::Envelope> backlog;
  const std::size_t first = ring_index_of(from_seq);
  backlog.reserve(1 + ring_.size() - first);
  // The size goes first, so the viewer knows the dimensions before it gets output laid out for
  // them.
  backlog.push_back(wire::size_envelope(session_id_, rows_, cols_));
  for (std::size_t i = first; i < ring_.size(); ++i) {
    backlog.push_back(wire::output_envelope(session_id_, ring_[i].seq, *ring_[i].bytes));
  }
  auto [sender, receiver] =
      base::bounded_channel<std::shared_ptr<const wire::Envelope>>(kViewerQueueFrames);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  // The thread and the handle each keep a reference to the connection: the thread writes to it,
  // the handle is what remove_subscriber matches.
  base::spawn_detached("yav-viewer", [writer = ViewerWriter{session_id_, conn, std::move(backlog),
                                                            std::move(receiver),
                                                            evicted}]() mutable { writer.run(); });
  viewers_.emplace(id, ViewerHandle{std::move(sender), std::move(conn), std::move(evicted)});
}

void OutputLog::set_controller(ConnRef conn, std::optional<std::string> by,
                               std::uint64_t from_seq) {
  // Dropping the old handle closes its queue, so the old writer ends after the frames it still
  // holds.
  controller_.reset();
  // The new number stops an old writer that is still in its backlog, and makes a stall reported
  // for the old controller void. Counting starts at 0, so the first controller gets 1.
  const std::uint64_t my_generation = generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
  const std::size_t first = ring_index_of(from_seq);
  std::vector<OutputChunk> backlog(ring_.begin() + static_cast<std::ptrdiff_t>(first), ring_.end());
  auto [sender, receiver] = base::bounded_channel<ControllerFrame>(kControllerQueueFrames);
  base::spawn_detached("yav-controller",
                       [writer = ControllerWriter{session_id_, conn, std::move(backlog),
                                                  std::move(receiver), resume_seq_, generation_,
                                                  my_generation}]() mutable { writer.run(); });
  // The current time stands in for a first success, so a new controller is not judged stalled by
  // its predecessor's delay.
  controller_.emplace(
      ControllerHandle{std::move(sender), std::move(conn), std::move(by), clock_()});
  persist_driven_by();
}

// Leaves the generation as it is: unlike a replaced controller, a dropped one may finish its
// backlog and its queued frames.
void OutputLog::clear_controller() {
  if (!controller_) return;
  controller_.reset();
  persist_driven_by();
}

// If append reported a stall at generation 3 and another client has taken control since, the
// generation is 4 and nothing happens.
void OutputLog::drop_stalled_controller(std::uint64_t generation) {
  if (generation_->load(std::memory_order_acquire) == generation) clear_controller();
}

// Matches by the address of the connection and removes every place it holds, as controller and as
// viewer. The viewer count is written only when it has changed.
void OutputLog::remove_subscriber(const wire::ConnWriter& conn) {
  if (is_controller(conn)) clear_controller();
  const std::size_t before = viewers_.size();
  std::erase_if(viewers_, [&](const auto& entry) { return entry.second.conn.get() == &conn; });
  if (viewers_.size() != before) persist_viewer_count();
}

bool OutputLog::is_controller(const wire::ConnWriter& conn) const {
  return controller_ && controller_->conn.get() == &conn;
}

std::optional<std::string> OutputLog::controller_by() const {
  if (!controller_) return std::nullopt;
  return controller_->by;
}

std::uint64_t OutputLog::resume_seq() const { return resume_seq_->load(std::memory_order_acquire); }

// Only viewers are sent the new size. Those who join later get the stored one at the head of their
// backlog, and a viewer whose queue is full is evicted just as for output.
void OutputLog::set_size(std::uint16_t rows, std::uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  const auto refused = offer_to_viewers(
      std::make_shared<const wire::Envelope>(wire::size_envelope(session_id_, rows, cols)));
  if (refused.empty()) return;
  evict_viewers(refused);
  persist_viewer_count();
}

// The controller comes first; a connection that holds several places is listed once for each.
std::vector<ConnRef> OutputLog::subscriber_conns() const {
  std::vector<ConnRef> conns;
  conns.reserve(viewers_.size() + 1);
  if (controller_) conns.push_back(controller_->conn);
  for (const auto& [id, viewer] : viewers_) conns.push_back(viewer.conn);
  return conns;
}

void OutputLog::persist_driven_by() const {
  if (endpoint_.empty()) return;
  auto folder = store::session_dir(endpoint_);
  if (!folder) return;
  // Kept in a local, because the view passed below points into this string.
  const auto by = controller_by();
  (void)store::set_info_driven_by(*folder,
                                  by ? std::optional<std::string_view>(*by) : std::nullopt);
}

void OutputLog::persist_viewer_count() const {
  if (endpoint_.empty()) return;
  auto folder = store::session_dir(endpoint_);
  if (!folder) return;
  (void)store::set_info_viewer_count(*folder, static_cast<std::uint32_t>(viewers_.size()));
}

SharedLog make_shared_log(std::uint64_t session_id, std::size_t ring_capacity, std::string endpoint,
                          std::uint16_t rows, std::uint16_t cols, MonotonicClock clock) {
  return std::make_shared<LockedLog>(kLogPoisoned, session_id, ring_capacity, std::move(endpoint),
                                     rows, cols, std::move(clock));
}

void drain_chunk(LockedLog& log, std::span<const std::uint8_t> bytes) {
  AppendOutcome outcome;
  if (base::wedge_trace_enabled()) {
    const auto asked = steady_clock::now();
    // This guard has to end with the block, since dropping a stalled controller below locks the
    // log again.
    auto guard = log.lock();
    const auto waited = static_cast<std::uint64_t>(
        std::chrono::duration_cast<microseconds>(steady_clock::now() - asked).count());
    const std::uint64_t appends = base::drain_appends.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t total =
        acquire_wait_total_us.fetch_add(waited, std::memory_order_relaxed) + waited;
    fetch_max(acquire_wait_max_us, waited, std::memory_order_relaxed);
    if (appends % kTraceEvery == 0) {
      base::diag_line(
          "WEDGE_TRACE drain appends=" + num(appends) + " acquire_wait_total_us=" + num(total) +
          " acquire_wait_max_us=" + num(acquire_wait_max_us.load(std::memory_order_relaxed)));
    }
    outcome = guard->append(bytes);
  } else {
    outcome = log.lock()->append(bytes);
  }
  // Another client may have become controller in between; the generation leaves it alone.
  if (outcome.stalled) log.lock()->drop_stalled_controller(outcome.generation);
}

wire::SessionInfo session_info_of(std::uint64_t session_id, std::string endpoint, LockedLog& log) {
  // One guard covers both reads, but the resume seq may still move on, as the writer thread
  // advances it without this lock.
  auto guard = log.lock();
  return wire::SessionInfo{session_id, std::move(endpoint), guard->resume_seq(),
                           guard->controller_by()};
}

}  // namespace yav::session
