#include "pairing/joiner_records.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/thread.hpp"
#include "mesh/registryhost.hpp"
#include "pairing/joiner.hpp"
#include "pairing/responder_host.hpp"
#include "store/perch.hpp"

namespace yav::pairing {

namespace {

using namespace std::chrono_literals;

// After a save that failed, the next waits this long, doubling up to the longest pause: a lock
// another writer holds is waited for in each try, and a roster that cannot be written at all is
// not tried more than that often.
constexpr std::chrono::milliseconds kFirstPause = 100ms;
constexpr std::chrono::milliseconds kLongestPause = 5s;

}  // namespace

struct JoinerRecords::State {
  struct Kept {
    JoinerRecord record;
    // What the repair of a re-keyed machine found, made once: its registry is changed then.
    std::vector<store::Tombstone> evicted;
    bool prepared = false;
    bool told = false;  // its save failed and the operator was told so
    std::shared_ptr<quic::Wakeup> first_save;
  };

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Kept> kept;  // in the order the ceremonies took them
  RecordSaving saving;    // the latest ceremony's
  bool running = false;   // the saving thread
  bool failing = false;   // its last save failed
  bool stopped = false;

  Kept* find(const JoinerRecord& record) {
    for (Kept& k : kept)
      if (k.record.subnet == record.subnet && k.record.joiner_id_hex == record.joiner_id_hex)
        return &k;
    return nullptr;
  }
};

namespace {

using State = JoinerRecords::State;

// The joiner in `roster`: the machines its repair found evicted, its own tombstone gone, its
// entry (an entry it has already stays as it was).
void apply(const State::Kept& kept, store::RosterStore& roster) {
  const JoinerRecord& r = kept.record;
  for (const auto& t : kept.evicted) store::add_tombstone(roster, t.subnet, t.pubkey_hex, t.stamp);
  (void)store::clear_tombstone(roster, r.subnet, r.joiner_id_hex);
  record_joiner(roster, r.subnet, r.joiner_id_hex, r.intro, r.address);
}

// Once per record: its address in the address book, and the repair of a machine that came back
// under a new key (it changes the registry's files; its tombstones are kept for every try).
void prepare(State::Kept& kept) {
  const JoinerRecord& r = kept.record;
  record_peer_addrs(r.address, r.joiner_id_hex);
  if (r.intro) {
    store::RosterStore found;
    (void)mesh::repair_evict_rekeyed(found, r.subnet, r.joiner_id_hex,
                                     mesh::Intro{r.intro->label, r.intro->machine_id},
                                     store::identity_dir() / "registry");
    kept.evicted = std::move(found.tombstones);
  }
  kept.prepared = true;
}

void print(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The saving thread: saves everything kept, again after a pause while it fails, until nothing is
// kept or the records are dropped.
void save_kept(const std::shared_ptr<State>& state) {
  // A thread stopped by an invariant violation lets the next record start another.
  struct Stopped {
    State& state;
    bool ended = false;
    ~Stopped() {
      if (ended) return;
      std::lock_guard lock(state.mutex);
      state.running = false;
      state.changed.notify_all();
    }
  } stopped{*state};
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    std::vector<State::Kept> batch;
    RecordSaving saving;
    {
      std::lock_guard lock(state->mutex);
      // Decided under the lock that `keep` takes, so that a record kept now finds no thread
      // running and starts one.
      if (state->stopped || state->kept.empty()) {
        state->running = false;
        state->changed.notify_all();
        stopped.ended = true;
        return;
      }
      batch.assign(state->kept.begin(), state->kept.end());
      saving = state->saving;
    }
    for (State::Kept& k : batch) {
      if (k.prepared) continue;
      prepare(k);
      std::lock_guard lock(state->mutex);
      if (State::Kept* stored = state->find(k.record)) {
        stored->evicted = k.evicted;
        stored->prepared = true;
      }
    }
    const auto saved = store::update_roster(
        [&](store::RosterStore& fresh) {
          enroll_self(fresh, saving.subnets, saving.own_hex);
          for (const State::Kept& k : batch) apply(k, fresh);
        },
        saving.lock_wait);
    std::vector<std::shared_ptr<quic::Wakeup>> told;
    {
      // Printed before the records go: one that is no longer kept has had its line.
      std::lock_guard lock(state->mutex);
      for (const State::Kept& k : batch) {
        State::Kept* stored = state->find(k.record);
        if (!stored) continue;
        if (stored->first_save) told.push_back(std::exchange(stored->first_save, nullptr));
        const JoinerRecord& r = stored->record;
        if (saved) {
          print("PAIRED: joiner " + r.joiner_id_hex + " recorded in subnet '" + r.subnet + "'");
        } else if (!stored->told) {
          stored->told = true;
          print("PAIRING_ROSTER_SAVE_FAIL: " + saved.error().display() + "; joiner " +
                r.joiner_id_hex + " of subnet '" + r.subnet +
                "' is kept and saved once the roster can be written");
        }
      }
      if (saved) {
        std::erase_if(state->kept, [&](const State::Kept& k) {
          return std::any_of(batch.begin(), batch.end(), [&](const State::Kept& b) {
            return b.record.subnet == k.record.subnet &&
                   b.record.joiner_id_hex == k.record.joiner_id_hex;
          });
        });
      }
      state->failing = !saved;
    }
    for (const auto& wakeup : told) wakeup->claim_and_fire();
    if (saved) {
      pause = kFirstPause;
      continue;
    }
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, pause, [&] { return state->stopped; });
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace

JoinerRecords::JoinerRecords() : state_(std::make_shared<State>()) {}

JoinerRecords::~JoinerRecords() {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return !state_->running; });
}

store::RosterStore JoinerRecords::roster() const {
  // Taken before the file is read: a record saved in between is then in the file, since the
  // saving thread drops a record only once the file holds it.
  std::vector<State::Kept> kept;
  {
    std::lock_guard lock(state_->mutex);
    kept.assign(state_->kept.begin(), state_->kept.end());
  }
  store::RosterStore roster = store::load_roster();
  for (const State::Kept& k : kept) apply(k, roster);
  return roster;
}

quic::Task<void> JoinerRecords::keep(JoinerRecord record, RecordSaving saving) {
  std::shared_ptr<quic::Wakeup> first_save;
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->saving = std::move(saving);
    const bool waits = !state_->failing;
    if (!state_->find(record)) {
      state_->kept.push_back(State::Kept{.record = std::move(record)});
      if (waits) {
        first_save = quic::Wakeup::make();
        state_->kept.back().first_save = first_save;
      }
    }
    if (!state_->running) state_->running = start = true;
  }
  if (start) {
    try {
      base::spawn_detached("yav-pair-save", [state = state_] { save_kept(state); });
    } catch (const std::system_error&) {
      // Kept still: the next ceremony's record starts the thread again.
      std::lock_guard lock(state_->mutex);
      state_->running = false;
      state_->changed.notify_all();
      co_return;
    }
  }
  if (first_save) co_await first_save->wait();
}

std::size_t JoinerRecords::kept() const {
  std::lock_guard lock(state_->mutex);
  return state_->kept.size();
}

}  // namespace yav::pairing
