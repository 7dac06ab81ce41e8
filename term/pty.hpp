#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "base/poisonable.hpp"
#include "base/unique_fd.hpp"
#include "term/process.hpp"
#include "term/pty_io.hpp"

namespace yav::term {

// A terminal size; the pixel fields are passed on as they are (usually 0).
struct PtySize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;

  bool operator==(const PtySize&) const = default;
};

// {rows, cols, 0, 0}.
[[nodiscard]] PtySize pty_size(std::uint16_t rows, std::uint16_t cols);

enum class PtyErrorKind { open, spawn, io, writer_taken, reader_taken };

struct PtyError {
  PtyErrorKind kind = PtyErrorKind::io;
  // open and spawn: the system's reason as text; io: the I/O error; the taken kinds: unused.
  base::IoError cause;

  // "failed to open a pty: ...", "failed to spawn a child under the pty: ...",
  // "surface i/o failed: ...", "the surface writer was already taken",
  // "the surface reader was already taken".
  [[nodiscard]] std::string message() const;
};

template <class T>
using PtyResult = std::expected<T, PtyError>;

// What to run on a terminal: the program path exactly as it is executed (also argv[0]), the
// arguments that follow it, its working directory and its environment entries, laid over the
// daemon's own.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
};

// One child program running under a pseudo-terminal, shared by reference counting among the
// session's threads: the input writer (`write_input`), the output reader (the reader it takes
// once and the shared `writer`), the exit watcher (`wait`, for the child's whole life) and the
// connection threads (`resize`, `kill`, `pid`). Every operation may run concurrently with the
// others; each handle has its own lock and none takes two.
//
// The child leads a new session whose controlling terminal is this terminal. Every descriptor is
// close-on-exec; the master is non-blocking (see PtyWriter).
class PtySession {
 public:
  // Opens a terminal of `size` and starts `command` on it. The first failure releases everything
  // acquired so far: open / spawn / io errors.
  [[nodiscard]] static PtyResult<std::shared_ptr<PtySession>> spawn(const PtyCommand& command,
                                                                    PtySize size);

  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  // A child that nobody waited for is killed and reaped.
  ~PtySession() = default;

  // Writes all of `bytes` to the terminal's input (see PtyWriter::write_all). Blocks while the
  // terminal has no room; io error when the terminal fails.
  [[nodiscard]] PtyResult<void> write_input(std::span<const std::uint8_t> bytes);

  // Gives the terminal a new size; the child's foreground group gets SIGWINCH. io error.
  [[nodiscard]] PtyResult<void> resize(PtySize size);

  // The child's process id (always known here).
  [[nodiscard]] std::optional<std::uint32_t> pid() const;

  // The reader of the terminal's output; the second call fails with reader_taken.
  [[nodiscard]] PtyResult<PtyReader> take_reader();

  // A new shared reference to the terminal's one writer.
  [[nodiscard]] std::shared_ptr<PtyWriter> writer() const { return writer_; }

  // Ends the child with SIGKILL. Always succeeds: a child that has ended already, even one that
  // has been reaped, is left alone (the kill goes through a pidfd, never to a recycled pid).
  void kill() noexcept;

  // Blocks until the child ends; io error when waiting fails.
  [[nodiscard]] PtyResult<ExitStatus> wait();

 private:
  PtySession(base::UniqueFd master, std::unique_ptr<ChildProcess> child, PtyReader reader,
             std::shared_ptr<PtyWriter> writer);

  const std::uint32_t pid_;
  std::shared_ptr<PtyWriter> writer_;
  base::Poisonable<base::UniqueFd> master_;
  // The child handle serves both the wait (its own lock, held for the whole wait) and the kill,
  // which needs no lock: the pidfd stays valid for the child handle's life.
  std::unique_ptr<ChildProcess> child_;
  base::Poisonable<std::optional<PtyReader>> reader_;
};

// Resolves `program` (term/program.hpp), then starts it with `args` in `cwd` with `env` laid over
// the daemon's environment, on a new terminal of `size`. A program that is not found, a missing
// working directory and a program that cannot be executed fail here with a spawn error.
[[nodiscard]] PtyResult<std::shared_ptr<PtySession>> spawn_pty_command(
    const std::string& program, const std::vector<std::string>& args, PtySize size,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env);

}  // namespace yav::term
