#pragma once

// Writes the progress files of transfers without holding the transfers up. A transfer reports
// progress after every chunk it moves, far more often than anyone reads the file, and replacing a
// file costs more than moving a chunk (on ext4, renaming over an existing file starts the
// writeback of the new one and waits on the disk). So one thread per writer (one per process for
// the transfer engine) replaces each file with the newest record it was given, at most once per
// interval while the transfer is active (its first record too); a record that a newer one
// supersedes before its turn is never written. A record that ends a transfer is written at once,
// before the transfer goes on.
// A file always holds one complete record; its folder is made when it is not there.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store/xfer.hpp"

namespace yav::xfer {

// The shortest time between two replacements of one file while its transfer is active.
inline constexpr std::chrono::milliseconds kProgressInterval{10};

class ProgressFile;

class ProgressWriter {
 public:
  // Starts no thread yet: the first post that waits does.
  explicit ProgressWriter(std::chrono::steady_clock::duration interval = kProgressInterval);
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;
  // Every file of this writer must be gone first.
  ~ProgressWriter();

  // The writer the transfer engine uses, one per process; it lives until the process ends.
  static ProgressWriter& process();

 private:
  friend class ProgressFile;
  struct File;

  void post(const std::shared_ptr<File>& file, store::XferProgress record, bool settled);
  // Takes the record still waiting for `file`, once no write of it by the thread is under way.
  std::optional<std::pair<store::XferProgress, std::uint64_t>> take_last(File& file);
  void write(File& file, const store::XferProgress& record, std::uint64_t seq);
  void run();

  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<File>> queued_;  // files with a record waiting, in no order
  // When the thread looks at the queue next of its own accord: the time it sleeps until, max
  // while it waits for a post, min while it runs (it looks before it sleeps again).
  std::chrono::steady_clock::time_point worker_looks_at_ =
      std::chrono::steady_clock::time_point::min();
  bool stopping_ = false;
  bool worker_gone_ = false;  // the thread could not start or has ended: posts write themselves
  std::thread worker_;
};

// One side's progress file of one transfer, written through a ProgressWriter.
class ProgressFile {
 public:
  // The file of the side `receiving` names in `folder` (store::write_xfer_progress), named after
  // each record's transfer id. Writes nothing yet.
  ProgressFile(ProgressWriter& writer, std::filesystem::path folder, bool receiving);
  ProgressFile(const ProgressFile&) = delete;
  ProgressFile& operator=(const ProgressFile&) = delete;
  // Writes the record still waiting: once the file object is gone, the file holds the last record
  // posted.
  ~ProgressFile();

  // Hands the record over and returns; with `settled` (a record that ends the transfer) it
  // returns only once that record is in the file, so whatever the caller does next comes after
  // it. Write failures are ignored. Any thread.
  void post(store::XferProgress record, bool settled);

 private:
  ProgressWriter& writer_;
  std::shared_ptr<ProgressWriter::File> file_;
};

}  // namespace yav::xfer
