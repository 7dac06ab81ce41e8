#include "nethost/conn_admission.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "base/trace.hpp"

namespace yav::nethost {

namespace {

// How many source networks the line names.
constexpr std::size_t kBusiestShown = 3;

std::string v4_text(const std::uint8_t* ip, bool network) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         (network ? std::string("0/24") : std::to_string(ip[3]) + "/32");
}

}  // namespace

SourcePrefixes source_prefixes(const quic::SocketAddr& from) {
  const auto& ip = from.ip;
  const bool mapped = from.v6 &&
                      std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
                      ip[10] == 0xff && ip[11] == 0xff;
  if (!from.v6 || mapped) {
    const std::uint8_t* v4 = from.v6 ? ip.data() + 12 : ip.data();
    return SourcePrefixes{v4_text(v4, false), v4_text(v4, true)};
  }
  std::array<std::uint8_t, 16> prefix{};
  std::copy(ip.begin(), ip.begin() + 8, prefix.begin());
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, prefix.data(), text, sizeof text);
  std::string network = std::string(text) + "/64";
  return SourcePrefixes{network, network};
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

void ConnTicket::closable(std::function<void(std::string_view reason)> close) {
  if (admission_) admission_->closable(id_, std::move(close));
}

void ConnTicket::proven(std::uint64_t conn_id, bool member) {
  if (admission_) admission_->proven(id_, conn_id, member);
}

void ConnTicket::in_ceremony(bool running) {
  if (admission_) admission_->in_ceremony(id_, running);
}

void ConnTicket::release() {
  if (!admission_) return;
  admission_->release(id_);
  admission_.reset();
}

ConnAdmission::ConnAdmission(const ConnLimits& limits, Clock clock, Line line)
    : limits_(limits),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      line_(line ? std::move(line) : Line([](std::string_view text) { base::diag_line(text); })) {}

void ConnAdmission::Closing::run() {
  for (auto& [close, reason] : closes) close(reason);
  closes.clear();
}

std::vector<ConnAdmission::Limit> ConnAdmission::limits_for(const SourcePrefixes& source) {
  const auto count_of = [](const std::map<std::string, std::uint64_t>& map,
                           const std::string& key) -> std::uint64_t {
    auto found = map.find(key);
    return found == map.end() ? 0 : found->second;
  };
  return {
      {kRefusedTooMany, held_.size(), limits_.max_conns, [](const Held&) { return true; }},
      {kRefusedTooManyFromAddress, count_of(per_address_, source.address), limits_.max_per_address,
       [address = source.address](const Held& h) { return h.source.address == address; }},
      {kRefusedTooManyFromPrefix, count_of(per_network_, source.network), limits_.max_per_prefix,
       [network = source.network](const Held& h) { return h.source.network == network; }},
      {kRefusedTooManyUnproven, unproven_, limits_.max_unproven,
       [](const Held& h) { return h.unproven; }},
  };
}

std::optional<std::uint64_t> ConnAdmission::pick_room(const Limit& limit,
                                                      const std::set<std::uint64_t>& busy) {
  // Not the unproven first: without a membership source a joiner's ceremony is unproven, and
  // would go before every silent registered connection of a stranger.
  std::optional<std::uint64_t> pick;
  TimePoint oldest{};
  for (const auto& [id, held] : held_) {
    if (!held.close || held.member || held.in_ceremony || !limit.counts(held)) continue;
    if (held.conn_id && busy.contains(*held.conn_id)) continue;
    if (!pick || held.idle_since < oldest) {
      pick = id;
      oldest = held.idle_since;
    }
  }
  return pick;
}

void ConnAdmission::drop_held(std::uint64_t id, std::string_view reason, Closing& closing) {
  auto held = held_.find(id);
  if (held == held_.end()) return;
  const auto leave = [](std::map<std::string, std::uint64_t>& map, const std::string& key) {
    auto found = map.find(key);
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

std::optional<std::string> ConnAdmission::report_due(TimePoint now) {
  if (refused_by_.empty() && closed_by_.empty()) return std::nullopt;
  if (last_report_ && now - *last_report_ < kAdmissionReportInterval) return std::nullopt;
  last_report_ = now;
  std::uint64_t refused = 0, closed = 0;
  for (const auto& [reason, count] : refused_by_) refused += count;
  for (const auto& [reason, count] : closed_by_) closed += count;
  std::string line = "net host: incoming connections refused " + std::to_string(refused) +
                     ", closed " + std::to_string(closed) + " (";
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
  std::set<std::uint64_t> busy;
  bool busy_known = !busy_;
  Closing closing;
  std::optional<std::string> line;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto limits = limits_for(source);
    const auto full = std::find_if(limits.begin(), limits.end(),
                                   [](const Limit& limit) { return limit.held >= limit.max; });
    if (full == limits.end()) break;
    if (!busy_known) {
      // The stream table is read without this lock held; what changed meanwhile is looked at anew.
      lock.unlock();
      busy = busy_();
      busy_known = true;
      lock.lock();
      continue;
    }
    auto room = pick_room(*full, busy);
    if (!room) {
      note(full->reason, true, source);
      line = report_due(now);
      lock.unlock();
      closing.run();
      if (line) line_(*line);
      return std::unexpected(full->reason);
    }
    note(full->reason, false, source);
    drop_held(*room, full->reason, closing);
  }
  const std::uint64_t id = next_id_++;
  held_.emplace(id, Held{source, true, false, std::nullopt, now, {}});
  ++unproven_;
  ++per_address_[source.address];
  ++per_network_[source.network];
  line = report_due(now);
  lock.unlock();
  closing.run();
  if (line) line_(*line);
  return ConnTicket(shared_from_this(), id);
}

void ConnAdmission::sweep() {
  std::set<std::uint64_t> busy;
  if (busy_) busy = busy_();
  const TimePoint now = clock_();
  Closing closing;
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> idle;
    for (auto& [id, held] : held_) {
      if (!held.conn_id || held.member || !held.close) continue;
      if (busy.contains(*held.conn_id)) {
        held.idle_since = now;
      } else if (now - held.idle_since >= limits_.idle_bound) {
        idle.push_back(id);
      }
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

void ConnAdmission::closable(std::uint64_t id, std::function<void(std::string_view)> close) {
  std::lock_guard lock(mutex_);
  if (auto held = held_.find(id); held != held_.end()) held->second.close = std::move(close);
}

void ConnAdmission::proven(std::uint64_t id, std::uint64_t conn_id, bool member) {
  std::lock_guard lock(mutex_);
  auto held = held_.find(id);
  if (held == held_.end()) return;
  if (held->second.unproven) --unproven_;
  held->second.unproven = false;
  held->second.member = member;
  held->second.conn_id = conn_id;
  held->second.idle_since = clock_();
}

void ConnAdmission::in_ceremony(std::uint64_t id, bool running) {
  std::lock_guard lock(mutex_);
  if (auto held = held_.find(id); held != held_.end()) held->second.in_ceremony = running;
}

}  // namespace yav::nethost
