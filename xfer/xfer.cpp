#include "xfer/xfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "xfer/xfer_receive.hpp"

namespace yav::xfer {

namespace fs = std::filesystem;
using base::IoErrorKind;
using base::IoResult;

namespace {

// Opens a stream on `conn_id` and subscribes to it from its first chunk.
IoResult<std::uint64_t> open_stream(BrainClient& brain, std::uint64_t conn_id,
                                    std::uint64_t op_id) {
  auto opened = brain.request_net_stream_open(conn_id, op_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto subscribed = brain.request_net_stream_subscribe(opened->stream_id, 0); !subscribed) {
    return std::unexpected(std::move(subscribed.error()));
  }
  return opened->stream_id;
}

// The end of a wait that no record concluded, as the error the operation returns.
std::unexpected<base::IoError> unanswered(StreamEnd end, std::string_view eof_text) {
  if (end.why == StreamEnd::Why::broker_error) {
    return base::io_fail(IoErrorKind::other, std::move(end.message));
  }
  return base::io_fail(IoErrorKind::unexpected_eof, std::string(eof_text));
}

// A push's send that the receiver did not take comes back from the broker as an "error" event,
// which the pusher only reads once it has sent the whole file, or finds waiting in its socket
// after the broker let it go for not reading its answers. The first such error, read within a
// short bound; none when there is none.
std::optional<std::string> first_broker_error(BrainClient& brain) {
  constexpr std::chrono::milliseconds kBound{1000};
  const ReadDeadline deadline{std::chrono::steady_clock::now() + kBound, kBound,
                              "the broker's error"};
  BrainEvent event;
  while (brain.next_event_into(event, deadline)) {
    if (auto* error = std::get_if<brain_event::Error>(&event)) return std::move(error->message);
  }
  return std::nullopt;
}

// The words for a push whose receiver took no more of it: they name the receiver and the stream,
// then what the broker said.
base::IoError receiver_stopped(std::string_view endpoint, std::uint64_t stream_id,
                               std::string_view said) {
  return base::IoError{IoErrorKind::other, "the receiver at endpoint " + std::string(endpoint) +
                                               " stopped reading the push on stream " +
                                               std::to_string(stream_id) + ": " +
                                               std::string(said)};
}

}  // namespace

IoResult<std::uint64_t> fetch(BrainClient& brain, std::uint64_t conn_id, std::string_view endpoint,
                              std::string_view remote_path, const fs::path& local_destination,
                              std::string_view xfer_id, std::uint64_t op_id,
                              const fs::path& progress_folder, const XferSettings& settings) {
  return fetch(brain, conn_id, endpoint, remote_path, local_destination, xfer_id, op_id,
               progress_folder_sink(progress_folder, true), settings);
}

IoResult<std::uint64_t> fetch(BrainClient& brain, std::uint64_t conn_id, std::string_view endpoint,
                              std::string_view remote_path, const fs::path& local_destination,
                              std::string_view xfer_id, std::uint64_t op_id,
                              const ProgressSink& progress, const XferSettings& settings) {
  const auto stream_id = open_stream(brain, conn_id, op_id);
  if (!stream_id) return std::unexpected(std::move(stream_id.error()));
  const net::XferRecord request =
      net::xfer::Fetch{std::string(remote_path), std::string(xfer_id), std::string(endpoint)};
  if (auto sent = send_record(brain, *stream_id, request, false); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  // The request is on its way before the local side is ready; a failure here leaves the stream
  // open for the server to answer into.
  auto state = begin_receive(xfer_id, remote_path, local_destination, 0);
  if (!state) return std::unexpected(std::move(state.error()));

  const auto report = [&](std::uint64_t done, std::uint64_t total, std::string_view word) {
    progress(progress_record(xfer_id, remote_path, done, total, word));
  };
  std::optional<std::uint64_t> committed;
  std::optional<std::string> refusal;
  bool local_failure = false;  // a file or the server's data, not the broker connection
  StreamRecords records(brain, *stream_id, settings.idle_bound, "the server's answer");
  auto end = records.read(
      [&](const ChunkData& chunk) -> IoResult<bool> {
        if (chunk.xfer_id != xfer_id) return false;
        local_failure = true;
        if (chunk.bad_data) return std::unexpected(*chunk.bad_data);
        if (auto written = write_chunk_at(*state, chunk.offset, *chunk.buffer); !written) {
          return std::unexpected(std::move(written.error()));
        }
        local_failure = false;
        report(state->received, 0, "active");
        return false;
      },
      [&](const net::XferRecord& record) -> IoResult<bool> {
        if (const auto* done = std::get_if<net::xfer::Done>(&record)) {
          if (done->xfer_id != xfer_id) return false;
          if (auto commit = commit_receive(*state, done->total); !commit) {
            local_failure = true;
            return std::unexpected(std::move(commit.error()));
          }
          report(done->total, done->total, "done");
          committed = done->total;
          return true;
        }
        if (const auto* err = std::get_if<net::xfer::Err>(&record)) {
          refusal = err->message;
          return true;
        }
        return false;
      });
  if (committed) {
    // Nothing more of the stream is read: finishing this side lets its net host give it up at
    // once, instead of keeping the whole answer for a replay nobody will ask for. The file is in
    // place whatever comes of it.
    (void)send_finish(brain, *stream_id);
    return *committed;
  }
  // The fetch failed. Its temporary file goes, unless the broker connection was lost, which
  // leaves everything as a crash of this brain would.
  const bool connection_lost = !end && !local_failure &&
                               end.error().kind != IoErrorKind::invalid_data &&
                               end.error().kind != IoErrorKind::timed_out;
  report(state->received, 0, "error");
  if (!connection_lost) discard_receive(*state);
  if (!end) return std::unexpected(std::move(end.error()));
  if (refusal) return base::io_fail(IoErrorKind::other, "fetch refused: " + *refusal);
  return unanswered(std::move(*end), "stream ended before Done");
}

IoResult<std::uint64_t> push(BrainClient& brain, std::uint64_t conn_id, std::string_view endpoint,
                             const fs::path& local_source, std::string_view remote_path,
                             std::string_view xfer_id, std::uint64_t op_id,
                             const fs::path& progress_folder, const XferSettings& settings) {
  return push(brain, conn_id, endpoint, local_source, remote_path, xfer_id, op_id,
              progress_folder_sink(progress_folder, false), settings);
}

IoResult<std::uint64_t> push(BrainClient& brain, std::uint64_t conn_id, std::string_view endpoint,
                             const fs::path& local_source, std::string_view remote_path,
                             std::string_view xfer_id, std::uint64_t op_id,
                             const ProgressSink& progress, const XferSettings& settings) {
  base::UniqueFd source(::open(local_source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return std::unexpected(base::last_os_error("open " + local_source.string()));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) {
    return std::unexpected(base::last_os_error("stat " + local_source.string()));
  }
  const auto total = static_cast<std::uint64_t>(st.st_size);

  const auto stream_id = open_stream(brain, conn_id, op_id);
  if (!stream_id) return std::unexpected(std::move(stream_id.error()));
  const net::XferRecord request =
      net::xfer::Push{std::string(remote_path), total, std::string(xfer_id), std::string(endpoint)};
  if (auto sent = send_record(brain, *stream_id, request, false); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  const auto report = [&](std::uint64_t done, std::string_view word) {
    progress(progress_record(xfer_id, remote_path, done, total, word));
  };
  std::uint64_t sent_bytes = 0;
  // Every failure from here on leaves the progress file at "error".
  const auto failed = [&](base::IoError error) {
    report(sent_bytes, "error");
    return std::unexpected(std::move(error));
  };
  report(0, "active");
  ChunkSender sender(brain, *stream_id, xfer_id);
  // The "done" rides with the last chunk; the stream stays open for the echo.
  const std::string done_line =
      net::encode_ndjson_line(net::XferRecord(net::xfer::Done{std::string(xfer_id), total}));
  const auto sent = sender.send_file(
      source.get(),
      [&](std::uint64_t n) {
        sent_bytes = n;
        report(n, "active");
      },
      done_line, false);
  if (!sent) {
    if (sent.error().reading) {
      auto error = sent.error().error;
      error.text = "read " + local_source.string() + ": " + std::strerror(error.os_code);
      return failed(std::move(error));
    }
    if (auto said = first_broker_error(brain)) {
      return failed(receiver_stopped(endpoint, *stream_id, *said));
    }
    return failed(sent.error().error);
  }
  source.reset();

  std::optional<std::string> refusal;
  bool echoed = false;
  StreamRecords records(brain, *stream_id, settings.idle_bound, "the commit echo");
  auto end = records.read([](const ChunkData&) -> IoResult<bool> { return false; },
                          [&](const net::XferRecord& record) -> IoResult<bool> {
                            if (const auto* done = std::get_if<net::xfer::Done>(&record)) {
                              echoed = done->xfer_id == xfer_id && done->total == total;
                              return echoed;
                            }
                            if (const auto* err = std::get_if<net::xfer::Err>(&record)) {
                              refusal = err->message;
                              return true;
                            }
                            return false;
                          });
  if (!end) return failed(std::move(end.error()));
  if (echoed) {
    report(total, "done");
    return total;
  }
  if (refusal) return failed(base::IoError{IoErrorKind::other, "push refused: " + *refusal});
  if (end->why == StreamEnd::Why::broker_error) {
    // The broker refused one of the push's sends: the receiver took no more of the file.
    return failed(receiver_stopped(endpoint, *stream_id, end->message));
  }
  return failed(unanswered(std::move(*end), "stream ended before the commit echo").error());
}

}  // namespace yav::xfer
