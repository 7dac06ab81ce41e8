/*
 * Turns transfer records and file bytes into sends on a broker stream, and binds progress reports
 * to the progress files in a folder. A file goes out through two blocks, one holding the chunk
 * about to be sent and the other the read after it, so the end of the file is known before the
 * last chunk leaves. Failures come back as values: sending a file tells a failed read from a
 * failed send, while the progress sink reports nothing to its caller.
 */
#include "xfer/xfer_stream.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/base64.hpp"
#include "xfer/progress_writer.hpp"

namespace yav::xfer {

ProgressSink progress_folder_sink(std::filesystem::path folder, bool receiving) {
  // Shared because a std::function must be copyable: every copy of the sink posts to this one
  // ProgressFile, which lives until the last copy is gone.
  auto file =
      std::make_shared<ProgressFile>(ProgressWriter::process(), std::move(folder), receiving);
  // Anything but "active" ends the transfer: it is in the file before the transfer goes on.
  return
      [file](const store::XferProgress& record) { file->post(record, record.state != "active"); };
}

ProgressLookup progress_folder_lookup(std::filesystem::path folder, bool receiving) {
  return [folder = std::move(folder), receiving](std::string_view xfer_id) {
    auto record = store::read_xfer_progress(folder, xfer_id, receiving);
    // Ids that read alike once made file names share a file.
    if (record && record->xfer_id != xfer_id) record.reset();
    return record;
  };
}

base::IoResult<void> send_record(BrainClient& brain, std::uint64_t stream_id,
                                 const net::XferRecord& record, bool finish) {
  auto sent = brain.request_net_stream_send(stream_id, net::encode_ndjson_line(record),
                                            std::nullopt, finish);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

base::IoResult<void> send_finish(BrainClient& brain, std::uint64_t stream_id) {
  auto sent = brain.request_net_stream_send(stream_id, std::string_view(), std::nullopt, true);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

ChunkSender::ChunkSender(BrainClient& brain, std::uint64_t stream_id, std::string_view xfer_id)
    : brain_(brain),
      stream_id_(stream_id),
      writer_(xfer_id),
      block_(std::make_unique_for_overwrite<std::uint8_t[]>(net::kMaxChunkBytes)),
      ahead_(std::make_unique_for_overwrite<std::uint8_t[]>(net::kMaxChunkBytes)) {}

namespace {

// One read of at most a chunk's bytes into `into`: their count, 0 at the end of the file.
std::expected<std::size_t, SendFileError> read_block(int fd, std::uint8_t* into) {
  for (;;) {
    // A short read simply makes a shorter chunk; only a count of 0 ends the file.
    const ssize_t n = ::read(fd, into, net::kMaxChunkBytes);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(SendFileError{base::last_os_error("read"), true});
  }
}

}  // namespace

std::expected<std::uint64_t, SendFileError> ChunkSender::send_file(
    int fd, const std::function<void(std::uint64_t)>& on_sent, std::string_view closing,
    bool finish) {
  const auto send = [&](bool last) -> std::expected<void, SendFileError> {
    if (auto done = brain_.request_net_stream_send(stream_id_, line_, std::nullopt, last && finish);
        !done) {
      return std::unexpected(SendFileError{std::move(done.error()), false});
    }
    return {};
  };
  auto got = read_block(fd, block_.get());
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got == 0) {
    // An empty file with nothing to close and no finish puts nothing on the stream.
    if (closing.empty() && !finish) return 0;
    line_.assign(closing);
    if (auto done = send(true); !done) return std::unexpected(std::move(done.error()));
    return 0;
  }
  std::uint64_t sent = 0;
  for (;;) {
    writer_.write(line_, sent, std::span(block_.get(), *got));
    // Read before the current chunk is sent, so an error here returns with that chunk unsent. With
    // reads of 100, 100 and 0 bytes, chunks go out at offsets 0 and 100, the second one carries
    // `closing`, and the result is 200.
    auto next = read_block(fd, ahead_.get());
    if (!next) return std::unexpected(std::move(next.error()));
    const bool last = *next == 0;
    if (last) line_.append(closing);
    if (auto done = send(last); !done) return std::unexpected(std::move(done.error()));
    sent += *got;
    on_sent(sent);
    if (last) return sent;
    // Only the pointers change places: the block read ahead is sent next, and the one just sent
    // takes the following read.
    block_.swap(ahead_);
    got = next;
  }
}

base::IoResult<void> decode_chunk_data(std::string_view data_b64, std::vector<std::uint8_t>& out) {
  if (auto decoded = base::decode_b64_replace(data_b64, out); !decoded) {
    return base::io_fail(base::IoErrorKind::invalid_data, decoded.error().message());
  }
  return {};
}

}  // namespace yav::xfer
