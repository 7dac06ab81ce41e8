#include "broker/effect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/trace.hpp"
#include "base/utf8.hpp"
#include "store/text.hpp"
#include "store/text_file.hpp"

namespace yav::broker {

using base::IoErrorKind;
using base::IoResult;

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct Replayed {
  std::set<EffectKey> done;
  std::size_t whole_lines = 0;  // bytes up to and including the last line feed
  bool cut_off = false;         // bytes follow the last line feed
};

// Only lines ended by a line feed count: a crash may cut the last record short, and a cut
// "DONE 0 12" must not mark key 1 done. A line that is not UTF-8 (a damaged disk block, say) is
// passed by with one diagnostic: losing the rest of the journal, or the daemon's start, to one
// bad line would be worse.
Replayed replay_text(const std::filesystem::path& path, std::string_view text) {
  Replayed out;
  std::size_t begin = 0;
  std::size_t number = 1;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string_view::npos;
       begin = end + 1, ++number) {
    const std::string_view line = text.substr(begin, end - begin);
    if (!base::is_valid_utf8(line)) {
      base::diag_line("effect journal " + path.string() + ": line " + std::to_string(number) +
                      " is not UTF-8; skipped");
      continue;
    }
    const auto tokens = store::split_white_space(line);
    if (tokens.empty() || tokens[0] != "DONE") continue;
    auto key = parse_effect_key(tokens.size() > 1 ? std::optional(tokens[1]) : std::nullopt,
                                tokens.size() > 2 ? std::optional(tokens[2]) : std::nullopt);
    if (key) out.done.insert(*key);
  }
  out.whole_lines = begin;
  out.cut_off = begin < text.size();
  return out;
}

IoResult<Replayed> replay_file(const std::filesystem::path& path) {
  auto text = store::read_file_bytes(path);
  if (!text) {
    if (text.error().kind == IoErrorKind::not_found) return Replayed{};
    return std::unexpected(std::move(text.error()));
  }
  return replay_text(path, *text);
}

}  // namespace

std::string_view effect_kind_name(EffectKind kind) {
  switch (kind) {
    case EffectKind::pty:
      return "pty";
    case EffectKind::spool:
      return "spool";
    case EffectKind::registry:
      return "registry";
    case EffectKind::net_dial:
      return "net-dial";
    case EffectKind::net_send:
      return "net-send";
  }
  return "unknown";
}

std::optional<EffectKey> parse_effect_key(std::optional<std::string_view> scope,
                                          std::optional<std::string_view> op_id) {
  if (!scope || !op_id) return std::nullopt;
  auto s = parse_u64(*scope);
  auto o = parse_u64(*op_id);
  if (!s || !o) return std::nullopt;
  return EffectKey{*s, *o};
}

IoResult<std::set<EffectKey>> replay_effect_journal(const std::filesystem::path& path) {
  auto replayed = replay_file(path);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  return std::move(replayed->done);
}

EffectJournal::EffectJournal(std::set<EffectKey> done, base::UniqueFd file, std::uint64_t size)
    : state_("effect journal lock poisoned",
             State{.done = std::move(done), .file = std::move(file), .size = size}) {}

IoResult<std::shared_ptr<EffectJournal>> open_effect_journal(const std::filesystem::path& path) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      return std::unexpected(base::io_error_from_errno(error.value(), "create " + parent.string()));
    }
  }
  auto replayed = replay_file(path);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file) return std::unexpected(base::last_os_error("open " + path.string()));
  // A record cut off by a crash is dropped, so that the next one starts a line of its own and the
  // fragment can never be read as a whole record later.
  if (replayed->cut_off &&
      ::ftruncate(file.get(), static_cast<off_t>(replayed->whole_lines)) != 0) {
    return std::unexpected(base::last_os_error("truncate " + path.string()));
  }
  return std::shared_ptr<EffectJournal>(
      new EffectJournal(std::move(replayed->done), std::move(file), replayed->whole_lines));
}

bool EffectJournal::is_done(EffectKey key) { return state_.lock()->done.contains(key); }

std::size_t EffectJournal::waiting_runs() { return state_.lock()->waiting; }

IoResult<std::optional<EffectJournal::Claim>> EffectJournal::claim_key(EffectKey key,
                                                                       EffectKind kind) {
  auto state = state_.lock();
  if (state->running.contains(key)) {
    ++state->waiting;
    released_.wait(state.native(), [&] { return !state->running.contains(key); });
    --state->waiting;
  }
  if (state->done.contains(key)) return std::optional<Claim>();
  if (is_journaled(kind)) {
    const std::string line = "PENDING " + std::to_string(key.scope) + " " +
                             std::to_string(key.op_id) + " " + std::string(effect_kind_name(kind));
    // Replay reads only DONE lines, so nothing rests on this one reaching the disk: it is
    // written for the reader of the file, and the DONE line's sync carries it along.
    if (auto written = write_journal_line(*state, line, false); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  state->running.insert(key);
  return std::optional<Claim>(std::in_place, *this, key, kind);
}

IoResult<void> EffectJournal::write_journal_line(State& state, std::string_view line,
                                                 bool durable) {
  if (state.damaged) {
    return base::io_fail(IoErrorKind::other,
                         "effect journal damaged: an earlier write stopped inside a line");
  }
  // The record and its line feed in one write: a crash between two writes could glue records.
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(state.file.get(), text.data() + written, text.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    const auto error = base::last_os_error("effect journal write");
    // Take back a partial record; if that fails too, refuse every later write rather than
    // append to a fragment.
    if (written > 0 && ::ftruncate(state.file.get(), static_cast<off_t>(state.size)) != 0) {
      state.damaged = true;
    }
    return std::unexpected(error);
  }
  state.size += text.size();
  if (durable && ::fdatasync(state.file.get()) != 0) {
    return std::unexpected(base::last_os_error("effect journal sync"));
  }
  return {};
}

IoResult<void> EffectJournal::Claim::settle(IoResult<void> outcome) {
  EffectJournal& journal = *std::exchange(journal_, nullptr);
  IoResult<void> result;
  {
    auto state = journal.state_.lock();
    state->running.erase(key_);
    if (!outcome) {
      result = std::unexpected(std::move(outcome.error()));
    } else if (is_journaled(kind_)) {
      result = journal.write_journal_line(
          *state, "DONE " + std::to_string(key_.scope) + " " + std::to_string(key_.op_id), true);
    }
    if (result) state->done.insert(key_);
  }
  journal.released_.notify_all();
  return result;
}

EffectJournal::Claim::~Claim() {
  if (journal_ == nullptr) return;
  // The effect stopped its thread: the key stays not done, and a waiting run may try it.
  journal_->state_.lock_ignoring_poison()->running.erase(key_);
  journal_->released_.notify_all();
}

}  // namespace yav::broker
