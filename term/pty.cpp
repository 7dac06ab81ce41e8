/*
 * Starts a child program on a new pseudo-terminal and returns the session that drives it.
 * spawn_pty_command resolves the program and checks the environment names, then PtySession::spawn
 * opens the master, starts the child on the slave path and duplicates the master, so that
 * resizing, reading and writing each own a descriptor. The three descriptors share one open file
 * description, so the non-blocking flag set in open_terminal holds for them all. Failures from the
 * system arrive as base::IoError and leave wrapped in the PtyErrorKind of the stage that failed.
 */
#include "term/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "term/program.hpp"

namespace yav::term {

namespace {

std::unexpected<PtyError> pty_fail(PtyErrorKind kind, base::IoError cause) {
  return std::unexpected(PtyError{kind, std::move(cause)});
}

base::IoResult<void> set_size(int fd, PtySize size) {
  winsize ws{.ws_row = size.rows,
             .ws_col = size.cols,
             .ws_xpixel = size.pixel_width,
             .ws_ypixel = size.pixel_height};
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) {
    return std::unexpected(base::last_os_error("set the terminal size"));
  }
  return {};
}

struct Terminal {
  base::UniqueFd master;
  std::string slave_path;
};

// A new terminal pair: the master, non-blocking, and the path the child opens as its side.
base::IoResult<Terminal> open_terminal(PtySize size) {
  // O_NOCTTY keeps this terminal from becoming the daemon's own controlling terminal.
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(base::last_os_error("posix_openpt"));
  if (::grantpt(master.get()) != 0) return std::unexpected(base::last_os_error("grantpt"));
  // The slave side cannot be opened before it is unlocked, so this must come before the path
  // reaches a child.
  if (::unlockpt(master.get()) != 0) return std::unexpected(base::last_os_error("unlockpt"));
  char name[128];
  // ptsname_r returns the error number itself, so rc is reported rather than errno.
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return std::unexpected(base::io_error_from_errno(rc, "ptsname_r"));
  }
  // The size is set before a child exists, so the child's first size query already sees it.
  if (auto sized = set_size(master.get(), size); !sized) return std::unexpected(sized.error());
  // F_SETFL replaces the status flags, so the current ones are read first and kept.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(base::last_os_error("make the terminal non-blocking"));
  }
  return Terminal{std::move(master), name};
}

base::IoResult<base::UniqueFd> duplicate(const base::UniqueFd& fd) {
  // The lower bound of 3 keeps the copy off stdin, stdout and stderr even if one of those is
  // closed. A plain dup would also lose the close-on-exec flag.
  base::UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return std::unexpected(base::last_os_error("duplicate the terminal"));
  return copy;
}

// Entries take the form NAME=value, so a '=' inside the name would shift the split: name "A=B"
// with value "c" would read as A set to "B=c".
bool valid_env_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos;
}

}  // namespace

PtySize pty_size(std::uint16_t rows, std::uint16_t cols) { return PtySize{rows, cols, 0, 0}; }

std::string PtyError::message() const {
  switch (kind) {
    case PtyErrorKind::open:
      return "failed to open a pty: " + cause.text;
    case PtyErrorKind::spawn:
      return "failed to spawn a child under the pty: " + cause.text;
    case PtyErrorKind::io:
      return "surface i/o failed: " + cause.text;
    case PtyErrorKind::writer_taken:
      return "the surface writer was already taken";
    case PtyErrorKind::reader_taken:
      return "the surface reader was already taken";
  }
  // Reached only when kind holds a value outside the enumerators; leaving out a default case lets
  // the compiler warn when a new kind is not handled.
  return "surface i/o failed: " + cause.text;
}

