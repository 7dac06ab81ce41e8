#pragma once

// The requesting side of a file transfer: fetch a file out of another node's serve root, or push
// one under it. Each operation opens one new stream on a connection the brain dialed, speaks the
// transfer records on it, and returns the number of file bytes moved. A brain on the other node
// serves the stream (xfer_serve.hpp).
//
// Both block their thread for the whole transfer and use the brain exclusively: every event read
// meanwhile is consumed, and those of other streams or kinds are dropped. Neither closes or
// unsubscribes its stream; a push never finishes its side, a fetch finishes it once its file is
// committed (it reads nothing more of the stream, which its net host may then let go at once). A
// wait in which the stream brings nothing for the settings' idle bound fails with timed out,
// saying what it waited for. Records leave with no op_id and without finish; chunks go back to
// back.
//
// Errors: those of the brain client (open, subscribe, send, a broken connection, a seq gap) and of
// the files unchanged; a broker "error" as other with its message; an "err" record from the peer
// as other "fetch refused: {}" / "push refused: {}"; an end of stream before the answer as
// unexpected_eof "stream ended before Done" / "stream ended before the commit echo".

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/io_error.hpp"
#include "xfer/brain.hpp"
#include "xfer/xfer_stream.hpp"

namespace yav::xfer {

// Receives `remote_path` of the peer's serve root into `local_destination` through the
// temporary file beside it, committed on the server's "done". Progress (direction recv, path =
// the remote path): ("active", received, 0) after each chunk, ("done", total, total) at the commit,
// ("error", received, 0) on any failure after the temporary file opened, which then removes that
// file unless the broker connection was lost. After the commit its side of the stream is finished
// with an empty send whose outcome is not waited for. Gives the committed length.
[[nodiscard]] base::IoResult<std::uint64_t> fetch(BrainClient& brain, std::uint64_t conn_id,
                                                  std::string_view endpoint,
                                                  std::string_view remote_path,
                                                  const std::filesystem::path& local_destination,
                                                  std::string_view xfer_id, std::uint64_t op_id,
                                                  const std::filesystem::path& progress_folder,
                                                  const XferSettings& settings = {});
[[nodiscard]] base::IoResult<std::uint64_t> fetch(BrainClient& brain, std::uint64_t conn_id,
                                                  std::string_view endpoint,
                                                  std::string_view remote_path,
                                                  const std::filesystem::path& local_destination,
                                                  std::string_view xfer_id, std::uint64_t op_id,
                                                  const ProgressSink& progress,
                                                  const XferSettings& settings = {});

// Sends `local_source` to `remote_path` under the peer's serve root: "push" with the length taken
// from the open file, every chunk, "done" with that length, then waits for the receiver's "done"
// echo with the same id and length. Progress (direction send): ("active", 0, total), ("active",
// sent, total) after each chunk, ("done", total, total) on the echo, ("error", sent, total) on any
// failure after the "push" record left. Gives the length the receiver committed.
[[nodiscard]] base::IoResult<std::uint64_t> push(BrainClient& brain, std::uint64_t conn_id,
                                                 std::string_view endpoint,
                                                 const std::filesystem::path& local_source,
                                                 std::string_view remote_path,
                                                 std::string_view xfer_id, std::uint64_t op_id,
                                                 const std::filesystem::path& progress_folder,
                                                 const XferSettings& settings = {});
[[nodiscard]] base::IoResult<std::uint64_t> push(BrainClient& brain, std::uint64_t conn_id,
                                                 std::string_view endpoint,
                                                 const std::filesystem::path& local_source,
                                                 std::string_view remote_path,
                                                 std::string_view xfer_id, std::uint64_t op_id,
                                                 const ProgressSink& progress,
                                                 const XferSettings& settings = {});

}  // namespace yav::xfer
