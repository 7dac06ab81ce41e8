/*
 * Runs an external program as a child with pipes on its stdin and stdout, writes JSON lines to it
 * and turns the lines it prints into key commands on a channel. Spawning starts a detached thread
 * that owns the read end and the sender, while TranslationBinary keeps the write end and the
 * child, each behind its own lock. Termination closes stdin first, so that a child reading to the
 * end of its input can leave by itself. The key-name functions share no changing state and give
 * the terminal bytes for the names in those commands.
 */
#include "session/translation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <thread>

#include "base/json.hpp"
#include "base/json_error.hpp"
#include "base/json_text.hpp"
#include "base/signals.hpp"
#include "base/thread.hpp"
#include "store/text.hpp"
#include "term/program.hpp"

namespace yav::session {

namespace {

using base::Json;

// --- text helpers ---

// The length of the character that starts `text` (valid UTF-8, not empty).
std::size_t first_char_len(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // The high bits of the lead byte give the length: 0xC3 & 0xE0 is 0xC0, so two bytes; 0xE2 & 0xF0
  // is 0xE0, so three. The rest counts as four, which holds only for text already known to be
  // valid.
  return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
}

// Touches only A to Z, so the bytes of longer characters stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --- key commands ---

// The field `name` of `object` when the text gave it exactly once.
const Json* single_field(const base::ParsedText& parsed, const char* name) {
  // The value must be an object, which decode_key_cmd checks first. The pointer returned leads
  // into `parsed` and must not outlive it.
  const auto& object = parsed.value();
  auto it = object.find(name);
  if (it == object.end() || parsed.duplicates().contains(object, name)) return nullptr;
  return &*it;
}

// --- the child ---

// A pipe whose ends are above the standard descriptors, so that duplicating them onto 0 and 1 in
// the child can never clobber one with the other.
base::IoResult<std::pair<base::UniqueFd, base::UniqueFd>> make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a child started meanwhile on another thread
  // cannot inherit an end. A stray copy of a write end would keep the reading side from seeing the
  // end of the data.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::last_os_error("pipe"));
  base::UniqueFd ends[2] = {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    // Needed when this process runs with a standard descriptor closed, as pipe2 may then return 0,
    // 1 or 2. The duplicate gets the lowest free number from 3 up.
    base::UniqueFd moved(::fcntl(end.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return std::unexpected(base::last_os_error("pipe"));
    end = std::move(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

// A write may take only part of the bytes: if 4 of 10 are taken, the next round offers the other
// 6. After an error, part of the line may already be in the pipe.
base::IoResult<void> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error("write to the translation binary"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Handles one line of the binary's output; false when the reader must end.
bool handle_line(std::string_view raw, base::Sender<KeyCmd>& commands) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // Bytes that are not UTF-8 end the reader for good, while valid text that is no command is only
  // reported below.
  if (!store::is_valid_utf8(raw)) return false;
  const std::string_view line = store::trim_white_space(raw);
  if (line.empty()) return true;
  auto command = decode_key_cmd(line);
  if (!command) {
    // The view is not NUL-terminated, so its length is passed along.
    std::fprintf(stderr, "TRANSLATION_BIN_BAD_LINE: %s: %.*s\n", command.error().c_str(),
                 static_cast<int>(line.size()), line.data());
    return true;
  }
  return commands.send(std::move(*command)) != base::SendStatus::closed;
}

// Gathers bytes in `pending`, since a read can stop in mid-line or bring several lines. A read of
// {"key":"a"}, a line end and {"te handles the first line and keeps {"te for the next read.
void translation_stdout_reader(const base::UniqueFd& out, base::Sender<KeyCmd>& commands) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the output, reached when no process holds the write end any more.
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      if (!handle_line(std::string_view(pending).substr(start, end - start), commands)) return;
      start = end + 1;
    }
    // Drops all handled lines at once. Without a line end `start` is still 0, so the partial line
    // is kept whole.
    pending.erase(0, start);
  }
  // A last line without its line end still counts.
  if (!pending.empty()) (void)handle_line(pending, commands);
}

}  // namespace

std::string encode_to_binary(const ToBinary& record) {
  Json json = Json::object();
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ToBinaryInit>) {
          json["type"] = "init";
          json["endpoint_id"] = r.endpoint_id;
          json["node"] = r.node;
        } else if constexpr (std::is_same_v<R, ToBinaryEvent>) {
          json["type"] = "event";
          json["envelope"] = r.envelope;
        } else {
          json["type"] = "input";
        }
      },
      record);
  // JSON escapes line breaks inside strings, so text with several lines still makes a single line
  // for the binary.
  return base::dump_compact(json);
}

