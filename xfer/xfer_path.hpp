#pragma once

// Paths a peer asks for: the check that keeps a requested path relative to the serve root, and
// the serve root itself, beneath which every file of a served request is opened or made.
//
// The check works on the text alone, in the syntax the requesting nodes write ("/" and "\" both
// separate components, a drive letter or a leading separator makes a path absolute). What it
// cannot see is the disk: a symbolic link inside the root may point anywhere. So a served request
// never opens the joined path by name; it resolves it beneath an open descriptor of the root, and
// a link that leads out of the root fails the open.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace yav::xfer {

// The names of a requested path in order ("." and empty components left out), or the refusal:
// "refused path {}: must be root-relative" (a drive prefix, a leading separator or ".." anywhere,
// the request as sent in the braces), "refused empty path" (no name at all), or
// "refused path {}: holds a control character" (a NUL or another control character, which no file
// name needs and which would cut the path short or mislead whoever reads it; the request quoted
// and escaped).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> split_requested_path(
    std::string_view request);

// `root` joined with the names of `request`, or the refusal text of split_requested_path. Looks
// nothing up on disk.
[[nodiscard]] std::expected<std::filesystem::path, std::string> validate_relative_path(
    const std::filesystem::path& root, std::string_view request);

// How names are resolved beneath the root.
enum class BeneathResolution {
  kernel,  // openat2 with RESOLVE_BENEATH: links are followed while they stay inside the root
  walk,    // one name at a time with O_NOFOLLOW: no link is followed (kernels without openat2)
};

// An open serve root. Files beneath it are reached only through its descriptor, so neither a
// link inside it nor a rename of its parents can lead a request elsewhere.
class ServeRoot {
 public:
  // Opens the folder `root`; kernel resolution when the system offers it, else the walk.
  [[nodiscard]] static base::IoResult<ServeRoot> open(const std::filesystem::path& root);
  [[nodiscard]] static base::IoResult<ServeRoot> open(const std::filesystem::path& root,
                                                      BeneathResolution resolution);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] BeneathResolution resolution() const { return resolution_; }

  // Opens `names` (as split_requested_path gives them) beneath the root with open(2) `flags`. A
  // path that a link leads out of the root fails with EXDEV; in walk resolution any link fails
  // with ELOOP.
  [[nodiscard]] base::IoResult<base::UniqueFd> open_beneath(std::span<const std::string> names,
                                                            int flags) const;

  // Makes the folders `names` beneath the root as far as they are missing (0777 less the umask)
  // and opens the last one (the root itself for none) as an O_PATH descriptor.
  [[nodiscard]] base::IoResult<base::UniqueFd> make_dirs_beneath(
      std::span<const std::string> names) const;

 private:
  ServeRoot(base::UniqueFd fd, std::filesystem::path path, BeneathResolution resolution)
      : fd_(std::move(fd)), path_(std::move(path)), resolution_(resolution) {}

  base::UniqueFd fd_;
  std::filesystem::path path_;
  BeneathResolution resolution_;
};

// What an open failure says to a peer: the system's words for its error, never a local path; a
// path that leaves the root reads "path leaves the serve root".
[[nodiscard]] std::string open_failure_reason(const base::IoError& error);

}  // namespace yav::xfer
