#pragma once

// The commands that act on a running session: "subscribe" and "unsubscribe" attach the
// requesting connection to a session's output or detach it, "input" types bytes into a session
// named by its id, and "endpoint-input" injects text into the session that carries an endpoint
// name. Each runs on the requesting connection's thread and holds the session table's lock only
// for its look-up.

#include <cstdint>
#include <memory>

#include "base/json.hpp"
#include "broker/command.hpp"
#include "wire/conn_writer.hpp"

namespace yav::broker {

class Broker;

// "subscribe": attaches `conn` by the attach rules and answers "subscribed" with the outcome;
// gives the session id, which the connection appends to its attached sessions.
[[nodiscard]] CommandResult<std::uint64_t> op_subscribe(
    Broker& broker, const base::Json& payload, const std::shared_ptr<wire::ConnWriter>& conn);

// "unsubscribe": detaches `conn` as controller and viewer; an unknown session is no error. No
// answer.
[[nodiscard]] CommandResult<> op_unsubscribe(Broker& broker, const base::Json& payload,
                                             const std::shared_ptr<wire::ConnWriter>& conn);

// "input": types the bytes into the session (held back while an injection runs). With an
// `op_id` the input is applied once per (session, op_id) for the life of the broker and, with
// `ack`, answered "applied"; input that the full queue refuses is then not applied and fails, so
// that a retry types it.
[[nodiscard]] CommandResult<> op_input(Broker& broker, const base::Json& payload,
                                       const std::shared_ptr<wire::ConnWriter>& conn);

// "endpoint-input": injects the text through the session's translation binary, or types it raw
// when the session has no usable one; answers "endpoint-injected", `delivered` telling whether a
// session with the endpoint was found.
[[nodiscard]] CommandResult<> op_endpoint_input(Broker& broker, const base::Json& payload,
                                                const std::shared_ptr<wire::ConnWriter>& conn);

}  // namespace yav::broker
