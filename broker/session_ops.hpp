#pragma once

// The broker's session commands ("spawn", "kill", "resize", "sessions"), the exit watcher that
// announces a program's end and removes its session, and the detaching of a connection from its
// sessions when it ends. The commands run on the requesting connection's thread; each decodes
// its payload first and reports a bad one as "bad <kind> payload: <decoder's message>".

#include <cstdint>
#include <memory>
#include <span>

#include "base/json.hpp"
#include "broker/command.hpp"
#include "session/output_log.hpp"
#include "session/session_table.hpp"
#include "term/pty.hpp"
#include "wire/conn_writer.hpp"
#include "wire/msg.hpp"

namespace yav::broker {

class Broker;

// The broker's empty session table.
[[nodiscard]] std::shared_ptr<session::SessionTable> make_session_table();

// "spawn": starts the program under a new terminal and registers the session, with the
// requesting connection as its controller from seq 0; answers "spawned" and gives the new id,
// which the connection appends to its attached sessions. "spawn failed: ..." when the program
// cannot be started (no id is used up then); "drain failed: ..." when its output cannot be read
// (the id is used up and the program is killed and reaped).
[[nodiscard]] CommandResult<std::uint64_t> op_spawn(Broker& broker, const base::Json& payload,
                                                    const std::shared_ptr<wire::ConnWriter>& conn);

// The part of "spawn" after the program has started: takes the session id, starts the session's
// threads, enters the session into the table, answers "spawned" and gives the id.
[[nodiscard]] CommandResult<std::uint64_t> start_session(
    Broker& broker, std::shared_ptr<term::PtySession> pty, const wire::SpawnReq& request,
    const std::shared_ptr<wire::ConnWriter>& conn);

// "kill": ends the session's program; no answer. The session goes once its exit watcher has seen
// the end.
[[nodiscard]] CommandResult<> op_kill(Broker& broker, const base::Json& payload);

// "resize": only the session's controller may resize; viewers are sent "size". No answer.
[[nodiscard]] CommandResult<> op_resize(Broker& broker, const base::Json& payload,
                                        const std::shared_ptr<wire::ConnWriter>& conn);

// "sessions": answers "sessions-reply" with a row per session; never fails.
void op_sessions(Broker& broker, wire::ConnWriter& conn);

// A session's exit watcher (a thread body): waits for the program to end, sends "exit" to the
// session's subscribers (the controller first, then the viewers) and removes the session.
void exit_watcher(std::shared_ptr<term::PtySession> pty, session::SharedLog log,
                  std::shared_ptr<session::SessionTable> table, std::uint64_t session_id);

// At the end of a connection: detaches `conn` as controller and viewer from every session of
// `attached` (the ids of its successful spawns and subscribes, repeats kept) still in the table.
void detach_from_sessions(Broker& broker, std::span<const std::uint64_t> attached,
                          const std::shared_ptr<wire::ConnWriter>& conn);

}  // namespace yav::broker
