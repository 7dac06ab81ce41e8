/*
 * Gives each incoming connection a place under four limits, per address, per network, unproven and
 * node-wide, or refuses it. When a limit is full, admit looks for held connections of a busier
 * source to close, and refuses the newcomer if there are none. The caller keeps a ticket, which
 * reports on the connection and frees its place when released or destroyed; stream uses drawn from
 * it mark when the connection is busy. Tickets and uses name their place by id, so a late call for
 * a place already dropped does nothing. The shared counts change under one mutex, while closers
 * and the log line run after it is let go.
 */
#include "nethost/conn_admission.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <utility>

#include "base/trace.hpp"

namespace yav::nethost {

namespace {

// How many source networks the line names.
constexpr std::size_t kBusiestShown = 3;

// The network form puts a fixed 0/24 in place of the fourth byte, so hosts that share the first
// three bytes get equal text and are counted under one key.
std::string v4_text(const std::uint8_t* ip, bool network) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         (network ? std::string("0/24") : std::to_string(ip[3]) + "/32");
}

}  // namespace

SourcePrefixes source_prefixes(const quic::SocketAddr& from) {
  const auto& ip = from.ip;
  // An IPv4 address carried in IPv6 form is ten zero bytes, two 0xff bytes, then the four IPv4
  // bytes. Left as IPv6, all such hosts would fall into one /64, since their first eight bytes are
  // zero, and a host would count apart from its plain IPv4 form.
  const bool mapped = from.v6 &&
                      std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
                      ip[10] == 0xff && ip[11] == 0xff;
  if (!from.v6 || mapped) {
    const std::uint8_t* v4 = from.v6 ? ip.data() + 12 : ip.data();
    return SourcePrefixes{v4_text(v4, false), v4_text(v4, true)};
  }
  // One host of a network is one address: a LAN's hosts share its /64, and one of them
  // filling the /64's share leaves the others theirs.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  std::array<std::uint8_t, 16> prefix{};
  // Only the first eight bytes are copied and the rest stay zero, so every address of a /64 prints
  // as the same key.
  std::copy(ip.begin(), ip.begin() + 8, prefix.begin());
  char network[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, prefix.data(), network, sizeof network);
  return SourcePrefixes{std::string(text) + "/128", std::string(network) + "/64"};
}

StreamUse::StreamUse(std::weak_ptr<ConnAdmission> admission, std::uint64_t id)
    : admission_(std::move(admission)), id_(id) {}

StreamUse::StreamUse(StreamUse&& other) noexcept
    : admission_(std::move(other.admission_)), id_(std::exchange(other.id_, 0)) {}

