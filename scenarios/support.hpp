#pragma once

// Scenario plumbing: a temporary directory that goes when the scenario ends, a transfer thread
// whose failure stops the scenario when it is joined, and whole-file reads and writes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "scenarios/stop.hpp"
#include "store/xfer.hpp"
#include "xfer/xfer_serve.hpp"

namespace yav::scenarios {

// A new empty folder under the system's temporary folder, removed with everything in it when
// dropped, whether the scenario passed or stopped.
class TempDir {
 public:
  // Stops with "tempdir" when the folder cannot be made.
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A plain thread running one step of a scenario. Its stop is kept and turned into a stop of the
// scenario by `join`. A thread never joined (the scenario stopped first) is left running; it
// owns everything it uses.
template <class T>
class ScenarioThread {
 public:
  explicit ScenarioThread(std::move_only_function<T()> body) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, body = std::move(body)]() mutable {
      try {
        state->result.template emplace<1>(body());
      } catch (const ScenarioStop& stopped) {
        state->result.template emplace<2>(stopped.what());
      }
    });
  }
  ScenarioThread(const ScenarioThread&) = delete;
  ScenarioThread& operator=(const ScenarioThread&) = delete;
  ~ScenarioThread() {
    if (thread_.joinable()) thread_.detach();
  }

  // The body's result; its stop becomes "<label>: <message>".
  T join(const std::string& label) {
    thread_.join();
    if (state_->result.index() == 2) stop(label + ": " + std::get<2>(state_->result));
    return std::move(std::get<1>(state_->result));
  }

 private:
  struct State {
    std::variant<std::monostate, T, std::string> result;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A progress record as the checks compare it: (bytes_done, bytes_total, state).
struct ProgressView {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string state;
  bool operator==(const ProgressView&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ProgressView& p);
[[nodiscard]] ProgressView progress_view(const store::XferProgress& record);

// A serving side's outcome as the checks compare it, shown in its diagnostic form.
struct OutcomeView {
  xfer::XferOutcome value;
  bool operator==(const OutcomeView&) const = default;
};
std::ostream& operator<<(std::ostream& out, const OutcomeView& o);

// The progress record of `xfer_id`; stops under `label` when it is missing or unreadable.
store::XferProgress read_progress(const std::string& label, const std::filesystem::path& folder,
                                  std::string_view xfer_id, bool receiving);

[[nodiscard]] base::IoResult<std::vector<std::uint8_t>> read_whole_file(
    const std::filesystem::path& path);
[[nodiscard]] base::IoResult<void> write_whole_file(const std::filesystem::path& path,
                                                    const std::vector<std::uint8_t>& bytes);
// std::filesystem's create_directories as a result.
[[nodiscard]] base::IoResult<void> create_dirs(const std::filesystem::path& path);

}  // namespace yav::scenarios
