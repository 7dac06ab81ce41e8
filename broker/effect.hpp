#pragma once

// The effect journal: runs a client's retried side effect once per key. A command that changes
// something outside the broker carries a client-chosen `op_id`; the journal remembers which keys
// have had their effect and answers a repeat as already applied. Keys of journaled kinds survive
// a restart through an append-only file of lines "PENDING <scope> <op_id> <kind>" (written before
// the effect runs) and "DONE <scope> <op_id>" (written after it succeeded); keys of kind "pty"
// live in memory for one broker only.

#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/io_error.hpp"
#include "base/poisonable.hpp"
#include "base/unique_fd.hpp"

namespace yav::broker {

// Session input uses the session id as scope; the network commands use scope 0.
struct EffectKey {
  std::uint64_t scope = 0;
  std::uint64_t op_id = 0;

  auto operator<=>(const EffectKey&) const = default;
};

enum class EffectKind : std::uint8_t {
  pty = 0,
  spool = 1,
  registry = 2,
  net_dial = 3,
  net_send = 4
};

// "pty", "spool", "registry", "net-dial", "net-send".
[[nodiscard]] std::string_view effect_kind_name(EffectKind kind);
// Every kind but "pty" is written to the file.
[[nodiscard]] constexpr bool is_journaled(EffectKind kind) { return kind != EffectKind::pty; }

// The key of two tokens that are both unsigned 64-bit decimal numbers (digits only); none
// otherwise.
[[nodiscard]] std::optional<EffectKey> parse_effect_key(std::optional<std::string_view> scope,
                                                        std::optional<std::string_view> op_id);

// The keys the DONE lines of the file at `path` name; empty for a missing file. Lines are split
// at runs of white space; a line whose first token is "DONE" followed by two numbers marks its
// key done, and every other line is skipped. A last line without its line feed was cut off by a
// crash and is skipped too. A line that is not UTF-8 is skipped with one line on stderr naming its
// number. Fails only with the read's error.
[[nodiscard]] base::IoResult<std::set<EffectKey>> replay_effect_journal(
    const std::filesystem::path& path);

class EffectJournal;

// Creates the path's parent folders, replays the file and opens it for appending (creating it);
// a last record that a crash cut off before its line feed is cut from the file. Fails with the
// first step's I/O error.
[[nodiscard]] base::IoResult<std::shared_ptr<EffectJournal>> open_effect_journal(
    const std::filesystem::path& path);

class EffectJournal {
 public:
  EffectJournal(const EffectJournal&) = delete;
  EffectJournal& operator=(const EffectJournal&) = delete;

  // Runs `effect` (a callable giving IoResult<void>) unless `key` is done. Gives true when the key
  // was done and nothing ran, false when the effect ran now and succeeded, or the error of the
  // effect or of a journal write; after a failure the key stays not done and a retry runs the
  // effect again. For a journaled kind the PENDING line is on stable storage before the effect
  // runs and the key counts as done only once its DONE line is. The journal's lock is not held
  // while the effect runs; a second run of a key whose effect is running waits for that run's
  // outcome instead of running the effect beside it. Blocks; any thread.
  template <class F>
  [[nodiscard]] base::IoResult<bool> run_once(EffectKey key, EffectKind kind, F&& effect) {
    auto claim = claim_key(key, kind);
    if (!claim) return std::unexpected(std::move(claim.error()));
    if (!claim->has_value()) return true;
    base::IoResult<void> outcome = std::forward<F>(effect)();
    if (auto settled = (*claim)->settle(std::move(outcome)); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
    return false;
  }

  // Whether `key` is done, and how many runs wait for another run of their key (for tests and
  // diagnostics).
  [[nodiscard]] bool is_done(EffectKey key);
  [[nodiscard]] std::size_t waiting_runs();

 private:
  struct State {
    std::set<EffectKey> done;
    std::set<EffectKey> running;  // keys whose effect runs now, unlocked
    std::size_t waiting = 0;      // runs waiting for a running key
    base::UniqueFd file;
    std::uint64_t size = 0;  // bytes of whole records in the file
    bool damaged = false;    // a partial record could not be taken back
  };

  // The right to run one key's effect; releases the key for waiting runs when dropped, also when
  // the effect stopped the thread.
  class Claim {
   public:
    Claim(EffectJournal& journal, EffectKey key, EffectKind kind)
        : journal_(&journal), key_(key), kind_(kind) {}
    Claim(Claim&& other) noexcept
        : journal_(std::exchange(other.journal_, nullptr)), key_(other.key_), kind_(other.kind_) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim();

    // Records the effect's outcome: on success the DONE line (journaled kinds) and the done set.
    [[nodiscard]] base::IoResult<void> settle(base::IoResult<void> outcome);

   private:
    EffectJournal* journal_;
    EffectKey key_;
    EffectKind kind_;
  };

  friend base::IoResult<std::shared_ptr<EffectJournal>> open_effect_journal(
      const std::filesystem::path& path);
  EffectJournal(std::set<EffectKey> done, base::UniqueFd file, std::uint64_t size);

  // Waits while the key's effect runs elsewhere; none when the key is done; otherwise writes the
  // PENDING line of a journaled kind and claims the key.
  [[nodiscard]] base::IoResult<std::optional<Claim>> claim_key(EffectKey key, EffectKind kind);
  // Appends `line` and its line feed in one write; with `durable`, waits until the file's data
  // is on stable storage.
  [[nodiscard]] base::IoResult<void> write_journal_line(State& state, std::string_view line,
                                                        bool durable);

  base::Poisonable<State> state_;
  std::condition_variable released_;
};

// `journal.run_once` with the key (scope, op_id).
template <class F>
[[nodiscard]] base::IoResult<bool> run_effect_once(EffectJournal& journal, std::uint64_t scope,
                                                   std::uint64_t op_id, EffectKind kind,
                                                   F&& effect) {
  return journal.run_once(EffectKey{scope, op_id}, kind, std::forward<F>(effect));
}

}  // namespace yav::broker
