/*
 * Converts pairing messages to and from frame bodies. An encoder starts a byte vector with a tag
 * and appends the message's elements. decode_message goes the other way: it puts a WireCursor over
 * the body, reads the tag and lets read_body pick the matching layout. Nothing in a body names its
 * elements, so each encoder and its reader must keep the same order and widths. Failed reads come
 * back as Protocol errors, passed upward by early returns.
 */
#include "pairing/wire.hpp"

#include <algorithm>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "pairing/bytes.hpp"

namespace yav::pairing {
namespace {

// These numbers go on the wire, so renumbering one breaks peers that still use the old value. They
// are unrelated to the variant's order: Hello has tag 1 but index 0, Abort has tag 0 but index 7.
enum Tag : std::uint8_t {
  kAbortTag = 0,
  kHelloTag = 1,
  kAnnounceTag = 2,
  kSpake1Tag = 3,
  kSpake2Tag = 4,
  kConfirmTag = 5,
  kDoneTag = 6,
  kSeedTag = 7,
};

void write_text(std::vector<std::uint8_t>& out, std::string_view text) {
  write_field(out, text_bytes(text));
}

// Returning std::unexpected rather than a full std::expected lets functions with different result
// types share this helper.
std::unexpected<PairingError> fail(std::string text) {
  return std::unexpected(protocol_error(std::move(text)));
}

// Shorthand for the early return of a failed read.
#define YAV_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return std::unexpected(std::move(var.error()))

// Reads in the order encode_seed writes. A failure partway leaves c advanced past the elements
// already read, so callers that need the old position must work on a copy, as
// decode_roster_section does.
std::expected<store::RosterEntry, PairingError> read_member(WireCursor& c) {
  store::RosterEntry member;
  YAV_TRY(pubkey, c.read_text_field("roster pubkey"));
  YAV_TRY(label, c.read_text_field("roster label"));
  YAV_TRY(machine_id, c.read_text_field("roster machine_id"));
  YAV_TRY(address, c.read_field());
  // An empty field means the member has no address. Empty text is not a JSON document, so it
  // cannot be confused with an encoded address.
  if (!address->empty()) {
    auto parsed = base::parse_json_text(bytes_text(*address));
    if (!parsed) return fail("roster address not json");
    member.address = std::move(*parsed).take_value();
  }
  YAV_TRY(last_seen, c.read_text_field("roster last_seen"));
  YAV_TRY(lease, c.read_u64());
  member.pubkey_hex = std::move(*pubkey);
  member.label = std::move(*label);
  member.machine_id = std::move(*machine_id);
  member.last_seen = std::move(*last_seen);
  member.lease_epoch = *lease;
  return member;
}

std::expected<Hello, PairingError> read_hello(WireCursor& c) {
  YAV_TRY(subnet, c.read_text_field("subnet name"));
  YAV_TRY(step, c.read_u64());
  Hello hello{std::move(*subnet), *step, std::nullopt};
  // No flag announces the intro; leftover bytes do. A single stray byte after step is therefore
  // read as the start of a label and fails as truncated.
  if (c.remaining() > 0) {
    YAV_TRY(label, c.read_text_field("intro label"));
    YAV_TRY(machine_id, c.read_text_field("intro machine id"));
    hello.intro = Intro{std::move(*label), std::move(*machine_id)};
  }
  return hello;
}

// The seed has no length prefix because its size is fixed. A body that ends after the epoch is
// accepted and gives empty lists, the same result as a roster section with two zero counts.
std::expected<Seed, PairingError> read_seed(WireCursor& c) {
  YAV_TRY(seed_bytes, c.take_bytes(kTotpSeedLen));
  YAV_TRY(epoch, c.read_u64());
  Seed seed;
  std::copy(seed_bytes->begin(), seed_bytes->end(), seed.seed.begin());
  seed.epoch = *epoch;
  if (c.remaining() > 0) {
    YAV_TRY(roster, decode_roster_section(c));
    seed.members = std::move(roster->members);
    seed.tombstones = std::move(roster->tombstones);
  }
  return seed;
}

std::expected<PairingMessage, PairingError> read_body(WireCursor& c, std::uint8_t tag) {
  switch (tag) {
    case kAbortTag: {
      YAV_TRY(reason, c.read_u8());
      YAV_TRY(value, c.read_u64());
      return Abort{*reason, *value};
    }
    case kHelloTag: {
      YAV_TRY(hello, read_hello(c));
      return std::move(*hello);
    }
    case kAnnounceTag: {
      YAV_TRY(epoch, c.read_u64());
      return Announce{*epoch};
    }
    case kSpake1Tag: {
      YAV_TRY(msg, c.read_field());
      // read_field returns a view into the frame body, so the bytes are copied here to let the
      // message outlive that buffer.
      return Spake1{{msg->begin(), msg->end()}};
    }
    case kSpake2Tag: {
      YAV_TRY(msg, c.read_field());
      YAV_TRY(tag_bytes, c.read_tag());
      return Spake2{{msg->begin(), msg->end()}, *tag_bytes};
    }
    case kConfirmTag: {
      YAV_TRY(tag_bytes, c.read_tag());
      return Confirm{*tag_bytes};
    }
    case kDoneTag: {
      YAV_TRY(accepted, c.read_u8());
      // Any nonzero byte counts as accepted, although encode_done writes only 0 or 1.
      return Done{*accepted != 0};
    }
    case kSeedTag: {
      YAV_TRY(seed, read_seed(c));
      return std::move(*seed);
    }
    default:
      return fail("unknown frame tag " + std::to_string(tag));
  }
}

}  // namespace

std::string_view message_name(const PairingMessage& message) {
  // Indexed by the variant's alternative, so the order must follow PairingMessage. The assertion
  // below catches a missing or extra name but not two swapped ones.
  static constexpr std::string_view kNames[] = {"Hello",   "Announce", "Spake1", "Spake2",
                                                "Confirm", "Done",     "Seed",   "Abort"};
  static_assert(std::size(kNames) == std::variant_size_v<PairingMessage>);
  return kNames[message.index()];
}

std::string PairingError::display() const {
  // There is one overload for each alternative and no catch-all, so a new error kind fails to
  // compile here until it is given a text.
  struct Visitor {
    std::string operator()(const Io& e) const { return "pairing wire io: " + e.text; }
    std::string operator()(const Protocol& e) const {
      return "pairing wire protocol error: " + e.text;
    }
    std::string operator()(const Refused& e) const {
      return "pairing refused: " + e.reason.display();
    }
    std::string operator()(const TotpWindow&) const {
      return "pairing rejected: TOTP step outside the ±1 window";
    }
    std::string operator()(const UnknownSubnet& e) const {
      return "pairing rejected: unknown subnet " + e.subnet;
    }
    std::string operator()(const Spake& e) const { return e.error.display(); }
  };
  return std::visit(Visitor{}, error);
}

PairingError protocol_error(std::string text) {
  return PairingError{PairingError::Protocol{std::move(text)}};
}

// An Abort carries only numbers, so the subnet name has to come from the caller. Only kRetryIn
// uses value: reason 2 with value 30 becomes RetryIn{30}.
PairingError abort_to_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet) {
  using namespace abort_reason;
  switch (reason) {
    case kBusy:
      return PairingError{PairingError::Refused{RateLimitError{RateLimitError::Busy{}}}};
    case kRetryIn:
      return PairingError{PairingError::Refused{RateLimitError{RateLimitError::RetryIn{value}}}};
    case kTotpWindow:
      return PairingError{PairingError::TotpWindow{}};
    case kUnknownSubnet:
      return PairingError{PairingError::UnknownSubnet{std::string(subnet)}};
    // Both confirmation failures become the same error, so the result does not show which side
    // rejected the other.
    case kResponderSpake:
    case kInitiatorConfirm:
      return PairingError{PairingError::Spake{SpakeError{SpakeError::ConfirmFailed{}}}};
    default:
      return protocol_error("unknown abort reason " + std::to_string(reason));
  }
}

