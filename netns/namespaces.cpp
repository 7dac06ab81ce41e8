/*
 * Drives the `ip` command to build and remove a pair of linked network namespaces, and runs child
 * processes inside them over pipes. Setup is a fixed list of `ip` calls, each run to its end
 * before the next, and the first failure stops it. A child is started through `ip netns exec`,
 * read line by line against a deadline, then finished, which closes its stdin, drains its stdout
 * and reaps it. Both owning types empty the object they are moved from, so each namespace and
 * process is cleaned up once.
 */
#include "netns/namespaces.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

extern char** environ;

namespace yav::netns {

namespace {

// Namespace and link names carry the creating process's id, so parallel runs never meet and a
// dead run's leftovers can be told apart.
constexpr const char* kNsPrefix = "yav-ns";

// The pointers borrow from `items`, which must outlive the spawn call; the closing null ends the
// array as exec expects.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs `ip` with `args` to its end; its error output on failure.
std::expected<void, std::string> run_ip(const std::string& ip, std::vector<std::string> args) {
  args.insert(args.begin(), ip);
  int err[2];
  // Close-on-exec keeps both pipe ends out of the child except for the copy that dup2 puts on
  // descriptor 2.
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto argv = c_strings(args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, ip.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  std::string text;
  // Reading to end of file comes before waitpid, so a child with much to say cannot block on a
  // full pipe. The end is seen only because the parent's write end is already closed.
  if (rc == 0) {
    char buf[512];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, buf + n);
  }
  ::close(err[0]);
  // posix_spawn returns its error number, so rc is used here and not errno.
  if (rc != 0) return std::unexpected("spawn " + ip + ": " + strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return std::unexpected(line + ": " + text);
}

// Removes namespaces of this fixture whose creating process is gone.
void remove_stale(const std::string& ip) {
  std::error_code ec;
  // With the error_code overload a missing folder gives an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = std::string(kNsPrefix) + "-";
    if (name.rfind(prefix, 0) != 0) continue;
    // For "yav-ns-a-4711" the prefix takes 7 characters and the host letter with its dash 2 more,
    // so parsing starts at "4711".
    const long pid = std::strtol(name.c_str() + prefix.size() + 2, nullptr, 10);  // "a-" / "b-"
    // Signal 0 only probes. Success means the process exists, and an error other than ESRCH, such
    // as EPERM, does not show that it is gone, so the namespace is kept.
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 ||
        errno != ESRCH) {
      continue;
    }
    (void)run_ip(ip, {"netns", "del", name});
  }
}

}  // namespace

std::optional<std::string> find_ip() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) {
      // An empty PATH entry would turn into "/ip" below, so it is dropped.
      if (!dir.empty()) folders.push_back(dir);
    }
  }
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) folders.emplace_back(dir);
  for (const auto& dir : folders) {
    const std::string candidate = dir + "/ip";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::expected<TwoHosts, std::string> TwoHosts::create() {
  if (::geteuid() != 0) return std::unexpected("needs root to create network namespaces");
  const auto ip = find_ip();
  if (!ip) return std::unexpected("no `ip` command (iproute2) found");
  remove_stale(*ip);
  const std::string pid = std::to_string(::getpid());
  // Built before the first step runs, so the destructor covers a partial setup. The names rest on
  // the process id alone, so one process holds one pair at a time.
  TwoHosts hosts(std::string(kNsPrefix) + "-a-" + pid, std::string(kNsPrefix) + "-b-" + pid);
  // Interface names are limited to 15 characters on Linux; three letters plus the process id stay
  // within that.
  const std::string link_a = "yva" + pid, link_b = "yvb" + pid;
  // Order matters: the namespaces must exist before the link can be placed in them, and the link
  // before it takes addresses. "nodad" skips duplicate address detection, so the IPv6 addresses
  // are usable without that wait.
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", hosts.a_},
      {"netns", "add", hosts.b_},
      {"link", "add", link_a, "netns", hosts.a_, "type", "veth", "peer", "name", link_b, "netns",
       hosts.b_},
      {"-n", hosts.a_, "addr", "add", std::string(kHostA4) + "/24", "dev", link_a},
      {"-n", hosts.b_, "addr", "add", std::string(kHostB4) + "/24", "dev", link_b},
      {"-n", hosts.a_, "-6", "addr", "add", std::string(kHostA6) + "/64", "dev", link_a, "nodad"},
      {"-n", hosts.b_, "-6", "addr", "add", std::string(kHostB6) + "/64", "dev", link_b, "nodad"},
      {"-n", hosts.a_, "link", "set", "lo", "up"},
      {"-n", hosts.b_, "link", "set", "lo", "up"},
      {"-n", hosts.a_, "link", "set", link_a, "up"},
      {"-n", hosts.b_, "link", "set", link_b, "up"},
  };
  for (const auto& step : steps) {
    // On failure `hosts` goes out of scope and removes whatever was made.
    if (auto done = run_ip(*ip, step); !done) return std::unexpected(done.error());
  }
  return hosts;
}

