/*
 * Sets a broker up in steps that can fail, then turns each accepted stream into a connection
 * thread. Binding finishes all the fallible work before the private constructor runs, so a Broker
 * object exists only with its listener and journal open. The accept loop then gives each thread
 * its own share of the broker. Those threads meet again in the restart slot, which a mutex guards.
 */
#include "broker/broker.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/invariant.hpp"
#include "base/thread.hpp"
#include "broker/connection.hpp"
#include "broker/session_ops.hpp"
#include "wire/frame.hpp"

namespace yav::broker {

Broker::Broker(std::unique_ptr<nethost::NetHost> net, wire::IpcListener listener,
               std::shared_ptr<session::SessionTable> sessions,
               std::shared_ptr<EffectJournal> journal, std::size_t ring_capacity)
    : net_(std::move(net)),
      listener_(std::move(listener)),
      sessions_(std::move(sessions)),
      journal_(std::move(journal)),
      ring_capacity_(ring_capacity) {}

base::IoResult<std::shared_ptr<Broker>> Broker::bind(std::string_view socket_name,
                                                     const std::filesystem::path& journal_path,
                                                     std::unique_ptr<nethost::NetHost> net) {
  return bind_with_capacity(socket_name, journal_path, std::move(net), kDefaultRingCapacity);
}

base::IoResult<std::shared_ptr<Broker>> Broker::bind_with_capacity(
    std::string_view socket_name, const std::filesystem::path& journal_path,
    std::unique_ptr<nethost::NetHost> net, std::size_t ring_capacity) {
  // Every early return below releases the net host with what was built so far.
  auto listener = wire::IpcListener::bind(socket_name);
  // The listener is bound before the journal is opened because opening can create the file or cut
  // off its tail; a failed bind leaves the journal untouched.
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto sessions = make_session_table();
  auto journal = open_effect_journal(journal_path);
  if (!journal) return std::unexpected(std::move(journal.error()));
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<Broker>(new Broker(std::move(net), std::move(*listener),
                                            std::move(sessions), std::move(*journal),
                                            ring_capacity));
}

base::IoError Broker::accept_loop(std::shared_ptr<Broker> broker) {
  for (;;) {
    auto stream = broker->listener_.accept();
    if (!stream) return std::move(stream.error());
    try {
      // The broker is copied because the loop needs it for the next accept, while the stream is
      // moved; mutable lets the thread move both on.
      std::thread([broker, stream = std::move(*stream)]() mutable {
        // A refused hello leaves no trace; an invariant violation ends this connection only.
        base::run_guarded([&] { (void)handle_connection(std::move(broker), std::move(stream)); });
      }).detach();
    } catch (const std::system_error& error) {
      base::invariant_violation(std::string("connection thread cannot start: ") + error.what());
    }
  }
}

bool Broker::install_brain_restart_flag(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(restart_mutex_);
  // Only a non-null flag fills the slot: a null one returns true and leaves it open.
  if (restart_flag_) return false;
  restart_flag_ = std::move(flag);
  return true;
}

std::shared_ptr<std::atomic<bool>> Broker::brain_restart_flag() const {
  std::lock_guard lock(restart_mutex_);
  // The copy shares ownership, so callers can use the flag after the lock is released.
  return restart_flag_;
}

void op_brain_restart(Broker& broker, wire::ConnWriter& conn) {
  bool honored = false;
  if (auto flag = broker.brain_restart_flag()) {
    // Raised before the answer is sent, so a brain that reads honored finds the flag already set.
    flag->store(true);
    honored = true;
  }
  send_event(conn, wire::brain_restarted_envelope(honored));
}

}  // namespace yav::broker