PairingError unexpected_message(std::string_view expected, const PairingMessage& received) {
  return protocol_error("expected " + std::string(expected) + ", got " +
                        std::string(message_name(received)));
}

// The inverse of WireCursor::read_field. The three bytes of "abc" become 00 00 00 03 61 62 63.
void write_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  append_be32(out, static_cast<std::uint32_t>(bytes.size()));
  append_bytes(out, bytes);
}

std::vector<std::uint8_t> encode_hello(std::string_view subnet, std::uint64_t step,
                                       const std::optional<Intro>& intro) {
  // Braces make a one-byte vector holding the tag. Parentheses would use the tag as a count of
  // zero bytes.
  std::vector<std::uint8_t> out{kHelloTag};
  write_text(out, subnet);
  append_be64(out, step);
  // An Intro with two empty strings still adds eight length bytes, which is how read_hello tells
  // it from no intro. Subnet "home" without an intro takes 1 + 4 + 4 + 8 = 17 bytes.
  if (intro) {
    write_text(out, intro->label);
    write_text(out, intro->machine_id);
  }
  return out;
}

std::vector<std::uint8_t> encode_announce(std::uint64_t epoch) {
  std::vector<std::uint8_t> out{kAnnounceTag};
  append_be64(out, epoch);
  return out;
}