// Exchange guarantees empty names in the source, which its destructor skips; a plain string move
// would not promise that.
TwoHosts::TwoHosts(TwoHosts&& other) noexcept
    : a_(std::exchange(other.a_, {})), b_(std::exchange(other.b_, {})) {}

TwoHosts::~TwoHosts() {
  const auto ip = find_ip();
  if (!ip) return;
  // Removing a namespace removes the link end inside it, and with it the other end.
  for (const auto* ns : {&a_, &b_}) {
    if (!ns->empty()) (void)run_ip(*ip, {"netns", "del", *ns});
  }
}

std::expected<Child, std::string> Child::start(const std::string& ns,
                                               const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env) {
  const auto ip = find_ip();
  if (!ip) return std::unexpected("no `ip` command");
  std::vector<std::string> full = {*ip, "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  int in[2], out[2];
  // Close-on-exec also keeps this child's stdin writer out of children started later; a copy held
  // there would stop the child from seeing end of input when finish closes ours.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string("pipe: ") + strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  auto args = c_strings(full);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, ip->c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected("spawn: " + std::string(strerror(rc)));
  }
  return Child(pid, in[1], out[0]);
}

// With -1 in every field the source's destructor neither waits nor closes.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)) {}

Child::~Child() {
  if (pid_ > 0) (void)finish(std::chrono::seconds(10));
  if (out_ >= 0) ::close(out_);
}

// Whole lines already buffered are returned before the clock or pipe is looked at, so they stay
// readable even after finish has closed stdout. With "a\nb" buffered, the call returns "a" and
// keeps "b", which waits for its newline across calls, timeouts included.
std::optional<std::string> Child::read_line(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on each round, so partial reads and interrupted polls do not extend the bound.
    // The cast cuts downwards, so less than a millisecond left counts as elapsed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, buf + n);
  }
}

std::optional<int> Child::finish(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  // Clearing the member first makes a later finish, and the destructor, skip a process that is
  // already reaped and whose id may be reused.
  const pid_t pid = std::exchange(pid_, -1);
  // A pidfd turns readable when the process exits, so one poll can watch for both exit and output.
  // It does not reap, so the id stays valid for kill until waitpid below.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Its stdout is drained meanwhile, so a child that still writes is never held by the pipe.
  for (bool gone = false; !gone && exited >= 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[2] = {{exited, POLLIN, 0}, {out_, POLLIN, 0}};
    // When interrupted, revents keep their initial zeros, so the round does nothing and the
    // deadline is checked again.
    if (::poll(p, out_ >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    gone = (p[0].revents & POLLIN) != 0;
    if (out_ >= 0 && (p[1].revents & (POLLIN | POLLHUP))) {
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) {
        // Drained output is kept for later read_line calls.
        buffered_.append(buf, buf + n);
      } else {
        ::close(out_);
        // At end of file stdout leaves the poll set; otherwise its hangup would wake every round
        // until the exit.
        out_ = -1;
      }
    }
  }
  if (exited < 0) ::kill(pid, SIGKILL);  // no way to bound the wait: do not wait unbounded
  if (exited >= 0) ::close(exited);
  int status = 0;
  // Reaps the child on each path, killed or not, so no zombie remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace yav::netns
