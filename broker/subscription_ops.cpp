/*
 * Connects clients to a running session's output and carries their input to its program. Each
 * command decodes its payload, copies the shared pointers it needs out of the table, and touches
 * the log or the input queue only after the table's lock is gone. op_input goes through
 * apply_input, which chooses between the injector and the queue, and with an operation id it runs
 * that step under the broker's journal. op_endpoint_input has its own route, offering the text to
 * the translation binary first and typing it raw otherwise. The trace branches only report timings
 * and counts and change no outcome.
 */
#include "broker/subscription_ops.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "base/trace.hpp"
#include "base/utf8.hpp"
#include "broker/broker.hpp"
#include "broker/effect.hpp"
#include "session/inject.hpp"
#include "session/session_table.hpp"
#include "wire/kinds.hpp"

namespace yav::broker {

namespace {

using std::chrono::steady_clock;

std::unexpected<std::string> no_such_session(std::uint64_t id) {
  return command_error("no such session " + std::to_string(id));
}

// Whole microseconds, cut and not rounded: 1,999 ns gives "1".
std::string micros_since(steady_clock::time_point start) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start).count());
}

// Relaxed order is enough, since the number is only printed and no other data is read on the
// strength of it.
std::string drain_appends_text() {
  return std::to_string(base::drain_appends.load(std::memory_order_relaxed));
}

// The input path of one session, taken out of the table so that the table's lock is not held
// while it is used.
struct InputPath {
  // Shared ownership keeps the writer usable if the session leaves the table while a command is
  // still typing.
  std::shared_ptr<session::InputWriter> input;
  std::shared_ptr<session::Injector> injector;  // null without one
};

// Operator input: onto the inject floor while an injection runs, else into the input queue.
session::Enqueued apply_input(const InputPath& path, std::span<const std::uint8_t> chunk) {
  // Bytes the injector takes count as queued, so op_input treats them as applied even while they
  // are held back.
  if (dispatch_input(path.injector.get(), chunk)) return session::Enqueued::queued;
  return path.input->enqueue(chunk);
}

}  // namespace

CommandResult<std::uint64_t> op_subscribe(Broker& broker, const base::Json& payload,
                                          const std::shared_ptr<wire::ConnWriter>& conn) {
  auto request = decode_request<wire::SubscribeReq>(payload, wire::kind::subscribe);
  if (!request) return std::unexpected(std::move(request.error()));
  // Read once, so that one request is traced either throughout or not at all.
  const bool trace = base::wedge_trace_enabled();
  const std::string sid = std::to_string(request->session_id);

  session::SharedLog log;
  {
    // Taken before the lock is asked for, so the time printed once it is held is the wait.
    const auto asked = steady_clock::now();
    auto table = broker.sessions()->lock();
    if (trace) {
      base::diag_line("WEDGE_TRACE subscribe sid=" + sid +
                      " sessions_lock_wait_us=" + micros_since(asked));
    }
    auto it = table->find(request->session_id);
    if (it == table->end()) return no_such_session(request->session_id);
    log = it->second.log;
  }

  // Filled under the log's lock but sent after its release, so a slow connection does not keep the
  // log locked.
  wire::SubscribeOutcome outcome;
  const auto asked = steady_clock::now();
  steady_clock::time_point held;
  {
    auto guard = log->lock();
    held = steady_clock::now();
    outcome = guard->attach_subscriber(conn, request->from_seq, request->intent, request->by);
  }
  if (trace) {
    // The two figures split at `held`: asked at 0, held at 40 and printed at 55 microseconds gives
    // a wait of 40 and a resolve time of 15.
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(held - asked);
    base::diag_line(
        "WEDGE_TRACE subscribe sid=" + sid + " log_lock_wait_us=" + std::to_string(waited.count()) +
        " resolve_us=" + micros_since(held) + " drain_appends_so_far=" + drain_appends_text());
  }

  const auto sending = steady_clock::now();
  send_event(*conn, subscribed_envelope(request->session_id, std::move(outcome)));
  if (trace) {
    base::diag_line("WEDGE_TRACE subscribe sid=" + sid + " reply_send_us=" + micros_since(sending));
  }
  return request->session_id;
}

CommandResult<> op_unsubscribe(Broker& broker, const base::Json& payload,
                               const std::shared_ptr<wire::ConnWriter>& conn) {
  auto request = decode_request<wire::UnsubscribeReq>(payload, wire::kind::unsubscribe);
  if (!request) return std::unexpected(std::move(request.error()));
  session::SharedLog log;
  {
    auto table = broker.sessions()->lock();
    auto it = table->find(request->session_id);
    // The exit watcher may have removed the session before this request arrives. There is then
    // nothing to detach from, so a diagnostic line is enough.
    if (it == table->end()) {
      base::diag_line("DBG unsubscribe: no session " + std::to_string(request->session_id));
      return {};
    }
    log = it->second.log;
  }
  log->lock()->remove_subscriber(*conn);
  return {};
}

