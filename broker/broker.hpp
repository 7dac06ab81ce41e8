#pragma once

// The broker: the local server of a daemon instance. It owns the local-socket listener, the
// session table, the effect journal and, optionally, the node's net host. Its accept loop starts
// a thread per brain connection; that thread checks the hello, then runs the brain's commands
// one at a time until the connection ends, and finally detaches the connection from every
// session, stream and presence feed it joined. A broker has no shutdown path: the accept thread
// and every connection thread hold it, and it lives as long as any of them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/io_error.hpp"
#include "broker/effect.hpp"
#include "nethost/nethost.hpp"
#include "wire/conn_writer.hpp"
#include "wire/transport.hpp"

namespace yav::session {
class SessionTable;
}  // namespace yav::session

namespace yav::broker {

class Broker {
 public:
  // Output-ring capacity of every session, in chunks.
  static constexpr std::size_t kDefaultRingCapacity = 4096;

  // `bind_with_capacity` with the default ring capacity.
  [[nodiscard]] static base::IoResult<std::shared_ptr<Broker>> bind(
      std::string_view socket_name, const std::filesystem::path& journal_path,
      std::unique_ptr<nethost::NetHost> net);

  // Takes the net host (kept for the broker's whole life, or released with a failed bind), binds
  // the listener under `socket_name`, creates the empty session table, then opens and replays the
  // effect journal at `journal_path`. Fails with the first step's I/O error.
  [[nodiscard]] static base::IoResult<std::shared_ptr<Broker>> bind_with_capacity(
      std::string_view socket_name, const std::filesystem::path& journal_path,
      std::unique_ptr<nethost::NetHost> net, std::size_t ring_capacity);

  // Accepts brain connections until accepting fails and returns that error; each connection runs
  // on a detached thread of its own, holding the broker, and outlives the loop. A thread that
  // cannot be started is an invariant violation for the calling thread. Blocks; run it on a thread
  // of its own (through base::run_guarded).
  [[nodiscard]] static base::IoError accept_loop(std::shared_ptr<Broker> broker);

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The net host; null for a broker bound without one.
  [[nodiscard]] nethost::NetHost* net() const { return net_.get(); }
  [[nodiscard]] EffectJournal& journal() const { return *journal_; }
  [[nodiscard]] const std::shared_ptr<session::SessionTable>& sessions() const { return sessions_; }
  [[nodiscard]] std::size_t ring_capacity() const { return ring_capacity_; }
  // The next session id, from 1 up; never the same twice in one broker.
  [[nodiscard]] std::uint64_t take_session_id() {
    return next_session_id_.fetch_add(1, std::memory_order_relaxed);
  }

  // Fills the brain-restart slot once; false when it was filled already. Nothing in the daemon
  // fills it: "brain-restart" is then never honored.
  bool install_brain_restart_flag(std::shared_ptr<std::atomic<bool>> flag);
  [[nodiscard]] std::shared_ptr<std::atomic<bool>> brain_restart_flag() const;

 private:
  Broker(std::unique_ptr<nethost::NetHost> net, wire::IpcListener listener,
         std::shared_ptr<session::SessionTable> sessions, std::shared_ptr<EffectJournal> journal,
         std::size_t ring_capacity);

  const std::unique_ptr<nethost::NetHost> net_;
  wire::IpcListener listener_;
  const std::shared_ptr<session::SessionTable> sessions_;
  std::atomic<std::uint64_t> next_session_id_{1};
  const std::shared_ptr<EffectJournal> journal_;
  const std::size_t ring_capacity_;
  mutable std::mutex restart_mutex_;
  std::shared_ptr<std::atomic<bool>> restart_flag_;  // guarded by restart_mutex_; set once
};

// "brain-restart": answers "brain-restarted", honored when the broker's restart slot holds a flag,
// which it then raises. Never fails.
void op_brain_restart(Broker& broker, wire::ConnWriter& conn);

}  // namespace yav::broker
