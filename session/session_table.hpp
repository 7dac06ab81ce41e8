#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/poisonable.hpp"
#include "session/inject.hpp"
#include "session/input_writer.hpp"
#include "session/output_log.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"

// The broker's sessions: one program under a pseudo-terminal each, by session id.
namespace yav::session {

// A session's parts. Each shared part is also held by the session threads that use it, so
// removing the entry ends the session's threads as each of them finishes (the program itself is
// ended only by "kill" or by its own exit).
struct SessionEntry {
  std::shared_ptr<term::PtySession> pty;
  std::shared_ptr<InputWriter> input;
  term::ReaderHandle reader;
  SharedLog log;
  std::string endpoint;
  std::shared_ptr<Injector> injector;  // none when spawned without a binary or it did not start
};

// Session id -> entry, ascending, so listings and endpoint look-ups visit sessions oldest first.
using SessionMap = std::map<std::uint64_t, SessionEntry>;

// Shared by the broker and every exit watcher. Its lock is held only for look-ups, inserts and
// removals (and, by "kill", while the program is killed); a session's log lock may be taken under
// it, never the other way round.
class SessionTable {
 public:
  using Guard = base::Poisonable<SessionMap>::Guard;

  SessionTable() : map_("session table lock poisoned") {}

  // Blocks until the lock is free; a poisoned lock is an invariant violation.
  [[nodiscard]] Guard lock() { return map_.lock(); }

 private:
  base::Poisonable<SessionMap> map_;
};

}  // namespace yav::session