CommandResult<> op_input(Broker& broker, const base::Json& payload,
                         const std::shared_ptr<wire::ConnWriter>& conn) {
  auto request = decode_request<wire::InputReq>(payload, wire::kind::input);
  if (!request) return std::unexpected(std::move(request.error()));
  // Decoded before the look-up, so bad base64 is reported as such even when the session does not
  // exist either.
  auto bytes = decode_request_b64(request->data_b64, wire::kind::input);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  InputPath path;
  {
    auto table = broker.sessions()->lock();
    auto it = table->find(request->session_id);
    if (it == table->end()) return no_such_session(request->session_id);
    path = InputPath{it->second.input, it->second.injector};
  }
  // The binary hears of every input, a repeat included; whether it heard is not ours to know.
  if (path.injector && path.injector->usable()) {
    (void)send_to_binary(*path.injector->binary, session::ToBinaryInput{});
  }

  // Without an id there is no key to remember the input by, so it goes in as often as it is sent,
  // and `ack` is not looked at.
  if (!request->op_id) {
    // Input refused by a full queue is dropped; the info file's backpressure flag tells it.
    (void)apply_input(path, *bytes);
    return {};
  }
  const std::uint64_t op_id = *request->op_id;
  // The lambda's failure comes back as the error here; otherwise the value tells whether this key
  // had been applied earlier.
  auto applied_before = run_effect_once(
      broker.journal(), request->session_id, op_id, EffectKind::pty, [&]() -> base::IoResult<void> {
        // A full queue and an ended writer get different error kinds and texts. Both must fail,
        // because returning success would mark the key as applied.
        switch (apply_input(path, *bytes)) {
          case session::Enqueued::queued:
            return {};
          case session::Enqueued::dropped_full:
            return base::io_fail(base::IoErrorKind::would_block,
                                 "the session's input queue is full");
          case session::Enqueued::dropped_closed:
            break;
        }
        return base::io_fail(base::IoErrorKind::other, "the session's input writer has ended");
      });
  // Input that was dropped is not applied: the key stays open, so a retry types it.
  if (!applied_before) return command_error("input not applied: " + applied_before.error().text);
  // A repeat is acknowledged too, so a client that lost the first answer still gets one. For op_id
  // 7 the flag passed is true the first time and false on a repeat.
  if (request->ack)
    send_event(*conn, wire::applied_envelope(request->session_id, op_id, !*applied_before));
  return {};
}

CommandResult<> op_endpoint_input(Broker& broker, const base::Json& payload,
                                  const std::shared_ptr<wire::ConnWriter>& conn) {
  auto request = decode_request<wire::EndpointInputReq>(payload, wire::kind::endpoint_input);
  if (!request) return std::unexpected(std::move(request.error()));
  auto bytes = decode_request_b64(request->data_b64, wire::kind::endpoint_input);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const bool trace = base::wedge_trace_enabled();
  const std::string& endpoint = request->endpoint;
  if (trace) {
    base::diag_line("WEDGE_TRACE inject ENTER endpoint=" + endpoint +
                    " drain_appends=" + drain_appends_text());
  }

  // Empty means that no session carries the endpoint, which differs from a path whose injector is
  // null.
  std::optional<InputPath> path;
  {
    const auto asked = steady_clock::now();
    auto table = broker.sessions()->lock();
    // Sessions are visited in ascending id order: of several with this endpoint, the oldest.
    auto it = table->begin();
    while (it != table->end() && it->second.endpoint != endpoint) ++it;
    const bool present = it != table->end();
    if (trace) {
      base::diag_line("WEDGE_TRACE inject LOCK endpoint=" + endpoint + " sessions_lock_wait_us=" +
                      micros_since(asked) + " sessions_n=" + std::to_string(table->size()) +
                      " endpoint_present=" + (present ? "true" : "false"));
    }
    if (present) path = InputPath{it->second.input, it->second.injector};
  }

  // An unknown endpoint is answered with false and not raised as an error, so the client gets the
  // same kind of event either way.
  if (!path) {
    if (trace) {
      base::diag_line("WEDGE_TRACE inject ACK delivered=false endpoint=" + endpoint +
                      " (None-branch: endpoint NOT resolved → registration/visibility race or "
                      "reaped)");
    }
    send_event(*conn, wire::endpoint_injected_envelope(endpoint, false));
    return {};
  }

  const std::string count = std::to_string(bytes->size());
  // The send is the last condition, so any status but ok falls through to raw typing and the text
  // takes exactly one of the two routes. The binary gets the bytes as text through utf8_lossy,
  // while the queue gets them unchanged.
  if (path->injector && path->injector->usable() &&
      path->injector->requests.send(base::utf8_lossy(*bytes)) == base::SendStatus::ok) {
    base::diag_line("ENDPOINT_INJECT:" + endpoint + " (" + count + " bytes → translation binary)");
  } else {
    // No binary, a faulted one, or one whose worker has ended: typed as it is.
    base::diag_line("ENDPOINT_INJECT:" + endpoint + " (" + count +
                    " bytes, idle-direct — activity not yet gated)");
    (void)path->input->enqueue(*bytes);
  }
  // True on both routes, because it says that the endpoint was found; the result of the enqueue
  // above does not alter it.
  send_event(*conn, wire::endpoint_injected_envelope(endpoint, true));
  return {};
}

}  // namespace yav::broker
