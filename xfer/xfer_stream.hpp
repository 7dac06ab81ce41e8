#pragma once

// What both ends of a transfer do with the stream between them: send records, send a file as
// chunk records, and read the stream's records as they come. Shared by fetch, push and serve.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "net/ndjson.hpp"
#include "net/xfer.hpp"
#include "store/xfer.hpp"
#include "xfer/brain.hpp"

namespace yav::xfer {

// The longest a transfer waits without an event on its stream before it gives up: far beyond the
// time a receiving brain that died takes to be replaced and to replay the stream.
inline constexpr std::chrono::milliseconds kTransferIdleBound{5 * 60 * 1000};

// Where one side of a transfer reports its steps. A sink never fails the transfer.
using ProgressSink = std::function<void(const store::XferProgress&)>;

// What one side last reported of a transfer, by its id; none when it has nothing on it.
using ProgressLookup = std::function<std::optional<store::XferProgress>(std::string_view xfer_id)>;

// What a transfer may be told besides its arguments.
struct XferSettings {
  // A wait in which its stream brings no event for this long fails with timed out, "timed out
  // after {} s waiting for {what it waited for}".
  std::chrono::milliseconds idle_bound = kTransferIdleBound;
  // For a serve: what this node's receiving side reported before, so that a serve that takes over
  // a push which can no longer be replayed finds the temporary file of the brain before it. None:
  // it cannot tell, and that file stays. The folder overload of serve_stream reads its folder.
  ProgressLookup received_before;
};

// Writes each record as that side's progress file in `folder` through the process's
// ProgressWriter, so the transfer never waits on the file system: an "active" record may be
// superseded before it is written (the file is replaced at most once per kProgressInterval while
// the transfer is active), a "done" or "error" record is in the file when the call returns, and
// once the last copy of the sink is dropped the file holds the last record. Write failures are
// ignored.
[[nodiscard]] ProgressSink progress_folder_sink(std::filesystem::path folder, bool receiving);

// Reads that side's progress files in `folder` as progress_folder_sink writes them: the record of
// the transfer with exactly that id, or none.
[[nodiscard]] ProgressLookup progress_folder_lookup(std::filesystem::path folder, bool receiving);

// Sends one record as one line with one "net-stream-send" (no op_id).
[[nodiscard]] base::IoResult<void> send_record(BrainClient& brain, std::uint64_t stream_id,
                                               const net::XferRecord& record, bool finish);

// The finishing send that carries no bytes.
[[nodiscard]] base::IoResult<void> send_finish(BrainClient& brain, std::uint64_t stream_id);

// Why sending a file stopped: reading the file, or sending on the stream.
struct SendFileError {
  base::IoError error;
  bool reading = false;
};

// Sends files as chunk records, each from one read of at most kMaxChunkBytes into one buffer
// that lives as long as the sender; no chunk allocates.
class ChunkSender {
 public:
  ChunkSender(BrainClient& brain, std::uint64_t stream_id, std::string_view xfer_id);

  // Reads `fd` from where it stands to its end; each read that gives bytes is sent as a chunk at
  // the offset of the bytes sent before it, and `on_sent` is told the running count. The lines in
  // `closing` (the record that ends the file) ride in the send of the last chunk, or go alone for
  // an empty file, and that send carries `finish`; every other send is without finish. One read
  // runs ahead so the last chunk is known when it is sent. Gives the number of bytes sent.
  [[nodiscard]] std::expected<std::uint64_t, SendFileError> send_file(
      int fd, const std::function<void(std::uint64_t)>& on_sent, std::string_view closing = {},
      bool finish = false);

 private:
  BrainClient& brain_;
  std::uint64_t stream_id_;
  net::ChunkLineWriter writer_;
  // Every byte is read into before it is sent, so neither block is zeroed when made.
  std::unique_ptr<std::uint8_t[]> block_;
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::string line_;
};

// A chunk record as its handler sees it: the data decoded, or why it would not decode. A handler
// looks at `bad_data` only for a chunk it takes, so a bad chunk of another transfer is passed by.
struct ChunkData {
  std::string_view xfer_id;
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;      // empty when the data is bad
  const base::IoError* bad_data = nullptr;  // invalid data with the decoder's words
  // The buffer `bytes` views, for a handler that keeps the bytes: it may take them by swapping
  // in a buffer of its own, whose memory the next chunk is decoded into. None when bad.
  std::vector<std::uint8_t>* buffer = nullptr;
};

// Replaces `out` with the decoded `data_b64` (its memory reused); bad base64 is invalid data
// with the decoder's words.
[[nodiscard]] base::IoResult<void> decode_chunk_data(std::string_view data_b64,
                                                     std::vector<std::uint8_t>& out);

// How a read of a stream's records ended.
struct StreamEnd {
  enum class Why {
    handled,        // a handler said the conversation is over
    end_of_stream,  // the peer finished its side ("net-stream-eof")
    broker_error,   // the broker sent "error"; `message` holds its text
  };
  Why why = Why::handled;
  std::string message;
};

// Chunks of a stream that a replay could no longer send: seqs `first` up to `end`, not included.
struct LostChunks {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  bool operator==(const LostChunks&) const = default;
};

// Reads events from `brain` until the conversation on stream `stream_id` ends, or until the stream
// has brought no event for `idle_bound`: then timed out, "timed out after {} s waiting for {what}
// on stream {id}". A read that follows a replay from `replayed_from` (request_net_stream_replay)
// learns from the stream's first event whether it began there: when it began later, or the
// stream's end came first with a later seq, `lost()` names the chunks that were no longer kept,
// before any line of that event reaches a handler; the lines then start after the first end of a
// line, as the replay most likely began inside one. Every complete
// line of the stream's data is decoded (a chunk line in place, its data decoded straight from the
// line; any other record by the general codec; a line that does not decode is dropped) and handed
// to `on_chunk(const ChunkData&)` or `on_record(const net::XferRecord&)`, each giving
// IoResult<bool>: true ends the read. Lines after
// that in the same event are dropped. Events of other streams and other kinds are dropped. A
// handler's error, or next_event's, ends the read with that error.
class StreamRecords {
 public:
  StreamRecords(BrainClient& brain, std::uint64_t stream_id, std::chrono::milliseconds idle_bound,
                std::string_view what, std::optional<std::uint64_t> replayed_from = std::nullopt)
      : brain_(brain),
        stream_id_(stream_id),
        idle_bound_(idle_bound),
        waiting_for_(std::string(what) + " on stream " + std::to_string(stream_id)),
        replayed_from_(replayed_from) {}

