#include "xfer/xfer_serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "base/json_error.hpp"
#include "xfer/xfer_path.hpp"
#include "xfer/xfer_receive.hpp"
#include "proto/identity.hpp"
#include "store/access.hpp"
#include "store/dirs.hpp"
#include "store/nodeid.hpp"
#include "store/perch.hpp"

namespace yav::daemon {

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

// One served stream: the requests that arrive on it and the receive state of a push.
class Server {
 public:
  Server(BrainClient& brain, std::uint64_t stream_id, std::string_view endpoint,
         std::string_view peer, const fs::path& root, const ProgressSink& sending,
         const ProgressSink& receiving)
      : brain_(brain),
        stream_id_(stream_id),
        endpoint_(endpoint),
        peer_(peer),
        root_(root),
        sending_(sending),
        receiving_(receiving) {}

  IoResult<XferOutcome> run() {
    StreamRecords records(brain_, stream_id_);
    auto end = records.read([&](const ChunkData& chunk) { return on_chunk(chunk); },
                            [&](const net::XferRecord& record) { return on_record(record); });
    if (!end) return std::unexpected(std::move(end.error()));
    if (outcome_) return std::move(*outcome_);
    if (end->why == StreamEnd::Why::broker_error) {
      return base::io_fail(IoErrorKind::other, std::move(end->message));
    }
    if (auto finished = send_finish(brain_, stream_id_); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return outcome::Detached{};
  }

 private:
  IoResult<bool> conclude(XferOutcome outcome) {
    outcome_ = std::move(outcome);
    return true;
  }

  // The peer hears the text in an "err" record that finishes the stream.
  IoResult<bool> reply_err(std::string_view xfer_id, std::string text) {
    if (auto sent =
            send_record(brain_, stream_id_, net::xfer::Err{std::string(xfer_id), text}, true);
        !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    return conclude(outcome::Failed{std::move(text)});
  }

  // This side failed on a file or a chunk: the call returns the error, and the peer, which would
  // otherwise wait for an answer that never comes, is told in a best-effort "err".
  IoResult<bool> fail_locally(std::string_view xfer_id, std::string_view path, IoError error) {
    (void)send_record(brain_, stream_id_,
                      net::xfer::Err{std::string(xfer_id),
                                     "serve " + std::string(path) + ": " + reason_of(error)},
                      true);
    return std::unexpected(std::move(error));
  }

  IoResult<bool> refuse_peer() {
    if (auto finished = send_finish(brain_, stream_id_); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return conclude(outcome::Refused{});
  }

  IoResult<bool> on_record(const net::XferRecord& record) {
    if (const auto* fetch = std::get_if<net::xfer::Fetch>(&record)) return serve_fetch(*fetch);
    if (const auto* push = std::get_if<net::xfer::Push>(&record)) return begin_push(*push);
    if (const auto* done = std::get_if<net::xfer::Done>(&record)) return commit_push(*done);
    if (const auto* err = std::get_if<net::xfer::Err>(&record)) {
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

    const auto report = [&](std::uint64_t done, std::string_view word) {
      sending_(progress_record(request.xfer_id, request.path, done, length, word));
    };
    report(0, "active");
    ChunkSender sender(brain_, stream_id_, request.xfer_id);
    const auto sent = sender.send_file(file->get(), [&](std::uint64_t n) { report(n, "active"); });
    if (!sent) {
      if (sent.error().reading) {
        return fail_locally(request.xfer_id, request.path, sent.error().error);
      }
      return std::unexpected(sent.error().error);
    }
    if (auto done = send_record(brain_, stream_id_, net::xfer::Done{request.xfer_id, length}, true);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    report(length, "done");
    return conclude(outcome::Sent{length});
  }

  IoResult<bool> begin_push(const net::xfer::Push& request) {
    if (serve_gate(endpoint_, peer_) == Gate::refuse) return refuse_peer();
    const auto names = split_requested_path(request.path);
    if (!names) return reply_err(request.xfer_id, names.error());
    const auto open_failed = [&](std::string reason) {
      return reply_err(request.xfer_id, "open " + request.path + ": " + reason);
    };
    if (auto made = store::create_dirs(root_, store::FileMode::standard); !made) {
      return open_failed(reason_of(made.error()));
    }
    auto root = ServeRoot::open(root_);
    if (!root) return open_failed(reason_of(root.error()));
    auto state = begin_receive_beneath(*root, *names, request.xfer_id, request.path, request.total);
    if (!state) return open_failed(open_failure_reason(state.error()));
    receiving_(progress_record(request.xfer_id, request.path, 0, request.total, "active"));
    // A later push replaces this one; its temporary file is closed and stays on disk.
    receive_ = std::move(*state);
    return false;
  }

  IoResult<bool> on_chunk(const ChunkData& chunk) {
    if (!receive_ || receive_->xfer_id != chunk.xfer_id) return false;
    if (chunk.bad_data) return fail_locally(receive_->xfer_id, receive_->path, *chunk.bad_data);
    if (auto written = write_chunk_at(*receive_, chunk.offset, chunk.bytes); !written) {
      return fail_locally(receive_->xfer_id, receive_->path, std::move(written.error()));
    }
    receiving_(progress_record(receive_->xfer_id, receive_->path, receive_->received,
                               receive_->total, "active"));
    return false;
  }

  IoResult<bool> commit_push(const net::xfer::Done& done) {
    if (!receive_ || receive_->xfer_id != done.xfer_id) return false;
    if (auto committed = commit_receive(*receive_, done.total); !committed) {
      return fail_locally(receive_->xfer_id, receive_->path, std::move(committed.error()));
    }
    receiving_(progress_record(done.xfer_id, receive_->path, done.total, done.total, "done"));
    if (auto echo = send_record(brain_, stream_id_, done, true); !echo) {
      return std::unexpected(std::move(echo.error()));
    }
    return conclude(outcome::Received{done.total});
  }

  BrainClient& brain_;
  std::uint64_t stream_id_;
  std::string_view endpoint_;
  std::string_view peer_;
  const fs::path& root_;
  const ProgressSink& sending_;
  const ProgressSink& receiving_;

  std::optional<ReceiveState> receive_;
  std::optional<XferOutcome> outcome_;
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
                                   const fs::path& progress_folder) {
  return serve_stream(brain, stream_id, endpoint, peer_node_id, from_seq, serve_root,
                      progress_folder_sink(progress_folder, false),
                      progress_folder_sink(progress_folder, true));
}

IoResult<XferOutcome> serve_stream(BrainClient& brain, std::uint64_t stream_id,
                                   std::string_view endpoint, std::string_view peer_node_id,
                                   std::uint64_t from_seq, const fs::path& serve_root,
                                   const ProgressSink& sending, const ProgressSink& receiving) {
  if (auto subscribed = brain.request_net_stream_subscribe(stream_id, from_seq); !subscribed) {
    return std::unexpected(std::move(subscribed.error()));
  }
  return Server(brain, stream_id, endpoint, peer_node_id, serve_root, sending, receiving).run();
}

}  // namespace yav::daemon
