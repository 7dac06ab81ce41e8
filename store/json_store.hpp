#pragma once

// Loading and saving the JSON stores of the state directory, shared by every store: lenient
// loads, and saves that create their folders, keep an unreadable file aside and replace the file
// atomically.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/json_codec.hpp"
#include "store/atomic.hpp"
#include "store/file_lock.hpp"
#include "store/text_file.hpp"

namespace yav::store {

// The record in the file at `path`, read as UTF-8 text in text mode (a declared key given twice is
// an error); none when the file is missing or unreadable or does not decode.
template <class R>
[[nodiscard]] std::optional<R> read_store_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto decoded = base::decode_text<R>(*text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// `read_store_file`, with the empty store for every failure.
template <class R>
[[nodiscard]] R load_store_file(const std::filesystem::path& path) {
  return read_store_file<R>(path).value_or(R{});
}

// Creates the missing folders of `path` (owner-only: they are the identity folder and its
// ancestors), keeps a file at `path` that `still_loads` refuses beside it as "<name>.corrupt"
// (owner-only too when `mode` is), and then replaces `path` with `text` by `write_atomic`. A loaded
// store is empty when its file did not load, so without the copy the save would wipe out what
// the file held. Every failure is returned with the kind and text of the failing step.
[[nodiscard]] base::IoResult<void> replace_store_file(
    const std::filesystem::path& path, std::string_view text, FileMode mode,
    const std::function<bool(std::string_view)>& still_loads);

// The lock that keeps writers of the store file at `path` apart, across threads and processes:
// "." + the file's stem + ".lock" beside it (".roster.lock" for roster.json), its folders made
// first (owner-only). Waits up to `bound` for it, on the calling thread.
[[nodiscard]] base::IoResult<FileLock> lock_store_file(const std::filesystem::path& path,
                                                       std::chrono::milliseconds bound = kLockWait);

// Saves `store` as pretty-printed JSON at `path` by `replace_store_file`. The caller holds the
// file's lock.
template <class R>
[[nodiscard]] base::IoResult<void> save_store_file(const std::filesystem::path& path,
                                                   const R& store, FileMode mode) {
  return replace_store_file(path, base::to_json_pretty(store), mode, [](std::string_view text) {
    return base::decode_text<R>(text).has_value();
  });
}

// Under the file's lock: loads the store at `path` afresh, lets `change` edit it, and saves it
// when `change` says it changed something. A change made by another writer between this
// writer's own load and its save is then never lost: the edit is made on what the file holds at
// save time. Waits up to `lock_wait` for the lock.
template <class R>
[[nodiscard]] base::IoResult<void> update_store_file_if_changed(
    const std::filesystem::path& path, const std::function<bool(R&)>& change, FileMode mode,
    std::chrono::milliseconds lock_wait = kLockWait) {
  auto lock = lock_store_file(path, lock_wait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::optional<R> loaded = read_store_file<R>(path);
  const bool loads = loaded.has_value();
  R store = loads ? std::move(*loaded) : R{};
  if (!change(store)) return {};
  // A file that loaded, and that no writer changed since under the lock, needs no copy kept aside.
  if (loads) return write_atomic(path, base::to_json_pretty(store), mode);
  return save_store_file(path, store, mode);
}

// update_store_file_if_changed for a change that always saves.
template <class R>
[[nodiscard]] base::IoResult<void> update_store_file(
    const std::filesystem::path& path, const std::function<void(R&)>& change, FileMode mode,
    std::chrono::milliseconds lock_wait = kLockWait) {
  return update_store_file_if_changed<R>(
      path,
      [&change](R& store) {
        change(store);
        return true;
      },
      mode, lock_wait);
}

}  // namespace yav::store
