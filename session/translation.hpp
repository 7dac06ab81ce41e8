#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/io_error.hpp"
#include "base/poisonable.hpp"
#include "base/unique_fd.hpp"
#include "term/process.hpp"

// The translation binary: an external program, one child per session that names one, that turns
// injected text into key commands. The broker writes newline-delimited JSON records to its stdin
// and reads newline-delimited JSON key commands from its stdout.
namespace yav::session {

// Records written to the binary, one JSON object per line, tagged by "type".
struct ToBinaryInit {
  std::string endpoint_id;  // the session's endpoint
  std::string node;         // this machine's computer name, "" when there is none
};
struct ToBinaryEvent {
  std::string envelope;  // the injected text
};
struct ToBinaryInput {};
using ToBinary = std::variant<ToBinaryInit, ToBinaryEvent, ToBinaryInput>;

// The record as one line of JSON without its line end ({"type":"init","endpoint_id":..,"node":..}).
// Text that is not valid UTF-8 is written with U+FFFD in its place.
[[nodiscard]] std::string encode_to_binary(const ToBinary& record);

// Key commands read from the binary.
struct KeyCmdKey {
  std::string key;  // a key name for `key_name_bytes`
  bool operator==(const KeyCmdKey&) const = default;
};
struct KeyCmdText {
  std::string text;  // typed as its UTF-8 bytes
  bool operator==(const KeyCmdText&) const = default;
};
struct KeyCmdDelay {
  std::uint64_t delay_ms = 0;
  bool operator==(const KeyCmdDelay&) const = default;
};
struct KeyCmdCommit {
  bool commit = false;  // ends the injection whatever its value
  bool operator==(const KeyCmdCommit&) const = default;
};
using KeyCmd = std::variant<KeyCmdKey, KeyCmdText, KeyCmdDelay, KeyCmdCommit>;

// Decodes one line. The form is untagged: Key, Text, Delay and Commit are tried in this order and
// the first whose field ("key" a string, "text" a string, "delay_ms" an unsigned 64-bit integer,
// "commit" a boolean) is present with its type wins; other fields are ignored, and a field given
// twice fails its variant only. Errors: the JSON reader's message for a line that is not JSON,
// "data did not match any variant of untagged enum KeyCmd" for one that matches no variant.
[[nodiscard]] std::expected<KeyCmd, std::string> decode_key_cmd(std::string_view line);

// The bytes a key name types, or none for a name it does not know: named keys ("enter", "up",
// "pgdn", ...) and control combinations ("ctrl+c", "c-x") matched without regard to ASCII case,
// else a name of exactly one character as that character. The name is trimmed first.
[[nodiscard]] std::optional<std::string> key_name_bytes(std::string_view name);

// The byte of a control combination by the rest of its name (lower case): "a".."z", "space", "@",
// "[", "\", "]", "^", "_", "?"; none for anything else.
[[nodiscard]] std::optional<std::uint8_t> ctrl_key_byte(std::string_view rest);

// One running translation binary, shared by the session's injector, its inject worker and the
// connection threads. Dropping it kills and reaps a child that was not terminated.
class TranslationBinary {
 public:
  TranslationBinary(std::unique_ptr<term::ChildProcess> child, base::UniqueFd stdin_fd);
  TranslationBinary(const TranslationBinary&) = delete;
  TranslationBinary& operator=(const TranslationBinary&) = delete;

  [[nodiscard]] std::uint32_t pid() const { return pid_; }

 private:
  friend base::IoResult<void> send_to_binary(TranslationBinary&, const ToBinary&);
  friend void close_binary_stdin(TranslationBinary&);
  friend void terminate_binary(TranslationBinary&);

  const std::uint32_t pid_;
  base::Poisonable<std::unique_ptr<term::ChildProcess>> child_;  // empty once terminated
  base::Poisonable<base::UniqueFd> stdin_;                       // invalid once closed
};

// Starts the program at `path` (a bare name is looked up in PATH) with no arguments, the daemon's
// environment, working directory and stderr, and pipes for stdin and stdout; starts the reader of
// its stdout on a thread of its own, which sends each key command on `commands`. The reader ends
// at the end of the output, at a read error (a line that is not UTF-8 included) or when the
// receiver of `commands` is gone; a line that does not decode is reported on stderr as
// "TRANSLATION_BIN_BAD_LINE: <error>: <line>" and skipped.
[[nodiscard]] base::IoResult<std::shared_ptr<TranslationBinary>> spawn_translation_binary(
    const std::string& path, base::Sender<KeyCmd> commands);

// Writes `record` as one line; lines from different threads never interleave. After
// `close_binary_stdin` this succeeds without writing. Blocks while the pipe is full.
[[nodiscard]] base::IoResult<void> send_to_binary(TranslationBinary& binary,
                                                  const ToBinary& record);

// Closes the binary's stdin.
void close_binary_stdin(TranslationBinary& binary);

// Closes stdin, then gives the child 500 ms to exit (looking every 20 ms) before it kills it;
// the child is reaped either way. Blocks for up to about 500 ms; a second call does nothing.
void terminate_binary(TranslationBinary& binary);

// How long `terminate_binary` waits for the child, and how often it looks.
inline constexpr std::chrono::milliseconds kTerminateGrace{500};
inline constexpr std::chrono::milliseconds kTerminatePoll{20};

}  // namespace yav::session