StreamUse& StreamUse::operator=(StreamUse&& other) noexcept {
  if (this != &other) {
    // The stream held so far ends before its id is overwritten; otherwise its connection would
    // count as streaming until dropped.
    end();
    admission_ = std::move(other.admission_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// An id of 0 means there is nothing left to end, which makes a second call harmless. The admission
// is held weakly, so a stream that outlives it just clears itself.
void StreamUse::end() {
  if (id_ == 0) return;
  if (auto admission = admission_.lock()) admission->stream_ended(id_);
  admission_.reset();
  id_ = 0;
}

StreamUse ConnUse::begin() const {
  auto admission = admission_.lock();
  if (!admission) return {};
  admission->stream_began(id_);
  return StreamUse(admission_, id_);
}

ConnTicket::ConnTicket(ConnTicket&& other) noexcept
    : admission_(std::move(other.admission_)), id_(std::exchange(other.id_, 0)) {}

ConnTicket& ConnTicket::operator=(ConnTicket&& other) noexcept {
  if (this != &other) {
    release();
    admission_ = std::move(other.admission_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ConnTicket::~ConnTicket() { release(); }

void ConnTicket::closable(std::function<void(std::string_view reason)> close,
                          std::function<bool()> spoke) {
  if (admission_) admission_->closable(id_, std::move(close), std::move(spoke));
}

void ConnTicket::proven(bool member) {
  if (admission_) admission_->proven(id_, member);
}

void ConnTicket::in_ceremony(bool running) {
  if (admission_) admission_->in_ceremony(id_, running);
}

ConnUse ConnTicket::use() const {
  if (!admission_) return {};
  return ConnUse(admission_, id_);
}

// Dropping the pointer makes this run once per ticket. If the connection was already closed to
// make room or for idleness, its id is no longer held and no count goes down twice.
void ConnTicket::release() {
  if (!admission_) return;
  admission_->release(id_);
  admission_.reset();
}

ConnAdmission::ConnAdmission(const ConnLimits& limits, Clock clock, Line line)
    : limits_(limits),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      line_(line ? std::move(line) : Line([](std::string_view text) { base::diag_line(text); })) {}

// Must be called with the admission's lock released: a closer may lead to its ticket being
// released, and that takes the same lock.
void ConnAdmission::Closing::run() {
  for (auto& [close, reason] : closes) close(reason);
  closes.clear();
}

// The counts are copied as they stand, so the caller must hold the lock and allow for the places
// it picks afterwards. The last field lists the levels, coarse to fine, at which sources compete
// for room; it is empty for the address limit, so a full address is refused outright.
std::vector<ConnAdmission::Limit> ConnAdmission::limits_for(const SourcePrefixes& source) {
  const auto count_of = [](const std::map<std::string, std::uint64_t>& map,
                           const std::string& key) -> std::uint64_t {
    auto found = map.find(key);
    return found == map.end() ? 0 : found->second;
  };
  // The narrowest first: a place made in the newcomer's own network also counts node-wide, so
  // one close mostly makes room under every limit.
  return {
      {kRefusedTooManyFromAddress,
       count_of(per_address_, source.address),
       limits_.max_per_address,
       [address = source.address](const Held& h) { return h.source.address == address; },
       {}},
      {kRefusedTooManyFromPrefix,
       count_of(per_network_, source.network),
       limits_.max_per_prefix,
       [network = source.network](const Held& h) { return h.source.network == network; },
       {Level::address}},
      {kRefusedTooManyUnproven,
       unproven_,
       limits_.max_unproven,
       [](const Held& h) { return h.unproven; },
       {Level::network, Level::address}},
      {kRefusedTooMany,
       held_.size(),
       limits_.max_conns,
       [](const Held&) { return true; },
       {Level::network, Level::address}},
  };
}

const std::string& ConnAdmission::group_of(const SourcePrefixes& source, Level level) {
  return level == Level::network ? source.network : source.address;
}

// Picks one place to close for the newcomer, or none if it must be refused. Say a full network has
// address A with 5 places and B with 1. A newcomer from B, or from a new address, gets one of A's
// places; a newcomer from A is refused, as its own group is already the busiest.
std::optional<std::uint64_t> ConnAdmission::pick_room(const Limit& limit,
                                                      const SourcePrefixes& source,
                                                      const std::vector<std::uint64_t>& chosen,
                                                      TimePoint now) {
  // The places in contest: a member's, or one that may not be closed yet, is no one's to give.
  std::vector<std::uint64_t> scope;
  for (const auto& [id, held] : held_) {
    if (!held.close || held.member || !limit.counts(held)) continue;
    // A place already chosen for this newcomer is passed over, or one close would be counted as
    // two.
    if (std::find(chosen.begin(), chosen.end(), id) != chosen.end()) continue;
    scope.push_back(id);
  }
  // How many of the scope each group of `level` holds, and the most any holds.
  const auto busiest_of = [&](Level level) {
    // The keys are views into the sources stored in held_, which stay valid because nothing is
    // erased from it while a place is being picked.
    std::map<std::string_view, std::uint64_t> count;
    std::uint64_t top = 0;
    for (std::uint64_t id : scope) {
      top = std::max(top, ++count[group_of(held_.at(id).source, level)]);
    }
    return std::pair{std::move(count), top};
  };
  const auto keep = [&](const auto& pred) {
    std::erase_if(scope, [&](std::uint64_t id) { return !pred(held_.at(id).source); });
  };
  const std::vector<Level>& levels = limit.shared_by;
  std::size_t at = 0;
  // While the newcomer's own group is as busy as the busiest, the room is made within it.
  for (; at < levels.size(); ++at) {
    const auto [count, top] = busiest_of(levels[at]);
    const std::string& own = group_of(source, levels[at]);
    const auto found = count.find(own);
    // A tie counts as busiest: with two networks at 4 places each, a newcomer from either stays
    // within its own and is compared again by address.
    if (found == count.end() || found->second < top) break;
    keep([&](const SourcePrefixes& s) { return group_of(s, levels[at]) == own; });
  }
  // The newcomer's source is among the busiest at every level, so closing another connection for
  // it would only favour a heavier source.
  if (at == levels.size()) return std::nullopt;
  // A busier group gives way: within it, its busiest group at every finer level.
  for (; at < levels.size(); ++at) {
    const auto [count, top] = busiest_of(levels[at]);
    // Groups tied at the top all stay in scope, and the finer levels or first_to_go decide between
    // them.
    keep([&](const SourcePrefixes& s) { return count.at(group_of(s, levels[at])) == top; });
  }
  return first_to_go(scope, now);
}

std::optional<std::uint64_t> ConnAdmission::first_to_go(const std::vector<std::uint64_t>& ids,
                                                        TimePoint now) {
  // Ordered as: never sent on a stream, not in use, idle since earliest, came first.
  std::optional<std::uint64_t> pick;
  std::tuple<bool, bool, TimePoint, std::uint64_t> best{};
  for (std::uint64_t id : ids) {
    Held& held = held_.at(id);
    // The connection is asked only until it first says yes, and the answer is kept. The call is
    // made with the lock held.
    if (!held.has_spoken && held.spoke) held.has_spoken = held.spoke();
    // The tuple compares left to right with false before true, so a connection that never spoke
    // goes before one that did, even if the latter has been idle longer. Those in use share `now`
    // as their time, which leaves the lowest id to go first.
    const auto key =
        std::tuple{held.has_spoken, held.in_use(), held.in_use() ? now : held.idle_since, id};
    if (!pick || key < best) {
      pick = id;
      best = key;
    }
  }
  return pick;
}

// The caller holds the lock. The closer is moved out rather than called, so that it can run once
// the lock is free.
void ConnAdmission::drop_held(std::uint64_t id, std::string_view reason, Closing& closing) {
  auto held = held_.find(id);
  if (held == held_.end()) return;
  const auto leave = [](std::map<std::string, std::uint64_t>& map, const std::string& key) {
    auto found = map.find(key);
    // A key is erased at zero, so the maps hold only sources with a place now and the size of
    // per_address_ is the number of distinct addresses.
    if (found != map.end() && --found->second == 0) map.erase(found);
  };
  leave(per_address_, held->second.source.address);
  leave(per_network_, held->second.source.network);
  if (held->second.unproven) --unproven_;
  if (held->second.close) closing.closes.emplace_back(std::move(held->second.close), reason);
  held_.erase(held);
}

void ConnAdmission::note(std::string_view reason, bool refused, const SourcePrefixes& source) {
  ++(refused ? refused_by_ : closed_by_)[reason];
  ++by_network_[source.network];
}

// Returns the text for the caller to write once the lock is free. The first event is reported at
// once; later ones add up until the interval has passed and an admit or sweep asks again. The
// tallies are cleared only when a line is made, so none are lost in between.
std::optional<std::string> ConnAdmission::report_due(TimePoint now) {
  if (refused_by_.empty() && closed_by_.empty()) return std::nullopt;
  if (last_report_ && now - *last_report_ < kAdmissionReportInterval) return std::nullopt;
  last_report_ = now;
  std::uint64_t refused = 0, closed = 0;
  for (const auto& [reason, count] : refused_by_) refused += count;
  for (const auto& [reason, count] : closed_by_) closed += count;
  std::string line = "net host: incoming connections refused " + std::to_string(refused) +
                     ", closed " + std::to_string(closed) + " (";
  // A reason may stand in both tallies; the set names it once, giving a part such as "X: refused
  // 2, closed 1".
  std::set<std::string_view> reasons;
  for (const auto* by : {&refused_by_, &closed_by_}) {
    for (const auto& [reason, count] : *by) reasons.insert(reason);
  }
  bool first = true;
  for (std::string_view reason : reasons) {
    line += (first ? "" : "; ") + std::string(reason) + ":";
    first = false;
    const char* sep = " ";
    for (const auto& [by, what] : {std::pair{&refused_by_, "refused "}, {&closed_by_, "closed "}}) {
      if (auto found = by->find(reason); found != by->end()) {
        line += sep + std::string(what) + std::to_string(found->second);
        sep = ", ";
      }
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> busiest(by_network_.begin(),
                                                             by_network_.end());
  std::stable_sort(busiest.begin(), busiest.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  line += "); busiest sources:";
  for (std::size_t i = 0; i < busiest.size() && i < kBusiestShown; ++i) {
    line += (i == 0 ? " " : ", ") + busiest[i].first + " " + std::to_string(busiest[i].second);
  }
  refused_by_.clear();
  closed_by_.clear();
  by_network_.clear();
  return line;
}

std::expected<ConnTicket, std::string_view> ConnAdmission::admit(const quic::SocketAddr& from) {
  const SourcePrefixes source = source_prefixes(from);
  const TimePoint now = clock_();
  Closing closing;
  std::optional<std::string> line;
  std::unique_lock lock(mutex_);
  // Every limit is weighed before anything goes: a newcomer refused under one closes nothing
  // for another.
  std::vector<std::uint64_t> going;
  std::vector<std::string_view> reasons;
  for (const Limit& limit : limits_for(source)) {
    const auto counted = static_cast<std::uint64_t>(std::count_if(
        going.begin(), going.end(), [&](std::uint64_t id) { return limit.counts(held_.at(id)); }));
    // This cannot wrap below zero, because `going` holds distinct ids that are all still counted
    // in limit.held.
    const std::uint64_t held = limit.held - counted;
    // The extra one is the newcomer's own place: with a max of 10, 9 held needs no close, 10 needs
    // one and 12 needs three.
    for (std::uint64_t over = held >= limit.max ? held - limit.max + 1 : 0; over > 0; --over) {
      auto room = pick_room(limit, source, going, now);
      if (!room) {
        note(limit.reason, true, source);
        line = report_due(now);
        lock.unlock();
        if (line) line_(*line);
        return std::unexpected(limit.reason);
      }
      going.push_back(*room);
      reasons.push_back(limit.reason);
    }
  }
  for (std::size_t i = 0; i < going.size(); ++i) {
    // Counted against the source that gives way: the one that held the most.
    note(reasons[i], false, held_.at(going[i]).source);
    drop_held(going[i], reasons[i], closing);
  }
  const std::uint64_t id = next_id_++;
  held_.emplace(id, Held{.source = source, .idle_since = now});
  ++unproven_;
  ++per_address_[source.address];
  ++per_network_[source.network];
  line = report_due(now);
  // The new place is already counted here, so another admit running during the closers sees it.
  lock.unlock();
  closing.run();
  if (line) line_(*line);
  return ConnTicket(shared_from_this(), id);
}

void ConnAdmission::sweep() {
  const TimePoint now = clock_();
  Closing closing;
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    // Ids are gathered first because drop_held erases from held_, which would break the loop
    // walking it.
    std::vector<std::uint64_t> idle;
    for (const auto& [id, held] : held_) {
      // Connections not yet proven are passed over here, however long they idle; so are members
      // and those without a closer.
      if (!held.registered || held.member || !held.close || held.in_use()) continue;
      if (now - held.idle_since >= limits_.idle_bound) idle.push_back(id);
    }
    for (std::uint64_t id : idle) {
      note(kClosedIdle, false, held_.at(id).source);
      drop_held(id, kClosedIdle, closing);
    }
    line = report_due(now);
  }
  closing.run();
  if (line) line_(*line);
}

bool ConnAdmission::wants_address_proof() {
  std::lock_guard lock(mutex_);
  // True from half the unproven limit up: with a max of 7 it starts at 4, since 2 * 4 reaches 7.
  return 2 * unproven_ >= limits_.max_unproven;
}

ConnAdmission::Counts ConnAdmission::counts() {
  std::lock_guard lock(mutex_);
  return Counts{held_.size(), unproven_, per_address_.size()};
}

void ConnAdmission::release(std::uint64_t id) {
  Closing gone;  // its closer is let go with the lock released, and not run
  {
    std::lock_guard lock(mutex_);
    drop_held(id, {}, gone);
  }
}

// Until a closer is set here, pick_room and sweep both pass the place over.
void ConnAdmission::closable(std::uint64_t id, std::function<void(std::string_view)> close,
                             std::function<bool()> spoke) {
  std::lock_guard lock(mutex_);
  if (auto held = held_.find(id); held != held_.end()) {
    held->second.close = std::move(close);
    held->second.spoke = std::move(spoke);
  }
}

void ConnAdmission::proven(std::uint64_t id, bool member) {
  std::lock_guard lock(mutex_);
  auto held = held_.find(id);
  if (held == held_.end()) return;
  // The flag guards the count, so a second call, say to change `member`, does not lower it again.
  // The idle time starts afresh from the proof.
  if (held->second.unproven) --unproven_;
  held->second.unproven = false;
  held->second.registered = true;
  held->second.member = member;
  held->second.idle_since = clock_();
}

void ConnAdmission::in_ceremony(std::uint64_t id, bool running) {
  std::lock_guard lock(mutex_);
  if (auto held = held_.find(id); held != held_.end()) held->second.in_ceremony = running;
}

void ConnAdmission::stream_began(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto held = held_.find(id); held != held_.end()) ++held->second.streams_in_use;
}

void ConnAdmission::stream_ended(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto held = held_.find(id);
  // The zero check keeps the unsigned count from wrapping. Idle time starts only when the last
  // stream ends: of three streams, the first two to end leave idle_since alone.
  if (held == held_.end() || held->second.streams_in_use == 0) return;
  if (--held->second.streams_in_use == 0) held->second.idle_since = clock_();
}

}  // namespace yav::nethost
