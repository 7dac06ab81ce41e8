#include "xfer/xfer_stream.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/base64.hpp"
#include "xfer/progress_writer.hpp"

namespace yav::daemon {

ProgressSink progress_folder_sink(std::filesystem::path folder, bool receiving) {
  auto file = std::make_shared<ProgressFile>(ProgressWriter::process(), std::move(folder),
                                             receiving);
  // Anything but "active" ends the transfer: it is in the file before the transfer goes on.
  return [file](const store::XferProgress& record) {
    file->post(record, record.state != "active");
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
    : brain_(brain), stream_id_(stream_id), writer_(xfer_id), block_(net::kMaxChunkBytes) {}

std::expected<std::uint64_t, SendFileError> ChunkSender::send_file(
    int fd, const std::function<void(std::uint64_t)>& on_sent) {
  std::uint64_t sent = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block_.data(), block_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SendFileError{base::last_os_error("read"), true});
    }
    if (n == 0) return sent;
    writer_.write(line_, sent, std::span(block_.data(), static_cast<std::size_t>(n)));
    if (auto done = brain_.request_net_stream_send(stream_id_, line_, std::nullopt, false); !done) {
      return std::unexpected(SendFileError{std::move(done.error()), false});
    }
    sent += static_cast<std::uint64_t>(n);
    on_sent(sent);
  }
}

base::IoResult<void> decode_chunk_data(std::string_view data_b64, std::vector<std::uint8_t>& out) {
  out.clear();
  if (auto decoded = base::decode_b64_append(data_b64, out); !decoded) {
    return base::io_fail(base::IoErrorKind::invalid_data, decoded.error().message());
  }
  return {};
}

}  // namespace yav::daemon
