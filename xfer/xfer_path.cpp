/*
 * Splits a peer's path text into plain names and opens those names beneath an open folder
 * descriptor. The text check comes first and touches no disk; the opening calls take its list and
 * pass the names on as they stand. ServeRoot keeps the root's descriptor and, when opened, settles
 * on either one openat2 call for a whole path or a walk name by name. Making folders goes through
 * that same open after each level, so the link rules of the chosen mode hold there too.
 */
#include "xfer/xfer_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_error.hpp"

namespace yav::xfer {

namespace fs = std::filesystem;
using base::IoResult;
using base::UniqueFd;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// C0 controls, DEL, and C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // 0xC2 leads U+0080 to U+00BF, so the next byte decides: C2 85 is refused, C2 A9 passes. A
    // 0xC2 at the very end has no next byte to read.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string relative_text(std::span<const std::string> names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += '/';
    text += name;
  }
  // The system refuses an empty path with ENOENT, so no names at all become ".", the root itself.
  return text.empty() ? std::string(".") : text;
}

IoResult<UniqueFd> openat2_beneath(int root, const std::string& relative, int flags) {
  // Zeroed as a whole, because openat2 rejects a call whose unused fields hold anything else, such
  // as a mode without O_CREAT.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN comes when a rename or mount races with the resolution of a ".." and the kernel
    // cannot vouch for the result; a new call resolves from the start.
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(base::last_os_error("open"));
  }
}

// One name at a time from `root`, following no link: every folder is opened with O_NOFOLLOW, so
// a link in the way fails (ENOTDIR for a folder name is turned into the ELOOP a link gives).
IoResult<UniqueFd> walk_beneath(int root, std::span<const std::string> names, int flags) {
  // `held` owns the folder reached so far and `at` only borrows a number: the caller's root at
  // first, then that of `held`. For a/b/c, a and b are opened as O_PATH folders and c alone gets
  // the caller's flags.
  UniqueFd held;
  int at = root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const int step_flags = (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(at, names[i].c_str(), step_flags, 0));
    if (!next) {
      // Saved at once, since the fstatat below may overwrite errno.
      int code = errno;
      struct stat st {};
      if (code == ENOTDIR && ::fstatat(at, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        code = ELOOP;
      }
      return std::unexpected(base::io_error_from_errno(code, "open"));
    }
    held = std::move(next);
    at = held.get();
  }
  // True for an empty list only: each round of the loop either sets `held` or returns.
  if (!held) {
    UniqueFd self(::openat(root, ".", flags | O_CLOEXEC, 0));
    if (!self) return std::unexpected(base::last_os_error("open"));
    return self;
  }
  return held;
}

// Tries a real call on the root. Errors other than the two below count as available, so that a
// later open reports them instead of the mode changing silently.
bool openat2_available(int root) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, root, ".", &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  // An old kernel gives ENOSYS; a container's system call filter may give EPERM instead.
  return errno != ENOSYS && errno != EPERM;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> split_requested_path(
    std::string_view request) {
  const auto refused = [&] {
    return std::unexpected("refused path " + std::string(request) + ": must be root-relative");
  };
  // Tested before the other refusals, because refused() copies the request into its message
  // unescaped.
  if (holds_control_character(request)) {
    return std::unexpected("refused path " + base::quoted_text(request) +
                           ": holds a control character");
  }
  // A drive ("C:", "C:x") or a leading separator (a root, a share "\\server\x", a device
  // "\\.\x" or a verbatim "\\?\x" prefix) names a place outside the root.
  if (request.size() >= 2 && is_ascii_letter(request[0]) && request[1] == ':') return refused();
  if (!request.empty() && is_separator(request[0])) return refused();

  std::vector<std::string> names;
  std::size_t at = 0;
  // For "a\./b" the rounds see "a", "." and "b", and keep a and b. The bound includes size(), so
  // "a/" gets a last round with an empty name, which is dropped; end + 1 then ends the loop.
  while (at <= request.size()) {
    std::size_t end = at;
    while (end < request.size() && !is_separator(request[end])) ++end;
    const std::string_view name = request.substr(at, end - at);
    if (name == "..") return refused();
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = end + 1;
  }
  // Reached by "", "." and "./."; a lone "/" was refused above.
  if (names.empty()) return std::unexpected(std::string("refused empty path"));
  return names;
}

std::expected<fs::path, std::string> validate_relative_path(const fs::path& root,
                                                            std::string_view request) {
  auto names = split_requested_path(request);
  if (!names) return std::unexpected(std::move(names.error()));
  fs::path joined = root;
  // No name starts with a separator, so /= appends; an absolute operand would replace the root.
  for (const auto& name : *names) joined /= name;
  return joined;
}

IoResult<ServeRoot> ServeRoot::open(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::last_os_error("open serve root " + root.string()));
  const auto resolution =
      openat2_available(fd.get()) ? BeneathResolution::kernel : BeneathResolution::walk;
  return ServeRoot(std::move(fd), root, resolution);
}

// The probe still runs, but its answer is overwritten without a comparison: kernel mode forced on
// a system without openat2 makes the later opens fail.
IoResult<ServeRoot> ServeRoot::open(const fs::path& root, BeneathResolution resolution) {
  auto opened = open(root);
  if (!opened) return opened;
  opened->resolution_ = resolution;
  return opened;
}

IoResult<UniqueFd> ServeRoot::open_beneath(std::span<const std::string> names, int flags) const {
  if (resolution_ == BeneathResolution::kernel) {
    return openat2_beneath(fd_.get(), relative_text(names), flags);
  }
  return walk_beneath(fd_.get(), names, flags);
}

IoResult<UniqueFd> ServeRoot::make_dirs_beneath(std::span<const std::string> names) const {
  auto at = open_beneath({}, O_PATH | O_DIRECTORY);
  if (!at) return at;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An existing name may be a link; the open below decides whether it may be followed.
    if (::mkdirat(at->get(), names[i].c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(base::last_os_error("mkdir"));
    }
    // Resolved from the root each time: a, then a/b, then a/b/c. In kernel mode a link at b may
    // thus lead to another folder of the root, which a resolution beneath a alone would refuse. A
    // plain file under that name fails here with ENOTDIR.
    at = open_beneath(names.first(i + 1), O_PATH | O_DIRECTORY);
    if (!at) return at;
  }
  return at;
}

std::string open_failure_reason(const base::IoError& error) {
  // The system's own words for EXDEV speak of a cross-device link, which would mislead the peer.
  if (error.os_code == EXDEV) return "path leaves the serve root";
  if (error.os_code != 0) return std::strerror(error.os_code);
  return error.text;
}

}  // namespace yav::xfer
