#pragma once

// The pairing wire's messages, their frame bodies and the error type of the ceremonies. A frame
// is a big-endian u32 length N (1 to kMaxFrameLen) and N body bytes: a tag byte, then the
// message's elements (integers big-endian; fields a u32 length and the bytes). Decoding never
// allocates more than the body holds; bytes after a message's last element are ignored. No
// state; any thread may call these.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pairing/ratelimit.hpp"
#include "pairing/spake.hpp"
#include "pairing/totp.hpp"
#include "pairing/transcript.hpp"
#include "store/roster.hpp"

namespace yav::pairing {

inline constexpr std::size_t kMaxFrameLen = 65'536;
inline constexpr std::size_t kMaxFieldLen = 65'536;

// The joiner's self-introduction.
struct Intro {
  std::string label;
  std::string machine_id;
  bool operator==(const Intro&) const = default;
};

struct Hello {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<Intro> intro;
  bool operator==(const Hello&) const = default;
};
struct Announce {
  std::uint64_t epoch = 0;
  bool operator==(const Announce&) const = default;
};
struct Spake1 {
  std::vector<std::uint8_t> msg;
  bool operator==(const Spake1&) const = default;
};
struct Spake2 {
  std::vector<std::uint8_t> msg;
  ConfirmTag tag{};
  bool operator==(const Spake2&) const = default;
};
struct Confirm {
  ConfirmTag tag{};
  bool operator==(const Confirm&) const = default;
};
struct Done {
  bool accepted = false;
  bool operator==(const Done&) const = default;
};
// Members and tombstones travel without their subnet (it is the ceremony's); decoded ones have
// an empty subnet for the receiver to fill in.
struct Seed {
  TotpSeed seed{};
  std::uint64_t epoch = 0;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const Seed&) const = default;
};
struct Abort {
  std::uint8_t reason = 0;
  std::uint64_t value = 0;
  bool operator==(const Abort&) const = default;
};

using PairingMessage = std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort>;

// "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed" or "Abort".
[[nodiscard]] std::string_view message_name(const PairingMessage& message);

// The only abort reasons any side sends.
namespace abort_reason {
inline constexpr std::uint8_t kBusy = 1;
inline constexpr std::uint8_t kRetryIn = 2;
inline constexpr std::uint8_t kTotpWindow = 3;
inline constexpr std::uint8_t kUnknownSubnet = 4;
inline constexpr std::uint8_t kResponderSpake = 5;
inline constexpr std::uint8_t kInitiatorConfirm = 6;
}  // namespace abort_reason

struct PairingError {
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };
  struct Protocol {
    std::string text;
    // The length a frame announced when that length was out of range; 0 otherwise.
    std::uint64_t frame_length = 0;
    bool operator==(const Protocol&) const = default;
  };
  struct Refused {
    RateLimitError reason;
    bool operator==(const Refused&) const = default;
  };
  struct TotpWindow {
    bool operator==(const TotpWindow&) const = default;
  };
  struct UnknownSubnet {
    std::string subnet;
    bool operator==(const UnknownSubnet&) const = default;
  };
  struct Spake {
    SpakeError error;
    bool operator==(const Spake&) const = default;
  };
  std::variant<Io, Protocol, Refused, TotpWindow, UnknownSubnet, Spake> error;

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown subnet {}",
  // or the SPAKE2 error's own text.
  [[nodiscard]] std::string display() const;
  bool operator==(const PairingError&) const = default;
};

[[nodiscard]] PairingError protocol_error(std::string text);

// What the initiator makes of a received Abort; `subnet` is its own subnet name.
[[nodiscard]] PairingError abort_to_error(std::uint8_t reason, std::uint64_t value,
                                          std::string_view subnet);
// Protocol "expected <expected>, got <received's kind>".
[[nodiscard]] PairingError unexpected_message(std::string_view expected,
                                              const PairingMessage& received);

// Encoders: one frame body each (tag byte and elements, no length prefix). They do not check
// lengths; the frame writer refuses a body that no reader would take.
void write_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::vector<std::uint8_t> encode_hello(std::string_view subnet, std::uint64_t step,
                                                     const std::optional<Intro>& intro);
[[nodiscard]] std::vector<std::uint8_t> encode_announce(std::uint64_t epoch);
[[nodiscard]] std::vector<std::uint8_t> encode_spake1(std::span<const std::uint8_t> msg);
[[nodiscard]] std::vector<std::uint8_t> encode_spake2(std::span<const std::uint8_t> msg,
                                                      const ConfirmTag& tag);
[[nodiscard]] std::vector<std::uint8_t> encode_confirm(const ConfirmTag& tag);
[[nodiscard]] std::vector<std::uint8_t> encode_done(bool accepted);
[[nodiscard]] std::vector<std::uint8_t> encode_abort(std::uint8_t reason, std::uint64_t value);
// Always writes the roster section, two zero counts for empty lists. A member's address goes as
// compact JSON, or as an empty field when it has none.
[[nodiscard]] std::vector<std::uint8_t> encode_seed(const TotpSeed& seed, std::uint64_t epoch,
                                                    std::span<const store::RosterEntry> members,
                                                    std::span<const store::Tombstone> tombstones);
// The bytes one member takes in a Seed's body.
[[nodiscard]] std::size_t seed_member_bytes(const store::RosterEntry& member);
// The body of any message.
[[nodiscard]] std::vector<std::uint8_t> encode_message(const PairingMessage& message);

// A read position in one frame body. Every reader consumes what it returns and leaves the
// position unchanged when it fails; every failure is Protocol.
class WireCursor {
 public:
  explicit WireCursor(std::span<const std::uint8_t> body) : body_(body) {}
  [[nodiscard]] std::size_t remaining() const { return body_.size() - pos_; }
  [[nodiscard]] std::size_t position() const { return pos_; }

  [[nodiscard]] std::expected<std::span<const std::uint8_t>, PairingError> take_bytes(
      std::size_t n);
  [[nodiscard]] std::expected<std::uint8_t, PairingError> read_u8();
  [[nodiscard]] std::expected<std::uint32_t, PairingError> read_u32();
  [[nodiscard]] std::expected<std::uint64_t, PairingError> read_u64();
  [[nodiscard]] std::expected<ConfirmTag, PairingError> read_tag();
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, PairingError> read_field();
  // A field that must be UTF-8; `name` completes the error text "<name> not utf-8".
  [[nodiscard]] std::expected<std::string, PairingError> read_text_field(std::string_view name);

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

[[nodiscard]] std::expected<PairingMessage, PairingError> decode_message(
    std::span<const std::uint8_t> body);

struct RosterSection {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
};
// Counts have no limit of their own: the lists grow one entry at a time, so a count larger than
// the body can hold ends in "frame truncated".
[[nodiscard]] std::expected<RosterSection, PairingError> decode_roster_section(WireCursor& cursor);

}  // namespace yav::pairing