  template <class OnChunk, class OnRecord>
  [[nodiscard]] base::IoResult<StreamEnd> read(OnChunk&& on_chunk, OnRecord&& on_record);

  [[nodiscard]] const std::optional<LostChunks>& lost() const { return lost_; }

 private:
  // The handler's answer to one complete line.
  template <class OnChunk, class OnRecord>
  [[nodiscard]] base::IoResult<bool> take_line(std::string_view line, OnChunk& on_chunk,
                                               OnRecord& on_record);

  // The stream's first event has the seq `seq` (for its end: the seq a chunk would have had).
  void note_first_seq(std::uint64_t seq) {
    if (!replayed_from_) return;
    if (seq > *replayed_from_) {
      lost_ = LostChunks{*replayed_from_, seq};
      mid_line_ = true;
    }
    replayed_from_.reset();
  }

  BrainClient& brain_;
  std::uint64_t stream_id_;
  std::chrono::milliseconds idle_bound_;
  std::string waiting_for_;
  std::optional<std::uint64_t> replayed_from_;  // until the stream's first event has come
  std::optional<LostChunks> lost_;
  bool mid_line_ = false;  // bytes are dropped up to the end of the line the replay began in
  net::NdjsonBuffer lines_;
  BrainEvent event_;
  std::vector<std::uint8_t> chunk_bytes_;  // the data of the chunk being handled
};

template <class OnChunk, class OnRecord>
base::IoResult<bool> StreamRecords::take_line(std::string_view line, OnChunk& on_chunk,
                                              OnRecord& on_record) {
  // The line a transfer is made of, read in place; its data goes the general way only when it
  // does not decode as it stands.
  if (const auto chunk = net::parse_chunk_line(line);
      chunk && decode_chunk_data(chunk->data_b64, chunk_bytes_)) {
    return on_chunk(ChunkData{chunk->xfer_id, chunk->offset, chunk_bytes_, nullptr, &chunk_bytes_});
  }
  const auto record = net::deserialize_xfer_record(line);
  if (!record) return false;
  const auto* chunk = std::get_if<net::xfer::Chunk>(&*record);
  if (chunk == nullptr) return on_record(*record);
  const auto decoded = decode_chunk_data(chunk->data_b64, chunk_bytes_);
  if (!decoded) return on_chunk(ChunkData{chunk->xfer_id, chunk->offset, {}, &decoded.error()});
  return on_chunk(ChunkData{chunk->xfer_id, chunk->offset, chunk_bytes_, nullptr, &chunk_bytes_});
}

template <class OnChunk, class OnRecord>
base::IoResult<StreamEnd> StreamRecords::read(OnChunk&& on_chunk, OnRecord&& on_record) {
  ReadDeadline deadline{std::chrono::steady_clock::now() + idle_bound_, idle_bound_, waiting_for_};
  for (;;) {
    if (auto got = brain_.next_event_into(event_, deadline); !got) {
      return std::unexpected(std::move(got.error()));
    }
    if (auto* data = std::get_if<brain_event::NetStreamData>(&event_)) {
      if (data->stream_id != stream_id_) continue;
      note_first_seq(data->seq);
      deadline.at = std::chrono::steady_clock::now() + idle_bound_;
      bool over = false;
      std::optional<base::IoError> failed;
      std::string_view bytes(reinterpret_cast<const char*>(data->data.data()), data->data.size());
      if (mid_line_) {
        // The chunk a late replay began with most likely starts inside a line.
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) continue;
        bytes.remove_prefix(end + 1);
        mid_line_ = false;
      }
      lines_.feed(bytes, [&](std::string_view line) {
        if (over) return;
        const base::IoResult<bool> handled = take_line(line, on_chunk, on_record);
        if (!handled) {
          failed = std::move(handled.error());
          over = true;
        } else if (*handled) {
          over = true;
        }
      });
      if (failed) return std::unexpected(std::move(*failed));
      if (over) return StreamEnd{StreamEnd::Why::handled, {}};
    } else if (const auto* eof = std::get_if<brain_event::NetStreamEof>(&event_)) {
      if (eof->stream_id != stream_id_) continue;
      note_first_seq(eof->next_seq);
      return StreamEnd{StreamEnd::Why::end_of_stream, {}};
    } else if (auto* error = std::get_if<brain_event::Error>(&event_)) {
      return StreamEnd{StreamEnd::Why::broker_error, std::move(error->message)};
    }
  }
}

}  // namespace yav::xfer