std::vector<std::uint8_t> encode_spake1(std::span<const std::uint8_t> msg) {
  std::vector<std::uint8_t> out{kSpake1Tag};
  write_field(out, msg);
  return out;
}

std::vector<std::uint8_t> encode_spake2(std::span<const std::uint8_t> msg, const ConfirmTag& tag) {
  std::vector<std::uint8_t> out{kSpake2Tag};
  write_field(out, msg);
  // The tag goes without a length because read_tag takes exactly kTagLen bytes. A msg of n bytes
  // gives a body of 1 + 4 + n + 32.
  append_bytes(out, tag);
  return out;
}

std::vector<std::uint8_t> encode_confirm(const ConfirmTag& tag) {
  std::vector<std::uint8_t> out{kConfirmTag};
  append_bytes(out, tag);
  return out;
}

std::vector<std::uint8_t> encode_done(bool accepted) {
  return {kDoneTag, static_cast<std::uint8_t>(accepted ? 1 : 0)};
}

// value is written for every reason, even those that ignore it, because read_body requires it. The
// body is always 10 bytes.
std::vector<std::uint8_t> encode_abort(std::uint8_t reason, std::uint64_t value) {
  std::vector<std::uint8_t> out{kAbortTag, reason};
  append_be64(out, value);
  return out;
}

std::vector<std::uint8_t> encode_seed(const TotpSeed& seed, std::uint64_t epoch,
                                      std::span<const store::RosterEntry> members,
                                      std::span<const store::Tombstone> tombstones) {
  std::vector<std::uint8_t> out{kSeedTag};
  append_bytes(out, seed);
  append_be64(out, epoch);
  append_be32(out, static_cast<std::uint32_t>(members.size()));
  // This order is repeated in read_member, and the sizes in seed_member_bytes. A change to one
  // needs the same change in the others.
  for (const auto& member : members) {
    write_text(out, member.pubkey_hex);
    write_text(out, member.label);
    write_text(out, member.machine_id);
    // The temporary string lives until write_text returns, so the view passed to it stays valid.
    write_text(out, member.address ? base::dump_compact(*member.address) : std::string());
    write_text(out, member.last_seen);
    append_be64(out, member.lease_epoch);
  }
  append_be32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& tombstone : tombstones) {
    write_text(out, tombstone.pubkey_hex);
    write_text(out, tombstone.stamp);
  }
  return out;
}

// Computes the size without encoding the member, though an address is serialised just to measure
// it. With a 64-character key, a 2-character label, a 3-character machine_id, no address and a
// 20-character last_seen, the sum is 20 + 64 + 2 + 3 + 0 + 20 + 8 = 117.
std::size_t seed_member_bytes(const store::RosterEntry& member) {
  constexpr std::size_t kTexts = 5;
  const std::size_t address = member.address ? base::dump_compact(*member.address).size() : 0;
  return kTexts * 4 + member.pubkey_hex.size() + member.label.size() + member.machine_id.size() +
         address + member.last_seen.size() + 8;
}

std::vector<std::uint8_t> encode_message(const PairingMessage& message) {
  struct Visitor {
    std::vector<std::uint8_t> operator()(const Hello& m) const {
      return encode_hello(m.subnet, m.step, m.intro);
    }
    std::vector<std::uint8_t> operator()(const Announce& m) const {
      return encode_announce(m.epoch);
    }
    std::vector<std::uint8_t> operator()(const Spake1& m) const { return encode_spake1(m.msg); }
    std::vector<std::uint8_t> operator()(const Spake2& m) const {
      return encode_spake2(m.msg, m.tag);
    }
    std::vector<std::uint8_t> operator()(const Confirm& m) const { return encode_confirm(m.tag); }
    std::vector<std::uint8_t> operator()(const Done& m) const { return encode_done(m.accepted); }
    std::vector<std::uint8_t> operator()(const Seed& m) const {
      return encode_seed(m.seed, m.epoch, m.members, m.tombstones);
    }
    std::vector<std::uint8_t> operator()(const Abort& m) const {
      return encode_abort(m.reason, m.value);
    }
  };
  return std::visit(Visitor{}, message);
}

