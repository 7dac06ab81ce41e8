#pragma once

// Writes one side's progress file of a transfer without holding the transfer up. A transfer
// reports progress after every chunk it moves, and replacing a file can take far longer than
// moving a chunk: on ext4, renaming over an existing file starts the writeback of the new one and
// waits on the disk. So a thread of the writer's own replaces the file with the newest record it
// was given; a record that a newer one supersedes before its turn is never written. The file
// always holds one complete record, and at most one write behind the transfer.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "store/xfer.hpp"

namespace yav::daemon {

class ProgressWriter {
 public:
  // Writes into `folder` the file of the side `receiving` names (store::write_xfer_progress).
  // Starts no thread yet.
  ProgressWriter(std::filesystem::path folder, bool receiving);
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;
  // Writes the record still waiting, then ends the thread: once the writer is gone, the file
  // holds the last record posted.
  ~ProgressWriter();

  // Hands the record over and returns; with `settled` (a record that ends the transfer) it
  // returns only once that record is in the file, so whatever the caller does next comes after
  // it. Write failures are ignored. Any thread.
  void post(store::XferProgress record, bool settled);

 private:
  void run();
  void write(const store::XferProgress& record) const;

  const std::filesystem::path folder_;
  const bool receiving_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<store::XferProgress> pending_;  // the newest record not yet taken for writing
  std::uint64_t posted_ = 0;                    // records posted so far
  std::uint64_t written_ = 0;                   // the count posted when the last write began
  bool stopping_ = false;
  bool worker_gone_ = false;  // the thread could not start or has ended: posts write themselves
  std::thread worker_;        // started by the first post
};

}  // namespace yav::daemon
