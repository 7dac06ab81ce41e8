#pragma once

// The broker's session commands: one function per command kind, called on the requesting
// connection's thread, and the detaching of a connection from its sessions when it ends. Each
// decodes its payload first and reports a bad one as "bad <kind> payload: <decoder's message>".

#include <cstdint>
#include <memory>
#include <span>

#include "base/json.hpp"
#include "daemon/command.hpp"
#include "daemon/conn_writer.hpp"

namespace yav::daemon {

class Broker;
class SessionTable;

// The broker's empty session table.
[[nodiscard]] std::shared_ptr<SessionTable> make_session_table();

// "spawn": the new session's id, appended to the connection's attached sessions.
[[nodiscard]] CommandResult<std::uint64_t> op_spawn(Broker& broker, const base::Json& payload,
                                                    const std::shared_ptr<ConnWriter>& conn);
// "subscribe": the session's id, appended to the connection's attached sessions.
[[nodiscard]] CommandResult<std::uint64_t> op_subscribe(Broker& broker, const base::Json& payload,
                                                        const std::shared_ptr<ConnWriter>& conn);
[[nodiscard]] CommandResult<> op_unsubscribe(Broker& broker, const base::Json& payload,
                                             const std::shared_ptr<ConnWriter>& conn);
[[nodiscard]] CommandResult<> op_input(Broker& broker, const base::Json& payload,
                                       const std::shared_ptr<ConnWriter>& conn);
[[nodiscard]] CommandResult<> op_resize(Broker& broker, const base::Json& payload,
                                        const std::shared_ptr<ConnWriter>& conn);
[[nodiscard]] CommandResult<> op_kill(Broker& broker, const base::Json& payload);
// "sessions": answers "sessions-reply"; never fails.
void op_sessions(Broker& broker, ConnWriter& conn);
[[nodiscard]] CommandResult<> op_endpoint_input(Broker& broker, const base::Json& payload,
                                                const std::shared_ptr<ConnWriter>& conn);

// At the end of a connection: detaches `conn` as controller and viewer from every session of
// `attached` (the ids of its successful spawns and subscribes, repeats kept) still in the table.
void detach_from_sessions(Broker& broker, std::span<const std::uint64_t> attached,
                          const std::shared_ptr<ConnWriter>& conn);

}  // namespace yav::daemon
