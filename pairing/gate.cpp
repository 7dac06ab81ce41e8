/*
 * Passes one mutex-guarded gate from holder to holder and names the sources its turns are shared
 * by. A caller that finds the gate free gets a Held at once; otherwise enter_within queues a
 * Waiter and sleeps on its wakeup. Destroying the Held runs leave, which picks the next waiter and
 * hands over without the gate looking free in between.
 */
#include "pairing/gate.hpp"

#include <algorithm>
#include <tuple>

namespace yav::pairing {

PairingGate::Held::~Held() {
  // A moved-from Held has a null gate_, so moving one around still releases the gate only once.
  if (gate_) gate_->leave();
}

void PairingGate::drop_gone() {
  std::erase_if(waiters_, [](const Waiter& w) { return w.turn->done(); });
  std::erase_if(watching_, [](const auto& w) { return w->done(); });
}

std::optional<PairingGate::Held> PairingGate::try_enter(std::string_view source) {
  std::lock_guard lock(mutex_);
  drop_gone();
  if (held_ || !waiters_.empty()) return std::nullopt;
  held_ = true;
  holder_ = std::string(source);
  return Held(this);
}

quic::Task<std::optional<PairingGate::Held>> PairingGate::enter_within(
    std::chrono::steady_clock::duration bound, std::string source) {
  std::shared_ptr<quic::Wakeup> turn;
  std::vector<std::shared_ptr<quic::Wakeup>> watching;
  {
    std::lock_guard lock(mutex_);
    drop_gone();
    if (!held_ && waiters_.empty()) {
      held_ = true;
      holder_ = std::move(source);
      co_return Held(this);
    }
    // Rank is fixed on arrival: while A holds, two more Hellos from A get ranks 1 and 2, and a
    // later one from B gets 0 and goes first. It is counted before source is moved into the
    // Waiter.
    std::size_t rank = held_ && holder_ == source ? 1 : 0;
    for (const Waiter& w : waiters_)
      if (w.source == source) ++rank;
    turn = quic::Wakeup::make();
    waiters_.push_back(Waiter{std::move(source), rank, arrivals_++, turn});
    watching = std::exchange(watching_, {});
  }
  for (const auto& w : watching) w->claim_and_fire();
  // A turn handed over just as the bound passed still comes back as a Held, which gives the
  // gate to the next at once.
  co_return co_await quic::with_timeout(take_turn(std::move(turn)), bound);
}

quic::Task<PairingGate::Held> PairingGate::take_turn(std::shared_ptr<quic::Wakeup> turn) {
  co_await turn->wait();  // fired only by a hand-over: the gate is this waiter's
  co_return Held(this);
}

quic::Task<void> PairingGate::until_awaited() {
  std::shared_ptr<quic::Wakeup> told;
  {
    std::lock_guard lock(mutex_);
    drop_gone();
    // Checked and registered under one lock, so a Hello queued in between can't be missed.
    if (!waiters_.empty()) co_return;
    told = quic::Wakeup::make();
    watching_.push_back(told);
  }
  co_await told->wait();
}

std::size_t PairingGate::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                [](const Waiter& w) { return !w.turn->done(); }));
}

void PairingGate::leave() {
  std::shared_ptr<quic::Wakeup> next;
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    holder_.clear();
    while (!waiters_.empty()) {
      auto first =
          std::min_element(waiters_.begin(), waiters_.end(), [](const Waiter& a, const Waiter& b) {
            return std::tie(a.rank, a.order) < std::tie(b.rank, b.order);
          });
      Waiter waiter = std::move(*first);
      waiters_.erase(first);
      // A waiter whose turn can't be claimed is dropped and the next one tried. held_ is set again
      // before the lock opens, so no newcomer slips in ahead of the claimed waiter.
      if (waiter.turn->claim()) {
        held_ = true;
        holder_ = std::move(waiter.source);
        next = std::move(waiter.turn);
        break;
      }
    }
    std::erase_if(watching_, [](const auto& w) { return w->done(); });
  }
  if (next) next->fire();
}

std::string gate_source(const quic::SocketAddr& from) {
  const auto& ip = from.ip;
  const bool mapped = from.v6 &&
                      std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
                      ip[10] == 0xff && ip[11] == 0xff;
  if (!from.v6 || mapped) {
    const std::uint8_t* v4 = from.v6 ? ip.data() + 12 : ip.data();
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string prefix;
  for (int i = 0; i < 8; ++i) {
    // Eight bytes make four groups such as "2001:"; the colon after the last one joins the ":/64"
    // below to read "::/64".
    prefix += kHex[ip[i] >> 4];
    prefix += kHex[ip[i] & 0xf];
    if (i % 2 == 1) prefix += ':';
  }
  return prefix + ":/64";
}

std::string gate_source(const quic::Connection& connection) {
  const auto paths = connection.paths();
  // Connections without a path share the empty source, so they rank behind one another.
  return paths.empty() ? std::string() : gate_source(paths.front().remote);
}

}  // namespace yav::pairing
