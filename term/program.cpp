/*
 * Turns the text of a program request into an absolute path to execute, or into nothing. Control
 * starts in resolve_program, which runs search_program over the PATH directories with the
 * stat-based test and then anchors the result to the working directory. The functions share one
 * rule, that a '/' anywhere makes the text a path, and keep no state between calls.
 */
#include "term/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace yav::term {

std::string_view program_file_name(std::string_view program) {
  const auto slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

std::optional<std::string_view> program_parent(std::string_view program) {
  const auto slash = program.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return program.substr(0, slash);
}

std::vector<std::string> split_search_path(std::optional<std::string_view> path) {
  std::vector<std::string> dirs;
  if (!path) return dirs;
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    // Without a further colon, substr(0, npos) takes the whole rest, so the last entry is stored
    // before the loop ends: "/bin::/opt" gives "/bin" and "/opt".
    const auto entry = rest.substr(0, colon);
    if (!entry.empty()) dirs.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::vector<std::string> path_dirs() {
  const char* path = std::getenv("PATH");
  return split_search_path(path ? std::optional<std::string_view>(path) : std::nullopt);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir gets no slash, so joining "" and "ls" gives "ls", not "/ls" at the root.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> search_program(std::string_view program,
                                          const std::vector<std::string>& dirs,
                                          const FileTest& is_program) {
  if (program.empty()) return std::nullopt;
  // This tests that a parent exists, not that it has text: "/ls" has an empty parent and still
  // counts as a path.
  if (program_parent(program)) {
    std::string path(program);
    if (is_program(path)) return path;
    return std::nullopt;
  }
  for (const auto& dir : dirs) {
    auto candidate = join_path(dir, program);
    if (is_program(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

namespace {

std::string absolute_path(std::string path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    // ERANGE means the buffer is too small and is doubled; after other failures the path stays
    // relative.
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the zero padding, which would otherwise sit between the directory and the name.
  cwd.resize(cwd.find('\0'));
  return join_path(cwd, path);
}

}  // namespace

std::optional<std::string> resolve_program(std::string_view program) {
  if (auto found = search_program(program, path_dirs(), is_executable_file)) {
    return absolute_path(std::move(*found));
  }
  if (program_parent(program)) return absolute_path(std::string(program));
  return std::nullopt;
}

}  // namespace yav::term
