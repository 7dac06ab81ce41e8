#pragma once

// Test code only: a progress sink that keeps every record one side of a transfer reports, in the
// order it reported them, so a test can compare whole sequences.

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "store/xfer.hpp"
#include "xfer/xfer_stream.hpp"

namespace yav::xfer::test {

// One progress record as the sequences compare it: (state, bytes_done, bytes_total).
struct Step {
  std::string state;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const Step&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << "(" << s.state << ", " << s.done << ", " << s.total << ")";
}

class Recorder {
 public:
  ProgressSink sink() {
    return [this](const store::XferProgress& p) {
      std::lock_guard lock(mutex_);
      steps_.push_back({p.state, p.bytes_done, p.bytes_total});
      ids_.push_back(p.xfer_id + " " + p.path);
    };
  }
  std::vector<Step> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // "<xfer_id> <path>" of every record, in the same order.
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::vector<Step> steps_;
  std::vector<std::string> ids_;
};

}  // namespace yav::xfer::test
