/*
 * Gathers the chunks of one transfer in a temporary file and puts it in the destination's place by
 * a rename. Both ways to begin end in open_temp, which fills the ReceiveState that the later calls
 * share. Chunks are written directly until one ends past the inline bound; from then on a
 * ChunkWriter takes them. The commit drains that writer, syncs and closes the file, and only then
 * judges the transfer by the lengths found on disk. Trimming needs the file still open, so it
 * belongs before the commit; discarding ends a receive that will not be committed.
 */
#include "xfer/xfer_receive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

#include "store/dirs.hpp"

namespace yav::xfer {

namespace fs = std::filesystem;
using base::IoErrorKind;
using base::IoResult;
using base::UniqueFd;

namespace {

// A destination's file name, or none for a bare folder (one ending in "." or "..", or in a
// separator), whose temporary file goes inside it.
std::optional<std::string> file_name_of(const fs::path& destination) {
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

// Built from the two arguments alone, so a later receiver of the same transfer arrives at the same
// file. Ids that sanitise to the same text share one name.
std::string temp_name_for(const std::optional<std::string>& final_name, std::string_view xfer_id) {
  return final_name.value_or("") + "." + store::sanitize_xfer_id(xfer_id) + ".part";
}

// The length of the regular file `name` in `folder`; none when it is absent, not a regular file
// or cannot be examined.
std::optional<std::uint64_t> regular_file_len(int folder, const std::string& name) {
  struct stat st {};
  // A link is examined itself and not its target, so a link at the destination has no length here
  // and cannot pass for a finished transfer.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<ReceiveState> open_temp(UniqueFd folder, std::string final_name, std::string_view xfer_id,
                                 std::string_view path, fs::path final_path, std::uint64_t total) {
  ReceiveState state;
  // An empty final_name stands for a destination without a file name.
  state.temp_name = temp_name_for(
      final_name.empty() ? std::nullopt : std::optional<std::string>(final_name), xfer_id);
  state.temp_path = temp_path_for(final_path, xfer_id);
  // Never truncated: what an earlier receiver of this transfer wrote stays. Never a link: a name
  // planted in a shared folder must not send the bytes elsewhere.
  state.file = UniqueFd(::openat(folder.get(), state.temp_name.c_str(),
                                 O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!state.file) {
    return std::unexpected(base::last_os_error("open " + state.temp_path.string()));
  }
  // The arguments are moved only now: the openat above needed `folder`, and both temporary names
  // were derived from final_name and final_path. On the failure return `folder` is still the
  // parameter and is closed with it.
  state.folder = std::move(folder);
  state.final_name = std::move(final_name);
  state.xfer_id = std::string(xfer_id);
  state.path = std::string(path);
  state.final_path = std::move(final_path);
  state.total = total;
  return state;
}

}  // namespace

char32_t sanitize_id_char(char32_t c) {
  // The ranges are spelled out because isalnum would depend on the locale.
  const bool kept = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                    (c >= U'0' && c <= U'9') || c == U'-' || c == U'_';
  return kept ? c : U'_';
}

fs::path temp_path_for(const fs::path& destination, std::string_view xfer_id) {
  const auto name = file_name_of(destination);
  const std::string temp = temp_name_for(name, xfer_id);
  // With the id x1, "in/a.txt" gives "in/a.txt.x1.part" and "in/" gives "in/.x1.part".
  return name ? destination.parent_path() / temp : destination / temp;
}

IoResult<ReceiveState> begin_receive(std::string_view xfer_id, std::string_view path,
                                     fs::path final_path, std::uint64_t total) {
  const auto name = file_name_of(final_path);
  const fs::path folder_path = name ? final_path.parent_path() : final_path;
  // A bare "a.txt" has an empty parent path, which open would refuse; "." is the working folder it
  // means.
  const fs::path opened = folder_path.empty() ? fs::path(".") : folder_path;
  // The folder is made only when it is not there yet; a transfer into a folder that exists costs
  // one open rather than a walk down every parent.
  UniqueFd folder(::open(opened.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Any failure of the first open comes here, not just a missing folder. If create_dirs succeeds,
  // the second open decides, and its error is the one reported.
  if (!folder) {
    if (auto made = store::create_dirs(folder_path, store::FileMode::standard); !made) {
      return std::unexpected(std::move(made.error()));
    }
    folder.reset(::open(opened.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!folder) return std::unexpected(base::last_os_error("open " + opened.string()));
  return open_temp(std::move(folder), name.value_or(""), xfer_id, path, std::move(final_path),
                   total);
}

IoResult<ReceiveState> begin_receive_beneath(const ServeRoot& root,
                                             std::span<const std::string> names,
                                             std::string_view xfer_id, std::string_view path,
                                             std::uint64_t total) {
  // The last name is the file and those before it are folders, so a/b/c.txt makes a and b. For an
  // empty list, size() - 1 would wrap and back() would have nothing to return.
  if (names.empty()) return base::io_fail(IoErrorKind::invalid_data, "no file name to receive");
  auto folder = root.make_dirs_beneath(names.first(names.size() - 1));
  if (!folder) return std::unexpected(std::move(folder.error()));
  // This joined path goes into the state and its messages; the open and the rename use the folder
  // descriptor and the bare names.
  fs::path final_path = root.path();
  for (const auto& name : names) final_path /= name;
  return open_temp(std::move(*folder), names.back(), xfer_id, path, std::move(final_path), total);
}

namespace {

// write_chunk_at for both kinds of buffer: `bytes` is a span or a vector, which the writer thread
// may take.
template <class Bytes>
IoResult<void> write_chunk(ReceiveState& state, std::uint64_t offset, Bytes& bytes) {
  // The commit moves the descriptor out of the state and a discard resets it, so an unset file
  // marks a receive that takes no more chunks.
  if (!state.file) return base::io_fail(IoErrorKind::other, "chunk after commit");
  const std::size_t size = bytes.size();
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // The offset is tested first so that the subtraction cannot wrap. Past this check offset + size
  // fits off_t, and the sums below cannot overflow.
  if (offset > kMaxOffset || size > kMaxOffset - offset) {
    return std::unexpected(base::io_error_from_errno(EFBIG, "write " + state.temp_path.string()));
  }
  // A chunk of 65536 bytes at offset 983040 ends at exactly 1048576 and is still written here; the
  // next one, at 1048576, starts the writer. Once there is a writer, even a repeated chunk at
  // offset 0 goes through it, so the two ways of writing never alternate.
  if (state.writer || offset + size > kWriteInlineBytes) {
    if (!state.writer) {
      state.writer = std::make_unique<ChunkWriter>(state.file.get(), state.temp_path);
    }
    auto handed = state.writer->write(offset, bytes);
    // Raised before the result is returned, so a failed call still counts what the thread has
    // written. The max keeps the mark from falling below the part written inline.
    state.received = std::max(state.received, state.writer->written_end());
    return handed;
  }
  if (auto written = write_all_at(state.file.get(), state.temp_path, offset,
                                  std::span<const std::uint8_t>(bytes), state.unflushed);
      !written) {
    return written;
  }
  state.received = std::max(state.received, offset + size);
  return {};
}

}  // namespace

IoResult<void> write_chunk_at(ReceiveState& state, std::uint64_t offset,
                              std::span<const std::uint8_t> bytes) {
  return write_chunk(state, offset, bytes);
}

IoResult<void> write_chunk_at(ReceiveState& state, std::uint64_t offset,
                              std::vector<std::uint8_t>& bytes) {
  return write_chunk(state, offset, bytes);
}

IoResult<void> commit_receive(ReceiveState& state, std::uint64_t total) {
  // Moved out of the state so that the writer is gone, at the end of this block, before the file
  // it writes into is synced and closed.
  if (std::unique_ptr<ChunkWriter> writer = std::move(state.writer); writer) {
    auto drained = writer->drain();
    // Updated ahead of the error check, so that a progress report after a failed drain shows how
    // far the writes came.
    state.received = std::max(state.received, writer->written_end());
    if (!drained) return drained;
  }
  // The sync must come before the rename: otherwise a crash could leave the destination's name on
  // a file whose bytes never reached the disk. If the file was taken earlier, the length checks
  // below still run.
  if (UniqueFd file = std::move(state.file); file) {
    if (::fsync(file.get()) != 0) {
      return std::unexpected(base::last_os_error("sync " + state.temp_path.string()));
    }
  }
  const int folder = state.folder.get();
  const auto temp_len = regular_file_len(folder, state.temp_name);
  // An empty optional equals no number, so a missing temporary file does not match even a total of
  // 0.
  if (temp_len == total) {
    // Both names are in one folder, so the rename replaces the destination in a single step: a
    // reader sees the old file or the whole new one.
    if (::renameat(folder, state.temp_name.c_str(), folder, state.final_name.c_str()) != 0) {
      return std::unexpected(base::last_os_error("rename " + state.temp_path.string() + " -> " +
                                                 state.final_path.string()));
    }
    state.received = total;
    return {};
  }
  // The destination's length alone proves an earlier commit only when no bytes of this transfer
  // wait in a temporary file: a stale one of another length is a transfer that did not finish.
  const bool nothing_waiting = !temp_len || (*temp_len == 0 && state.received == 0);
  // With a total of 500, an untouched empty temporary file beside a destination of 500 bytes
  // counts as committed. A temporary file of 200 bytes beside the same destination does not, since
  // that destination may be an older file of equal length.
  if (nothing_waiting && regular_file_len(folder, state.final_name) == total) {
    ::unlinkat(folder, state.temp_name.c_str(), 0);
    state.received = total;
    return {};
  }
  return base::io_fail(IoErrorKind::other, "incomplete transfer " + state.xfer_id +
                                               ": temp holds neither " + std::to_string(total) +
                                               " bytes nor a committed final");
}

IoResult<void> trim_to_total(ReceiveState& state) {
  struct stat st {};
  if (::fstat(state.file.get(), &st) != 0) {
    return std::unexpected(base::last_os_error("stat " + state.temp_path.string()));
  }
  // With a total of 500, a leftover of 800 bytes is cut to 500 and one of 300 stays as it is. The
  // cast to off_t cannot overflow, because total is below st_size whenever ftruncate is reached.
  if (static_cast<std::uint64_t>(st.st_size) > state.total &&
      ::ftruncate(state.file.get(), static_cast<off_t>(state.total)) != 0) {
    return std::unexpected(base::last_os_error("truncate " + state.temp_path.string()));
  }
  return {};
}

void discard_receive(ReceiveState& state) {
  // The writer holds the bare number of the descriptor, so it goes before the file is closed; the
  // system may give a closed number to another file.
  state.writer.reset();
  state.file.reset();
  ::unlinkat(state.folder.get(), state.temp_name.c_str(), 0);
}

bool discard_temp_beneath(const ServeRoot& root, std::span<const std::string> names,
                          std::string_view xfer_id) {
  if (names.empty()) return false;
  // Opened and not made: if a folder on the way is missing, there is nothing to remove, and none
  // is created just to look.
  auto folder = root.open_beneath(names.first(names.size() - 1), O_PATH | O_DIRECTORY);
  if (!folder) return false;
  // False covers both a file that was not there and a removal that failed; the caller cannot tell
  // them apart.
  return ::unlinkat(folder->get(), temp_name_for(names.back(), xfer_id).c_str(), 0) == 0;
}

store::XferProgress progress_record(std::string_view xfer_id, std::string_view path,
                                    std::uint64_t bytes_done, std::uint64_t bytes_total,
                                    std::string_view state) {
  return store::XferProgress{std::string(xfer_id), std::string(path), bytes_done, bytes_total,
                             std::string(state)};
}

}  // namespace yav::xfer
