#include "xfer/xfer_serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "base/json_error.hpp"
#include "proto/identity.hpp"
#include "store/access.hpp"
#include "store/dirs.hpp"
#include "store/nodeid.hpp"
#include "store/perch.hpp"
#include "wire/kinds.hpp"
#include "xfer/xfer_path.hpp"
#include "xfer/xfer_receive.hpp"

namespace yav::xfer {

namespace fs = std::filesystem;
using base::IoError;
using base::IoErrorKind;
using base::IoResult;
namespace outcome = xfer_outcome;

namespace {

// The system's words for a failure, or the error's own text when it carries no system code.
std::string reason_of(const IoError& error) {
  return error.os_code != 0 ? std::string(std::strerror(error.os_code)) : error.text;
}

// One served stream: the one request that arrives on it and, for a push, its receive.
class Server {
 public:
  Server(BrainClient& brain, std::uint64_t stream_id, std::uint64_t from_seq,
         std::string_view endpoint, std::string_view peer, const fs::path& root,
         const ProgressSink& sending, const ProgressSink& receiving, const XferSettings& settings)
      : brain_(brain),
        stream_id_(stream_id),
        from_seq_(from_seq),
        endpoint_(endpoint),
        peer_(peer),
        root_(root),
        sending_(sending),
        receiving_(receiving),
        idle_bound_(settings.idle_bound),
        received_before_(settings.received_before) {}

