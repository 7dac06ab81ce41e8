#pragma once

// The receiving side of one transfer. It never writes into its destination: each chunk goes at
// its offset into a temporary file beside the destination ("<name>.<sanitised id>.part"), opened
// without truncation, and the commit renames that file over the destination once. A receiver that
// dies mid-transfer leaves the temporary file behind; its replacement replays the stream from the
// start, rewrites the same bytes at the same offsets and commits exactly once.
//
// All operations are synchronous file-system calls on the caller's thread, except the writes of
// a large transfer: past its first kWriteInlineBytes they go to a thread of the transfer's own
// (ChunkWriter), and the commit waits for them. Every file is reached through the descriptor of
// the destination's folder, opened once at the start, so the commit renames within the very
// folder the chunks were written in.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "store/xfer.hpp"
#include "xfer/chunk_writer.hpp"
#include "xfer/xfer_path.hpp"

namespace yav::xfer {

// The per-character rule of temporary and progress file names: ASCII letters, digits, '-' and
// '_' stay, every other character (a Unicode scalar value) becomes '_'.
[[nodiscard]] char32_t sanitize_id_char(char32_t c);

// The temporary file of `destination` for `xfer_id`: beside it, its file name followed by ".",
// the sanitised id and ".part". A destination without a file name (a bare folder, or one ending in
// "." or "..") gives the name "." + sanitised id + ".part" inside that folder. Pure.
[[nodiscard]] std::filesystem::path temp_path_for(const std::filesystem::path& destination,
                                                  std::string_view xfer_id);

// Bytes written to a temporary file between two starts of its writeback.
inline constexpr std::uint64_t kWritebackStep = 8u << 20;
// A transfer's chunks up to this offset are written on the receiving thread: for a small file a
// thread of its own would cost more than it saves.
inline constexpr std::uint64_t kWriteInlineBytes = 1u << 20;

struct ReceiveState {
  base::UniqueFd file;  // the temporary file, open for writing until the commit takes it
  std::string xfer_id;  // as the transfer named it
  std::string path;     // as the request named it; for progress records only
  std::filesystem::path final_path;
  std::filesystem::path temp_path;
  std::uint64_t total = 0;      // announced at the start (a push's total; 0 for a fetch)
  std::uint64_t received = 0;   // high-water mark: the largest offset + length written
  std::uint64_t unflushed = 0;  // bytes written since the last writeback was started
  // The writes past kWriteInlineBytes; declared after `file`, whose descriptor it writes into.
  std::unique_ptr<ChunkWriter> writer;

  // Where the files are: the destination's folder and the two names in it.
  base::UniqueFd folder;
  std::string final_name;
  std::string temp_name;
};

// Begins receiving into a local destination the caller chose: creates the destination's folder
// and its missing ancestors, then opens the temporary file for writing, creating it when absent
// and keeping what an earlier attempt wrote. Returns the failing step's error unchanged.
[[nodiscard]] base::IoResult<ReceiveState> begin_receive(std::string_view xfer_id,
                                                         std::string_view path,
                                                         std::filesystem::path final_path,
                                                         std::uint64_t total);

// The same for the destination `names` (split_requested_path of the request) beneath a serve
// root: folders are made beneath the root, and a link that leads out of it fails the call.
[[nodiscard]] base::IoResult<ReceiveState> begin_receive_beneath(const ServeRoot& root,
                                                                 std::span<const std::string> names,
                                                                 std::string_view xfer_id,
                                                                 std::string_view path,
                                                                 std::uint64_t total);

// Writes all of `bytes` at `offset`, unflushed, and raises `received` to offset + length when
// that is larger. Every kWritebackStep bytes it starts (and does not wait for) the writeback of
// the file, so the flush at the commit finds little left to do. Offsets are not compared with
// `total`: chunks may come in any order, repeat or leave gaps. After the commit: other, "chunk
// after commit". A failed write leaves `received`.
// Once a chunk ends past kWriteInlineBytes, this and every later chunk is handed to the
// transfer's writer thread instead: `received` then counts what that thread has written, and a
// failed write shows in a later call or in the commit.
[[nodiscard]] base::IoResult<void> write_chunk_at(ReceiveState& state, std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes);
// The same; a chunk handed to the writer thread is taken from `bytes` without a copy, which
// leaves `bytes` holding stale bytes of another chunk.
[[nodiscard]] base::IoResult<void> write_chunk_at(ReceiveState& state, std::uint64_t offset,
                                                  std::vector<std::uint8_t>& bytes);

// Waits for the chunks still being written (failing with a write error, if any), flushes and
// closes the temporary file, then: when it holds exactly `total` bytes, renames it over the
// destination; otherwise, when no bytes of this transfer are waiting in a temporary file
// (it is gone, or empty and nothing was written to it) and the destination holds exactly `total`
// bytes, the transfer was committed before: the empty temporary file is removed. Both set
// `received` to `total`. Anything else fails with other, "incomplete transfer {}: temp holds
// neither {} bytes nor a committed final", and leaves the temporary file on disk.
[[nodiscard]] base::IoResult<void> commit_receive(ReceiveState& state, std::uint64_t total);

// Cuts the temporary file to the state's `total` when it is longer: bytes past the announced end
// are a leftover of another attempt, which would fail every commit of this transfer. Never
// lengthens it. For a receive whose total is known before the first chunk (a push).
[[nodiscard]] base::IoResult<void> trim_to_total(ReceiveState& state);

// Gives up a receive that cannot succeed: closes the temporary file and removes it, so that no
// leftover holds the disk or stands in the way of the next attempt. Ignores a file already gone.
void discard_receive(ReceiveState& state);

// Removes the temporary file that a receive of `xfer_id` into the destination `names` beneath the
// root (as begin_receive_beneath names them) left behind, when there is one: for a transfer that
// can no longer complete. A link of that name is removed, never followed; a folder on the way
// that leads out of the root is not entered. Whether a file was removed.
bool discard_temp_beneath(const ServeRoot& root, std::span<const std::string> names,
                          std::string_view xfer_id);

// A progress record holding copies of its arguments.
[[nodiscard]] store::XferProgress progress_record(std::string_view xfer_id, std::string_view path,
                                                  std::uint64_t bytes_done,
                                                  std::uint64_t bytes_total,
                                                  std::string_view state);

}  // namespace yav::xfer
