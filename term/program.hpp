#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yav::term {

// Program resolution: turns the program text of a spawn request, typed the way a user types it at
// a shell prompt, into the path to execute. These are pure functions over an injected search path
// and file test, except `resolve_program`, which reads PATH and the file system.
//
// A name with a '/' is a path and is never searched for; a bare name is looked up in the
// directories of PATH, in order, and the first executable regular file wins. Scripts need no
// classifying: the kernel runs them by their "#!" line.

// Whether a path names something that may be executed: a regular file with an execute bit.
using FileTest = std::function<bool(const std::string& path)>;

// The part after the last '/', or the whole text when it has none.
[[nodiscard]] std::string_view program_file_name(std::string_view program);

// The part before the last '/'; none when the text has no '/' (empty when the text starts with
// its only '/').
[[nodiscard]] std::optional<std::string_view> program_parent(std::string_view program);

// PATH split on ':', empty entries skipped (an empty entry would mean the current directory, which
// the daemon never searches implicitly). An absent PATH gives none.
[[nodiscard]] std::vector<std::string> split_search_path(std::optional<std::string_view> path);

// The search directories of the daemon's PATH, read afresh at each call.
[[nodiscard]] std::vector<std::string> path_dirs();

// `dir` joined with `name`.
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

// The path to execute for `program`, or none when nothing is found:
// - with a directory part, the program itself when it passes `is_program`;
// - otherwise the first of `dirs` joined with the name that passes `is_program`.
[[nodiscard]] std::optional<std::string> search_program(std::string_view program,
                                                        const std::vector<std::string>& dirs,
                                                        const FileTest& is_program);

// The real file test: stat() follows links; a regular file with any execute bit passes.
[[nodiscard]] bool is_executable_file(const std::string& path);

// What to execute for `program`: the path that `search_program` finds over `path_dirs` and the
// real file system; for a path that is not found, the path itself, so that starting it reports the
// system's own reason. Relative paths are looked up against the daemon's working directory and made
// absolute, since the child changes to its own directory before it executes. None for a bare name
// that no PATH directory holds: a bare name is never executed relative to a working directory.
// Reads PATH at every call; nothing is cached.
[[nodiscard]] std::optional<std::string> resolve_program(std::string_view program);

}  // namespace yav::term