// Members are initialised in the order the class declares them, so pid_ reads the child before
// child_ takes it over. Declaring pid_ after child_ would dereference a null pointer here.
PtySession::PtySession(base::UniqueFd master, std::unique_ptr<ChildProcess> child, PtyReader reader,
                       std::shared_ptr<PtyWriter> writer)
    : pid_(static_cast<std::uint32_t>(child->pid())),
      writer_(std::move(writer)),
      master_("the surface master lock is poisoned", std::move(master)),
      child_(std::move(child)),
      reader_("the surface reader lock is poisoned", std::move(reader)) {}

PtyResult<std::shared_ptr<PtySession>> PtySession::spawn(const PtyCommand& command, PtySize size) {
  auto terminal = open_terminal(size);
  if (!terminal) return pty_fail(PtyErrorKind::open, terminal.error());

  ProcessLaunch launch;
  launch.path = command.program;
  launch.argv.push_back(command.program);
  launch.argv.insert(launch.argv.end(), command.args.begin(), command.args.end());
  launch.envp = environment_with(command.env);
  launch.cwd = command.cwd;
  launch.terminal = terminal->slave_path;
  auto child = spawn_process(launch);
  if (!child) return pty_fail(PtyErrorKind::spawn, child.error());

  // The child is already running from here on, so an early return relies on the destructor of its
  // handle to clean up.
  auto reader_fd = duplicate(terminal->master);
  if (!reader_fd) return pty_fail(PtyErrorKind::io, reader_fd.error());
  auto writer_fd = duplicate(terminal->master);
  if (!writer_fd) return pty_fail(PtyErrorKind::io, writer_fd.error());

  // The constructor is private, which std::make_shared cannot call, hence the plain new.
  return std::shared_ptr<PtySession>(new PtySession(
      std::move(terminal->master), std::move(*child), PtyReader(std::move(*reader_fd)),
      std::make_shared<PtyWriter>(std::move(*writer_fd))));
}

// Does not take the master lock, so a write that blocks on a full terminal never holds up resize.
PtyResult<void> PtySession::write_input(std::span<const std::uint8_t> bytes) {
  if (auto wrote = writer_->write_all(bytes); !wrote) {
    return pty_fail(PtyErrorKind::io, wrote.error());
  }
  return {};
}

PtyResult<void> PtySession::resize(PtySize size) {
  auto master = master_.lock();
  if (auto sized = set_size(master->get(), size); !sized) {
    return pty_fail(PtyErrorKind::io, sized.error());
  }
  return {};
}

std::optional<std::uint32_t> PtySession::pid() const { return pid_; }

// The check and the emptying happen under one lock, so of two concurrent callers exactly one gets
// the reader.
PtyResult<PtyReader> PtySession::take_reader() {
  auto slot = reader_.lock();
  if (!*slot) return pty_fail(PtyErrorKind::reader_taken, {});
  PtyReader reader = std::move(**slot);
  // Moving out of the optional's value leaves the optional engaged; without the reset a second
  // call would receive a moved-from reader.
  slot->reset();
  return reader;
}

void PtySession::kill() noexcept { child_->kill(); }

PtyResult<ExitStatus> PtySession::wait() {
  auto status = child_->wait();
  if (!status) return pty_fail(PtyErrorKind::io, status.error());
  return *status;
}

PtyResult<std::shared_ptr<PtySession>> spawn_pty_command(
    const std::string& program, const std::vector<std::string>& args, PtySize size,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env) {
  auto path = resolve_program(program);
  // An unresolved bare name has no system error of its own, so ENOENT is supplied with the name as
  // its context.
  if (!path) return pty_fail(PtyErrorKind::spawn, base::io_error_from_errno(ENOENT, program));
  // Names are checked before PtySession::spawn, so a bad one fails without opening a terminal or
  // starting a child.
  for (const auto& [name, value] : env) {
    if (!valid_env_name(name)) {
      return pty_fail(PtyErrorKind::spawn,
                      base::IoError{base::IoErrorKind::invalid_data,
                                    "invalid environment variable name \"" + name + "\"", 0});
    }
  }
  return PtySession::spawn(PtyCommand{*path, args, cwd, env}, size);
}

}  // namespace yav::term
