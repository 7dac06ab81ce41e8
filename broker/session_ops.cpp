/*
 * Runs the life of a session from the start of its program to the removal of its table entry.
 * op_spawn gets the program going and hands its terminal to start_session, which wires up log,
 * reader, input writer and injector, enters them in the table and leaves exit_watcher on a thread
 * of its own. The other commands find a session by its id in that same table. Resizing and listing
 * copy shared pointers out and let go of the table's lock before they go on, while killing and
 * detaching act under it. Where both locks are held, the table's is taken before the log's.
 */
#include "broker/session_ops.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "broker/broker.hpp"
#include "session/inject.hpp"
#include "session/input_writer.hpp"
#include "term/reader.hpp"
#include "wire/kinds.hpp"

namespace yav::broker {

namespace {

std::unexpected<std::string> no_such_session(std::uint64_t id) {
  return command_error("no such session " + std::to_string(id));
}

}  // namespace

std::shared_ptr<session::SessionTable> make_session_table() {
  return std::make_shared<session::SessionTable>();
}

CommandResult<std::uint64_t> op_spawn(Broker& broker, const base::Json& payload,
                                      const std::shared_ptr<wire::ConnWriter>& conn) {
  auto request = decode_request<wire::SpawnReq>(payload, wire::kind::spawn);
  if (!request) return std::unexpected(std::move(request.error()));
  // Nothing has been registered at this point, so a failed start leaves no session state to undo.
  auto pty = term::spawn_pty_command(request->program, request->args,
                                     term::pty_size(request->rows, request->cols), request->cwd,
                                     request->env);
  if (!pty) return command_error("spawn failed: " + pty.error().message());
  return start_session(broker, std::move(*pty), *request, conn);
}

CommandResult<std::uint64_t> start_session(Broker& broker, std::shared_ptr<term::PtySession> pty,
                                           const wire::SpawnReq& request,
                                           const std::shared_ptr<wire::ConnWriter>& conn) {
  // The program runs: from here on the session has its id, even if it goes no further.
  const std::uint64_t id = broker.take_session_id();
  // Read here because `pty` is moved into the exit watcher's closure before the answer is built.
  const std::optional<std::uint32_t> pid = pty->pid();
  auto input = session::start_input_writer(pty, request.endpoint);
  auto log = session::make_shared_log(id, broker.ring_capacity(), request.endpoint, request.rows,
                                      request.cols);
  // The spawner is controller before the first chunk can be read, so it misses nothing.
  log->lock()->set_controller(conn, std::nullopt, 0);

  // The callback holds its own reference to the log, so a chunk that arrives after the session has
  // left the table still has somewhere to go.
  auto reader = term::start_pty_reader(
      *pty, [log](std::span<const std::uint8_t> bytes) { session::drain_chunk(*log, bytes); });
  if (!reader) {
    // Nobody could ever see or end the program now: end it and reap it here.
    pty->kill();
    (void)pty->wait();
    return command_error("drain failed: " + reader.error().message());
  }

  // Stays null when the request names no translation binary. The injector shares the input writer,
  // so it is started before `input` is moved into the entry.
  std::shared_ptr<session::Injector> injector;
  if (request.translation_binary) {
    injector = session::start_injector(request.endpoint, input, *request.translation_binary);
  }

  auto table = broker.sessions();
  // `pty` and `log` are copied because the watcher below needs them too. The lock is a temporary
  // that ends with this statement.
  table->lock()->emplace(id, session::SessionEntry{pty, std::move(input), *reader, log,
                                                   request.endpoint, std::move(injector)});
  // Started only once the entry exists, so that a program that ends at once is still removed.
  base::spawn_detached("yav-exit-watch",
                       [pty = std::move(pty), log = std::move(log), table = std::move(table), id] {
                         exit_watcher(pty, log, table, id);
                       });

  // Sent after the entry is in the table, so the id is already known to the look-ups when the
  // client first reads it.
  send_event(*conn, record_envelope(wire::kind::spawned, wire::Spawned{id, pid}));
  return id;
}

CommandResult<> op_kill(Broker& broker, const base::Json& payload) {
  auto request = decode_request<wire::KillReq>(payload, wire::kind::kill);
  if (!request) return std::unexpected(std::move(request.error()));
  auto table = broker.sessions()->lock();
  auto it = table->find(request->session_id);
  if (it == table->end()) return no_such_session(request->session_id);
  // The entry stays until the watcher's wait returns, so a second kill sent before then still
  // finds the session and succeeds.
  it->second.pty->kill();
  return {};
}

CommandResult<> op_resize(Broker& broker, const base::Json& payload,
                          const std::shared_ptr<wire::ConnWriter>& conn) {
  auto request = decode_request<wire::ResizeReq>(payload, wire::kind::resize);
  if (!request) return std::unexpected(std::move(request.error()));
  // Filled under the table's lock and used after it, so a slow resize does not hold up commands on
  // other sessions.
  std::shared_ptr<term::PtySession> pty;
  session::SharedLog log;
  {
    auto table = broker.sessions()->lock();
    auto it = table->find(request->session_id);
    if (it == table->end()) return no_such_session(request->session_id);
    pty = it->second.pty;
    log = it->second.log;
  }
  if (!log->lock()->is_controller(*conn)) {
    return command_error(
        "resize is controller-exclusive: only the interactive controller may resize");
  }
  if (auto resized = pty->resize(term::pty_size(request->rows, request->cols)); !resized) {
    return command_error("resize failed: " + resized.error().message());
  }
  // Recorded only once the terminal has taken the size; after a failed resize the log keeps the
  // old one.
  log->lock()->set_size(request->rows, request->cols);
  return {};
}

void op_sessions(Broker& broker, wire::ConnWriter& conn) {
  // What a listing needs from one entry. The shared log keeps the row readable even if the session
  // is erased between the two loops.
  struct Row {
    std::uint64_t id;
    std::string endpoint;
    session::SharedLog log;
  };
  std::vector<Row> rows;
  {
    auto table = broker.sessions()->lock();
    rows.reserve(table->size());
    for (const auto& [id, entry] : *table) rows.push_back(Row{id, entry.endpoint, entry.log});
  }
  wire::SessionsReply reply;
  reply.sessions.reserve(rows.size());
  for (auto& row : rows) {
    reply.sessions.push_back(session_info_of(row.id, std::move(row.endpoint), *row.log));
  }
  send_event(conn, record_envelope(wire::kind::sessions_reply, reply));
}

void exit_watcher(std::shared_ptr<term::PtySession> pty, session::SharedLog log,
                  std::shared_ptr<session::SessionTable> table, std::uint64_t session_id) {
  // When the wait itself fails there is no exit code to announce, but the entry is still erased
  // below.
  if (auto status = pty->wait()) {
    const wire::Envelope exit = record_envelope(
        wire::kind::exit, wire::ExitEvent{session_id, static_cast<std::int32_t>(status->code)});
    // A copy of the list, so the log's lock is not held while sending to connections that may be
    // slow.
    const std::vector<session::ConnRef> conns = log->lock()->subscriber_conns();
    // Straight to each connection, not through the queues: it may pass output still queued.
    for (const auto& conn : conns) send_event(*conn, exit);
  }
  table->lock()->erase(session_id);
}

void detach_from_sessions(Broker& broker, std::span<const std::uint64_t> attached,
                          const std::shared_ptr<wire::ConnWriter>& conn) {
  auto table = broker.sessions()->lock();
  // With attached ids 3, 3, 7 and session 7 already ended, session 3 is handled twice and 7 is
  // skipped.
  for (const std::uint64_t id : attached) {
    auto it = table->find(id);
    if (it == table->end()) continue;
    it->second.log->lock()->remove_subscriber(*conn);
  }
}

}  // namespace yav::broker