std::expected<KeyCmd, std::string> decode_key_cmd(std::string_view line) {
  auto parsed = base::parse_json_text(line);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (parsed->value().is_object()) {
    // Presence, uniqueness and type are tested together, so failing any of them moves on to the
    // next variant: {"key":5,"text":"b"} passes over Key and gives Text "b".
    if (auto* key = single_field(*parsed, "key"); key && key->is_string()) {
      return KeyCmdKey{key->get<std::string>()};
    }
    if (auto* text = single_field(*parsed, "text"); text && text->is_string()) {
      return KeyCmdText{text->get<std::string>()};
    }
    // Negative and fractional numbers are not held as unsigned, so the get below never converts a
    // value with loss.
    if (auto* delay = single_field(*parsed, "delay_ms"); delay && delay->is_number_unsigned()) {
      return KeyCmdDelay{delay->get<std::uint64_t>()};
    }
    if (auto* commit = single_field(*parsed, "commit"); commit && commit->is_boolean()) {
      return KeyCmdCommit{commit->get<bool>()};
    }
  }
  // Also reached by JSON that is no object, such as 42 or null.
  return std::unexpected(base::untagged_mismatch("KeyCmd").error().message);
}

std::optional<std::uint8_t> ctrl_key_byte(std::string_view rest) {
  // The one accepted name longer than a character, so it is tested before the length.
  if (rest == "space") return 0x00;
  if (rest.size() != 1) return std::nullopt;
  const char c = rest[0];
  // Keeps the low five bits: 'c' is 0x63, and 0x63 & 0x1F is 0x03.
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c & 0x1F);
  switch (c) {
    case '@':
      return 0x00;
    case '[':
      return 0x1B;
    case '\\':
      return 0x1C;
    case ']':
      return 0x1D;
    case '^':
      return 0x1E;
    case '_':
      return 0x1F;
    // An exception to the five-bit rule, which would turn '?' (0x3F) into 0x1F; by terminal
    // convention it is DEL.
    case '?':
      return 0x7F;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> key_name_bytes(std::string_view name) {
  // A constant table, never destroyed: detached inject workers may still read it at exit.
  static constexpr std::pair<std::string_view, std::string_view> kNamedKeys[] = {
      {"enter", "\r"},       {"return", "\r"},      {"cr", "\r"},        {"newline", "\n"},
      {"lf", "\n"},          {"tab", "\t"},         {"esc", "\x1b"},     {"escape", "\x1b"},
      {"backspace", "\x7f"}, {"bs", "\x7f"},        {"space", " "},      {"up", "\x1b[A"},
      {"down", "\x1b[B"},    {"right", "\x1b[C"},   {"left", "\x1b[D"},  {"home", "\x1b[H"},
      {"end", "\x1b[F"},     {"pageup", "\x1b[5~"}, {"pgup", "\x1b[5~"}, {"pagedown", "\x1b[6~"},
      {"pgdn", "\x1b[6~"},   {"delete", "\x1b[3~"}, {"del", "\x1b[3~"},  {"insert", "\x1b[2~"},
      {"ins", "\x1b[2~"},
  };
  if (!store::is_valid_utf8(name)) return std::nullopt;
  const std::string_view trimmed = store::trim_white_space(name);
  // The lower-case copy serves the lookups only; `trimmed` keeps the case for the single-character
  // result.
  const std::string lower = ascii_lower(trimmed);
  for (const auto& [key, bytes] : kNamedKeys) {
    if (key == lower) return std::string(bytes);
  }

  // A view into `lower`, which must stay alive and unchanged. "Ctrl+C" leaves "c" here, and
  // "C-Space" leaves "space".
  std::optional<std::string_view> rest;
  if (lower.starts_with("ctrl+")) {
    rest = std::string_view(lower).substr(5);
  } else if (lower.starts_with("c-")) {
    rest = std::string_view(lower).substr(2);
  }
  if (rest) {
    auto byte = ctrl_key_byte(*rest);
    if (!byte) return std::nullopt;
    return std::string(1, static_cast<char>(*byte));
  }

  // One character means that the first fills the whole name: "é" is 2 of 2 bytes, "ab" only 1 of
  // 2. The test for empty comes first because first_char_len reads text[0].
  if (!trimmed.empty() && first_char_len(trimmed) == trimmed.size()) {
    return std::string(trimmed);
  }
  return std::nullopt;
}

// Members are initialised in the order of their declaration, so `pid_` is read from `child` before
// the pointer is moved into `child_`.
TranslationBinary::TranslationBinary(std::unique_ptr<term::ChildProcess> child,
                                     base::UniqueFd stdin_fd)
    : pid_(static_cast<std::uint32_t>(child->pid())),
      child_("the translation binary's child lock is poisoned", std::move(child)),
      stdin_("the translation binary's stdin lock is poisoned", std::move(stdin_fd)) {}

base::IoResult<std::shared_ptr<TranslationBinary>> spawn_translation_binary(
    const std::string& path, base::Sender<KeyCmd> commands) {
  base::ignore_sigpipe();  // a binary that has gone must fail our write, not end the daemon
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());

  term::ProcessLaunch launch;
  auto program = term::resolve_program(path);
  // The lookup yields no error of its own, so ENOENT is supplied here and callers see not_found.
  if (!program) return std::unexpected(base::io_error_from_errno(ENOENT, path));
  launch.path = *program;
  launch.argv = {path};
  launch.envp = term::environment_with({});
  launch.stdin_fd = in->first.get();
  launch.stdout_fd = out->second.get();
  auto child = term::spawn_process(launch);
  if (!child) return std::unexpected(child.error());
  // The child has its own copies now. While this process held the write end of stdout, the reader
  // would never see the end of the output; while it held the read end of stdin, writing to a dead
  // child would not fail.
  in->first.reset();
  out->second.reset();

  auto binary = std::make_shared<TranslationBinary>(std::move(*child), std::move(in->second));
  // The thread takes the read end and the sender but no reference to `binary`, so it does not keep
  // the child alive. When it ends, its sender goes and the receiver sees the disconnect.
  base::spawn_detached("yav-xlate-out",
                       [out = std::move(out->first), commands = std::move(commands)]() mutable {
                         translation_stdout_reader(out, commands);
                       });
  return binary;
}

base::IoResult<void> send_to_binary(TranslationBinary& binary, const ToBinary& record) {
  const std::string line = encode_to_binary(record) + "\n";
  // Held until the whole line is written, so a concurrent close takes effect between lines and
  // never within one.
  auto stdin_fd = binary.stdin_.lock();
  if (!stdin_fd->valid()) return {};
  return write_fully(stdin_fd->get(), line);
}

void close_binary_stdin(TranslationBinary& binary) { binary.stdin_.lock()->reset(); }

void terminate_binary(TranslationBinary& binary) {
  close_binary_stdin(binary);
  // Held for the whole wait, so a second caller blocks here and then finds the child already gone.
  auto child = binary.child_.lock();
  if (!*child) return;
  const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
  for (;;) {
    auto status = (*child)->try_wait();
    // If the child's state cannot be read, waiting is pointless and the kill follows at once.
    if (!status) break;
    if (*status) {
      child->reset();
      return;
    }
    // Tested after the look at the child, so an exit during the last pause is still noticed and no
    // kill is sent.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kTerminatePoll);
  }
  (*child)->kill();
  (void)(*child)->wait();
  // The empty pointer marks the child as terminated for later calls.
  child->reset();
}

}  // namespace yav::session