  IoResult<XferOutcome> run() {
    StreamRecords records(brain_, stream_id_, idle_bound_, "the peer's records", from_seq_);
    auto end = records.read(
        [&](const ChunkData& chunk) {
          if (records.lost()) return take_over_lost(*records.lost(), chunk.xfer_id);
          return on_chunk(chunk);
        },
        [&](const net::XferRecord& record) {
          if (records.lost()) return take_over_lost(*records.lost(), xfer_id_of(record));
          return on_record(record);
        });
    if (end && end->why == StreamEnd::Why::end_of_stream && !outcome_ && records.lost()) {
      // No record came before the end: the transfer it carried is not known.
      if (auto told = take_over_lost(*records.lost(), {}); !told) {
        return std::unexpected(std::move(told.error()));
      }
    }
    if (!end) {
      // Undecodable frames, seq gaps and a wait given up come through a connection that still
      // works; any other failure of the brain is its connection lost, and the brain that replaces
      // this one replays the stream into the temporary file this one leaves.
      const IoErrorKind kind = end.error().kind;
      if (!settled_) {
        abandon(end.error(), kind != IoErrorKind::invalid_data && kind != IoErrorKind::timed_out);
      }
      return std::unexpected(std::move(end.error()));
    }
    if (outcome_) return std::move(*outcome_);
    if (end->why == StreamEnd::Why::broker_error) {
      IoError error{IoErrorKind::other, std::move(end->message)};
      abandon(error, false);
      return std::unexpected(std::move(error));
    }
    give_up_push();
    if (auto finished = send_finish(brain_, stream_id_); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return outcome::Detached{};
  }

 private:
  // A push accepted on this stream. Nothing is made on disk before its first chunk: a stream of
  // requests alone leaves no folder and no file behind.
  struct PendingPush {
    std::string xfer_id;
    std::string path;
    std::vector<std::string> names;
    std::uint64_t total = 0;
    std::optional<ReceiveState> receive;  // from the first chunk (or an empty push's "done") on
  };

  IoResult<bool> conclude(XferOutcome outcome) {
    outcome_ = std::move(outcome);
    return true;
  }

  // The peer hears the text in an "err" record that finishes the stream.
  IoResult<bool> reply_err(std::string_view xfer_id, std::string text) {
    settled_ = true;
    if (auto sent =
            send_record(brain_, stream_id_, net::xfer::Err{std::string(xfer_id), text}, true);
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    return conclude(outcome::Failed{std::move(text)});
  }

  // Tells the peer, which would otherwise wait for an answer that never comes, in a best-effort
  // "err" that finishes the stream.
  void tell_peer(std::string_view xfer_id, std::string message) {
    (void)send_record(brain_, stream_id_, net::xfer::Err{std::string(xfer_id), std::move(message)},
                      true);
  }

  // This side failed on a file or a chunk: the call returns the error and the peer is told.
  IoResult<bool> fail_locally(std::string_view xfer_id, std::string_view path, IoError error) {
    give_up_push();
    tell_peer(xfer_id, "serve " + std::string(path) + ": " + reason_of(error));
    settled_ = true;
    return std::unexpected(std::move(error));
  }

  // The serve ends with `error` before its request concluded.
  void abandon(const IoError& error, bool connection_lost) {
    if (connection_lost) {
      if (push_ && push_->receive) report_push(push_->receive->received, "error");
      return;
    }
    const std::string xfer_id = push_ ? push_->xfer_id : std::string();
    const std::string message =
        push_ ? "serve " + push_->path + ": " + error.text : "serve failed: " + error.text;
    give_up_push();
    tell_peer(xfer_id, message);
  }

  // The push cannot land any more: its temporary file goes, and its progress says so.
  void give_up_push() {
    if (!push_) return;
    if (push_->receive) {
      report_push(push_->receive->received, "error");
      discard_receive(*push_->receive);
    }
    push_.reset();
  }

  void report_push(std::uint64_t done, std::string_view word) {
    receiving_(progress_record(push_->xfer_id, push_->path, done, push_->total, word));
  }

  static std::string xfer_id_of(const net::XferRecord& record) {
    return std::visit([](const auto& r) { return r.xfer_id; }, record);
  }

  // The stream no longer holds the chunks a replay from `from_seq_` needs: the brain this one
  // replaces was sent them and died after the stream had moved past them. The transfer cannot be
  // completed here; the temporary file that brain left goes, and the peer is told to send it
  // again. `xfer_id` is that of the first whole record past the lost chunks (empty when none
  // came).
  IoResult<bool> take_over_lost(const LostChunks& lost, std::string_view xfer_id) {
    discard_earlier_receive(xfer_id);
    const std::string transfer = xfer_id.empty() ? "the transfer" : "push " + std::string(xfer_id);
    auto told =
        reply_err(xfer_id, "a new receiver took the stream over, but chunks " +
                               std::to_string(lost.first) + " to " + std::to_string(lost.end - 1) +
                               " of it are no longer kept: " + transfer +
                               " cannot be completed and must be sent again");
    if (told) drain_replay();
    return told;
  }

  // The broker takes up a brain's next command only once it has written it the whole replay of
  // the stream it subscribed to, up to a window of chunks: the reply above waits behind what is
  // left of it, and so does the peer, held by the stream's flow control. This brain reads the
  // rest and drops it, until the broker answers a status request sent after the reply: the peer
  // hears the reply now rather than once the broker gives up writing to a brain that stopped
  // reading. Each wait is bounded by the idle bound; a failure only ends the wait.
  void drain_replay() {
    if (!brain_.send_request(wire::kind::net_status, base::Json())) return;
    ReadDeadline deadline{std::chrono::steady_clock::now() + idle_bound_, idle_bound_,
                          "the broker's status after the replay"};
    BrainEvent event;
    while (brain_.next_event_into(event, deadline)) {
      if (std::holds_alternative<wire::NetStatusReply>(event) ||
          std::holds_alternative<brain_event::Error>(event)) {
        return;
      }
      deadline.at = std::chrono::steady_clock::now() + idle_bound_;
    }
  }

  // Removes the temporary file of an earlier receive of `xfer_id` on this node that did not
  // complete, found through what its receiving side reported (the path as its request named it,
  // checked as a request is), and ends that report with an error.
  void discard_earlier_receive(std::string_view xfer_id) {
    if (xfer_id.empty() || !received_before_) return;
    const auto before = received_before_(xfer_id);
    if (!before || before->state == "done") return;
    const auto names = split_requested_path(before->path);
    if (!names) return;
    const auto root = ServeRoot::open(root_);
    if (!root) return;
    (void)discard_temp_beneath(*root, *names, xfer_id);
    receiving_(
        progress_record(xfer_id, before->path, before->bytes_done, before->bytes_total, "error"));
  }

  IoResult<bool> refuse_peer() {
    settled_ = true;
    if (auto finished = send_finish(brain_, stream_id_); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return conclude(outcome::Refused{});
  }

  IoResult<bool> on_record(const net::XferRecord& record) {
    const auto* fetch = std::get_if<net::xfer::Fetch>(&record);
    const auto* push = std::get_if<net::xfer::Push>(&record);
    if ((fetch != nullptr || push != nullptr) && push_) {
      // One transfer per stream: a stream that could carry requests without end could make
      // folders and files without end.
      const std::string text = "refused: the stream already carries transfer " + push_->xfer_id;
      give_up_push();
      return reply_err(fetch != nullptr ? fetch->xfer_id : push->xfer_id, text);
    }
    if (fetch != nullptr) return serve_fetch(*fetch);
    if (push != nullptr) return begin_push(*push);
    if (const auto* done = std::get_if<net::xfer::Done>(&record)) return commit_push(*done);
    if (const auto* err = std::get_if<net::xfer::Err>(&record)) {
      give_up_push();
      settled_ = true;
      return conclude(outcome::Failed{err->message});
    }
    return false;
  }

  IoResult<bool> serve_fetch(const net::xfer::Fetch& request) {
    if (serve_gate(endpoint_, peer_) == Gate::refuse) return refuse_peer();
    const auto names = split_requested_path(request.path);
    if (!names) return reply_err(request.xfer_id, names.error());
    const auto open_failed = [&](std::string reason) {
      return reply_err(request.xfer_id, "open " + request.path + ": " + reason);
    };
    auto root = ServeRoot::open(root_);
    if (!root) return open_failed(reason_of(root.error()));
    // Non-blocking, so that a FIFO planted in the root cannot hold the open.
    auto file = root->open_beneath(*names, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return open_failed(open_failure_reason(file.error()));
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) {
      return fail_locally(request.xfer_id, request.path, base::last_os_error("stat"));
    }
    if (!S_ISREG(st.st_mode)) return open_failed("not a regular file");
    const auto length = static_cast<std::uint64_t>(st.st_size);

    std::uint64_t sent_bytes = 0;
    const auto report = [&](std::uint64_t done, std::string_view word) {
      sending_(progress_record(request.xfer_id, request.path, done, length, word));
    };
    report(0, "active");
    ChunkSender sender(brain_, stream_id_, request.xfer_id);
    // The "done" that finishes the stream rides with the last chunk.
    const std::string done_line =
        net::encode_ndjson_line(net::XferRecord(net::xfer::Done{request.xfer_id, length}));
    const auto sent = sender.send_file(
        file->get(),
        [&](std::uint64_t n) {
          sent_bytes = n;
          report(n, "active");
        },
        done_line, true);
    if (!sent) {
      report(sent_bytes, "error");
      if (sent.error().reading) {
        return fail_locally(request.xfer_id, request.path, sent.error().error);
      }
      return std::unexpected(sent.error().error);
    }
    report(length, "done");
    return conclude(outcome::Sent{length});
  }

  IoResult<bool> begin_push(const net::xfer::Push& request) {
    if (serve_gate(endpoint_, peer_) == Gate::refuse) return refuse_peer();
    auto names = split_requested_path(request.path);
    if (!names) return reply_err(request.xfer_id, names.error());
    push_ = PendingPush{request.xfer_id, request.path, std::move(*names), request.total, {}};
    return false;
  }

  // Makes the push's folders and opens its temporary file, when its first bytes are due. A file
  // that cannot be opened refuses the push.
  IoResult<bool> open_receive() {
    const auto open_failed = [&](std::string reason) {
      std::string text = "open " + push_->path + ": " + reason;
      const std::string xfer_id = push_->xfer_id;
      give_up_push();
      return reply_err(xfer_id, std::move(text));
    };
    if (auto made = store::create_dirs(root_, store::FileMode::standard); !made) {
      return open_failed(reason_of(made.error()));
    }
    auto root = ServeRoot::open(root_);
    if (!root) return open_failed(reason_of(root.error()));
    auto state =
        begin_receive_beneath(*root, push_->names, push_->xfer_id, push_->path, push_->total);
    if (!state) return open_failed(open_failure_reason(state.error()));
    push_->receive = std::move(*state);
    report_push(0, "active");
    if (auto trimmed = trim_to_total(*push_->receive); !trimmed) {
      return fail_locally(push_->xfer_id, push_->path, std::move(trimmed.error()));
    }
    return false;
  }

  IoResult<bool> on_chunk(const ChunkData& chunk) {
    if (!push_ || push_->xfer_id != chunk.xfer_id) return false;
    if (chunk.bad_data) return fail_locally(push_->xfer_id, push_->path, *chunk.bad_data);
    const std::uint64_t total = push_->total;
    if (chunk.offset > total || chunk.bytes.size() > total - chunk.offset) {
      // Written, it would make the file larger than the push said: a sparse file of any size.
      std::string text = "refused chunk at offset " + std::to_string(chunk.offset) + " of " +
                         std::to_string(chunk.bytes.size()) + " bytes: past the total " +
                         std::to_string(total);
      const std::string xfer_id = push_->xfer_id;
      give_up_push();
      return reply_err(xfer_id, std::move(text));
    }
    if (!push_->receive) {
      if (auto opened = open_receive(); !opened || *opened) return opened;
    }
    ReceiveState& receive = *push_->receive;
    if (auto written = write_chunk_at(receive, chunk.offset, *chunk.buffer); !written) {
      return fail_locally(push_->xfer_id, push_->path, std::move(written.error()));
    }
    report_push(receive.received, "active");
    return false;
  }

  IoResult<bool> commit_push(const net::xfer::Done& done) {
    if (!push_ || push_->xfer_id != done.xfer_id) return false;
    if (!push_->receive) {
      if (auto opened = open_receive(); !opened || *opened) return opened;
    }
    if (auto committed = commit_receive(*push_->receive, done.total); !committed) {
      return fail_locally(push_->xfer_id, push_->path, std::move(committed.error()));
    }
    report_push(done.total, "done");
    push_.reset();
    settled_ = true;
    if (auto echo = send_record(brain_, stream_id_, done, true); !echo) {
      return std::unexpected(std::move(echo.error()));
    }
    return conclude(outcome::Received{done.total});
  }

  BrainClient& brain_;
  std::uint64_t stream_id_;
  std::uint64_t from_seq_;
  std::string_view endpoint_;
  std::string_view peer_;
  const fs::path& root_;
  const ProgressSink& sending_;
  const ProgressSink& receiving_;
  const std::chrono::milliseconds idle_bound_;
  const ProgressLookup& received_before_;

  std::optional<PendingPush> push_;
  std::optional<XferOutcome> outcome_;
  bool settled_ = false;  // the peer has had its answer, or this side's failure was dealt with
};

}  // namespace

std::string outcome_text(const XferOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, outcome::Sent>) {
          return "Sent { bytes: " + std::to_string(o.bytes) + " }";
        } else if constexpr (std::is_same_v<T, outcome::Received>) {
          return "Received { bytes: " + std::to_string(o.bytes) + " }";
        } else if constexpr (std::is_same_v<T, outcome::Failed>) {
          return "Failed(" + base::quoted_text(o.text) + ")";
        } else if constexpr (std::is_same_v<T, outcome::Refused>) {
          return "Refused";
        } else {
          return "Detached";
        }
      },
      outcome);
}

std::optional<std::string> local_node_identity() {
  const fs::path path = store::node_key_path();
  std::error_code ignored;
  if (!fs::exists(path, ignored)) return std::nullopt;
  const auto key = store::load_or_create_node_key(path);
  if (!key) return std::nullopt;
  return proto::public_key_hex(proto::public_key(*key));
}

Gate serve_gate(std::string_view endpoint, std::string_view peer_node_id) {
  if (local_node_identity() == peer_node_id) return Gate::admit;
  const auto access = store::read_access_strict();
  if (!access) {
    std::fprintf(stderr, "serve gate: refusing every peer of %.*s: %s\n",
                 static_cast<int>(endpoint.size()), endpoint.data(), access.error().c_str());
    return Gate::refuse;
  }
  const auto* entry = store::access_entry_for(*access, endpoint);
  if (entry == nullptr) return Gate::admit;
  for (const auto& node : entry->nodes) {
    if (node == peer_node_id) return Gate::admit;
  }
  return Gate::refuse;
}

IoResult<XferOutcome> serve_stream(BrainClient& brain, std::uint64_t stream_id,
                                   std::string_view endpoint, std::string_view peer_node_id,
                                   std::uint64_t from_seq, const fs::path& serve_root,
                                   const fs::path& progress_folder, const XferSettings& settings) {
  XferSettings with_folder = settings;
  if (!with_folder.received_before) {
    with_folder.received_before = progress_folder_lookup(progress_folder, true);
  }
  return serve_stream(brain, stream_id, endpoint, peer_node_id, from_seq, serve_root,
                      progress_folder_sink(progress_folder, false),
                      progress_folder_sink(progress_folder, true), with_folder);
}

IoResult<XferOutcome> serve_stream(BrainClient& brain, std::uint64_t stream_id,
                                   std::string_view endpoint, std::string_view peer_node_id,
                                   std::uint64_t from_seq, const fs::path& serve_root,
                                   const ProgressSink& sending, const ProgressSink& receiving,
                                   const XferSettings& settings) {
  // The replay may begin later than asked, when the stream no longer keeps its first chunks.
  if (auto subscribed = brain.request_net_stream_replay(stream_id, from_seq); !subscribed) {
    return std::unexpected(std::move(subscribed.error()));
  }
  return Server(brain, stream_id, from_seq, endpoint, peer_node_id, serve_root, sending, receiving,
                settings)
      .run();
}

}  // namespace yav::xfer
