#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/poisonable.hpp"
#include "wire/conn_writer.hpp"
#include "wire/msg.hpp"

// A session's output log: it numbers every chunk the terminal produces (seqs from 0), keeps the
// newest chunks in a ring and fans each one out to the clients attached to the session, at most
// one controller and any number of viewers. The terminal's reader is never held up by a client:
// every client has a bounded queue and a writer thread of its own, and a queue that refuses a
// frame loses it (controller; a controller refused for 5 s is detached) or ends the attachment
// (viewer).
namespace yav::session {

inline constexpr std::size_t kControllerQueueFrames = 4096;
inline constexpr std::size_t kViewerQueueFrames = 256;
// A subscribe with intent "viewer" is refused once this many viewers are attached.
inline constexpr std::size_t kMaxViewers = 32;
// A controller whose queue refuses a frame this long after it last accepted one is detached.
inline constexpr std::chrono::seconds kControllerStallLimit{5};

// What a subscribe with intent "viewer" is told when the viewers are full.
inline constexpr std::string_view kViewerCapReached = "viewer cap reached";

using ConnRef = std::shared_ptr<wire::ConnWriter>;
using MonotonicTime = std::chrono::steady_clock::time_point;
// The log's source of "now" for the stall rule; tests pass a clock of their own.
using MonotonicClock = std::function<MonotonicTime()>;

// One chunk of output; the bytes are shared with every backlog that copies the chunk.
struct OutputChunk {
  std::uint64_t seq = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// An item of the controller's queue: an "output" envelope with its seq, or another event (only
// "displaced" is sent this way).
struct ControllerFrame {
  std::shared_ptr<const wire::Envelope> envelope;
  std::optional<std::uint64_t> output_seq;  // set for "output"
};

// What `OutputLog::append` asks of its caller: with `stalled` true the caller runs
// `drop_stalled_controller(generation)` once it has taken the lock again.
struct AppendOutcome {
  bool stalled = false;
  std::uint64_t generation = 0;
};

// Not synchronised: a session's log lives behind its own lock (SharedLog) and every member is
// called with that lock held. Members that write the session's info file take its cross-process
// lock inside the log lock.
class OutputLog {
 public:
  OutputLog(std::uint64_t session_id, std::size_t ring_capacity, std::string endpoint,
            std::uint16_t rows, std::uint16_t cols,
            MonotonicClock clock = std::chrono::steady_clock::now);
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;
  // Closes every queue: each writer thread writes what it holds and ends.
  ~OutputLog() = default;

  // Numbers and keeps `bytes` and offers its "output" frame to every viewer (a viewer that
  // refuses it is evicted) and to the controller. Narrates the chunk on stderr while tracing.
  [[nodiscard]] AppendOutcome append(std::span<const std::uint8_t> bytes);

  // Applies the attach rules for `conn` (the first that matches settles the outcome).
  [[nodiscard]] wire::SubscribeOutcome attach_subscriber(ConnRef conn, std::uint64_t from_seq,
                                                         wire::AttachIntent intent,
                                                         std::optional<std::string> by);

  // Attaches a viewer: its writer first sends "size" and every kept chunk from `from_seq` on.
  void add_viewer(ConnRef conn, std::uint64_t from_seq);
  // Replaces the controller (the old one's queue closes) with `conn`, which is sent every kept
  // chunk from `from_seq` on; writes `driven_by`.
  void set_controller(ConnRef conn, std::optional<std::string> by, std::uint64_t from_seq);
  // Drops the controller, if any, and writes `driven_by`.
  void clear_controller();
  // `clear_controller` unless another controller was set since `generation`.
  void drop_stalled_controller(std::uint64_t generation);
  // Detaches `conn` as controller and as every viewer it is.
  void remove_subscriber(const wire::ConnWriter& conn);

  [[nodiscard]] bool is_controller(const wire::ConnWriter& conn) const;
  // The controller's label; none without a controller or when it gave none.
  [[nodiscard]] std::optional<std::string> controller_by() const;
  // One past the last seq the controllers were sent without a gap.
  [[nodiscard]] std::uint64_t resume_seq() const;
  // Stores the size and offers a "size" event to every viewer (a viewer that refuses it is
  // evicted); the controller is not told.
  void set_size(std::uint16_t rows, std::uint16_t cols);
  // The controller's writer, if any, then every viewer's.
  [[nodiscard]] std::vector<ConnRef> subscriber_conns() const;

  // Write `driven_by` / `viewer_count` into the info file of the session's endpoint; nothing for
  // an empty endpoint; failures are ignored.
  void persist_driven_by() const;
  void persist_viewer_count() const;

  [[nodiscard]] std::uint64_t session_id() const { return session_id_; }
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
  [[nodiscard]] std::uint64_t next_seq() const { return next_seq_; }
  [[nodiscard]] std::size_t viewer_count() const { return viewers_.size(); }
  [[nodiscard]] std::uint16_t rows() const { return rows_; }
  [[nodiscard]] std::uint16_t cols() const { return cols_; }
  // The seqs the ring holds, oldest first.
  [[nodiscard]] std::vector<std::uint64_t> ring_seqs() const;

 private:
  struct ControllerHandle {
    base::Sender<ControllerFrame> queue;
    ConnRef conn;
    std::optional<std::string> by;
    MonotonicTime last_ok;
  };
  struct ViewerHandle {
    base::Sender<std::shared_ptr<const wire::Envelope>> queue;
    ConnRef conn;
    std::shared_ptr<std::atomic<bool>> evicted;
  };

  // The position in the ring of the first chunk whose seq is `from_seq` or more (the ring's size
  // when there is none).
  [[nodiscard]] std::size_t ring_index_of(std::uint64_t from_seq) const;
  // Offers `envelope` to every viewer; gives the ids that refused it.
  [[nodiscard]] std::vector<std::uint64_t> offer_to_viewers(
      const std::shared_ptr<const wire::Envelope>& envelope);
  // Flags each viewer evicted and drops its handle, which closes its queue.
  void evict_viewers(const std::vector<std::uint64_t>& ids);

  const std::uint64_t session_id_;
  const std::size_t ring_capacity_;
  const std::string endpoint_;
  const MonotonicClock clock_;
  std::optional<ControllerHandle> controller_;
  std::deque<OutputChunk> ring_;
  std::map<std::uint64_t, ViewerHandle> viewers_;
  // Shared with the controller writers, which read them without the log lock.
  const std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  const std::shared_ptr<std::atomic<std::uint64_t>> resume_seq_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t next_viewer_id_ = 0;
  std::uint16_t rows_;
  std::uint16_t cols_;
};

// A session's log behind its lock, shared by the session's table entry, its output reader and
// commands in progress.
using LockedLog = base::Poisonable<OutputLog>;
using SharedLog = std::shared_ptr<LockedLog>;

[[nodiscard]] SharedLog make_shared_log(std::uint64_t session_id, std::size_t ring_capacity,
                                        std::string endpoint, std::uint16_t rows,
                                        std::uint16_t cols,
                                        MonotonicClock clock = std::chrono::steady_clock::now);

// The output reader's sink: appends one chunk under the log lock and, when the controller has
// stalled, detaches it. Runs on the reader thread.
void drain_chunk(LockedLog& log, std::span<const std::uint8_t> bytes);

// The session's row of the session listing, read under the log lock.
[[nodiscard]] wire::SessionInfo session_info_of(std::uint64_t session_id, std::string endpoint,
                                                LockedLog& log);

}  // namespace yav::session