std::expected<std::span<const std::uint8_t>, PairingError> WireCursor::take_bytes(std::size_t n) {
  // Comparing n with what remains avoids computing pos_ + n, which could wrap for a huge n. pos_
  // never passes the end, so remaining() cannot underflow. With 10 bytes and pos_ at 8, asking for
  // 4 fails and pos_ stays at 8.
  if (n > remaining()) return fail("frame truncated");
  const auto bytes = body_.subspan(pos_, n);
  pos_ += n;
  return bytes;
}

std::expected<std::uint8_t, PairingError> WireCursor::read_u8() {
  YAV_TRY(bytes, take_bytes(1));
  return (*bytes)[0];
}

std::expected<std::uint32_t, PairingError> WireCursor::read_u32() {
  YAV_TRY(bytes, take_bytes(4));
  return static_cast<std::uint32_t>(read_be(*bytes));
}

std::expected<std::uint64_t, PairingError> WireCursor::read_u64() {
  YAV_TRY(bytes, take_bytes(8));
  return read_be(*bytes);
}

std::expected<ConfirmTag, PairingError> WireCursor::read_tag() {
  YAV_TRY(bytes, take_bytes(kTagLen));
  ConfirmTag tag;
  std::copy(bytes->begin(), bytes->end(), tag.begin());
  return tag;
}

std::expected<std::span<const std::uint8_t>, PairingError> WireCursor::read_field() {
  // Saved because read_u32 moves past the length before the payload is checked. For 00 00 00 05 61
  // the length is 5 but one byte is left, so pos_ goes back from 4 to 0.
  const std::size_t start = pos_;
  YAV_TRY(length, read_u32());
  if (*length > kMaxFieldLen) {
    pos_ = start;
    return fail("field length out of range");
  }
  auto bytes = take_bytes(*length);
  if (!bytes) pos_ = start;
  return bytes;
}

// The returned string is a copy, independent of the body. If the bytes are not UTF-8 the whole
// field is given back, length included.
std::expected<std::string, PairingError> WireCursor::read_text_field(std::string_view name) {
  const std::size_t start = pos_;
  YAV_TRY(bytes, read_field());
  const std::string_view text = bytes_text(*bytes);
  if (!base::is_valid_utf8(text)) {
    pos_ = start;
    return fail(std::string(name) + " not utf-8");
  }
  return std::string(text);
}

// An empty body fails in read_u8 as truncated, before any tag is looked at.
std::expected<PairingMessage, PairingError> decode_message(std::span<const std::uint8_t> body) {
  WireCursor cursor(body);
  YAV_TRY(tag, cursor.read_u8());
  return read_body(cursor, *tag);
}

std::expected<RosterSection, PairingError> decode_roster_section(WireCursor& cursor) {
  WireCursor c = cursor;  // committed only on success
  RosterSection section;
  YAV_TRY(member_count, c.read_u32());
  // A member takes at least 5 * 4 + 8 = 28 bytes, so a body of 65536 bytes yields at most 2340 of
  // them before a read fails, whatever the count says.
  for (std::uint32_t i = 0; i < *member_count; ++i) {
    YAV_TRY(member, read_member(c));
    section.members.push_back(std::move(*member));
  }
  // This count is required even with no tombstones; a section that stops after its members fails
  // as truncated.
  YAV_TRY(tombstone_count, c.read_u32());
  for (std::uint32_t i = 0; i < *tombstone_count; ++i) {
    YAV_TRY(pubkey, c.read_text_field("tombstone pubkey"));
    YAV_TRY(stamp, c.read_text_field("tombstone stamp"));
    section.tombstones.push_back(store::Tombstone{std::move(*pubkey), "", std::move(*stamp)});
  }
  cursor = c;
  return section;
}

#undef YAV_TRY

}  // namespace yav::pairing
