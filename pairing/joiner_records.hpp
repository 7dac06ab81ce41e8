#pragma once

// The joiners a seed holder's ceremonies took, from the end of each ceremony until they stand in
// the roster file. A ceremony hands its joiner in before the pairing gate goes back, and the next
// ceremony's roster is the file with every joiner not yet in it: its Seed, and the check that the
// Seed fits one frame, count them all even while a save waits for the roster's lock. A thread of
// its own saves what is kept and tries again until the file takes it.
//
// Memory: a record goes once per subnet and joiner, and a joiner is taken only when the Seed of a
// roster that counts every record fits one frame, so at most a frame's worth of members per held
// subnet is ever kept.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pairing/wire.hpp"
#include "quic/runtime.hpp"
#include "quic/wakeup.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace yav::pairing {

// Who joined, and what it is recorded with.
struct JoinerRecord {
  std::string joiner_id_hex;
  std::string subnet;
  std::optional<Intro> intro;
  std::optional<base::Json> address;  // where it connected from
};

// What each save of the kept records needs beside them: this node, to enrol in every subnet it
// holds, and how long the save waits for the roster's lock.
struct RecordSaving {
  store::SubnetStore subnets;  // the attached ones
  std::string own_hex;
  std::chrono::milliseconds lock_wait;
};

class JoinerRecords {
 public:
  JoinerRecords();
  // Stops the saving, once the save under way (if any) has ended. Records not saved by then are
  // lost with the process: nothing else keeps them.
  ~JoinerRecords();
  JoinerRecords(const JoinerRecords&) = delete;
  JoinerRecords& operator=(const JoinerRecords&) = delete;

  // The roster file as it is now, with every kept record in it. Reads the file: keep it off a
  // runtime's workers.
  [[nodiscard]] store::RosterStore roster() const;

  // Keeps `record` (a joiner already kept for its subnet stays as it is) and has everything kept
  // saved: its peer address first, the repair of a machine that came back under a new key, then
  // the roster. Returns once the first save that includes it has ended, "PAIRED:" or
  // "PAIRING_ROSTER_SAVE_FAIL:" printed; at once when earlier records still wait for a save that
  // failed, since that save is tried again for all of them. Call it with the gate held.
  [[nodiscard]] quic::Task<void> keep(JoinerRecord record, RecordSaving saving);

  // Records not yet in the file.
  [[nodiscard]] std::size_t kept() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace yav::pairing
