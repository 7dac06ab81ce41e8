#pragma once

// The envelope every IPC frame carries, the hello that opens a connection, and the two generic
// broker answers ("error" and "brain-restarted").

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"

namespace yav::wire {

using base::IoResult;
using base::Json;

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMinSupportedVersion = 1;

struct Envelope {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string kind;
  Json payload;  // a missing payload reads as null

  bool operator==(const Envelope&) const = default;
};

constexpr auto json_schema(std::type_identity<Envelope>) {
  using enum base::Presence;
  return base::record_schema<Envelope>(
      "Envelope", base::field("protocol_version", &Envelope::protocol_version, required),
      base::field("kind", &Envelope::kind, required),
      base::field("payload", &Envelope::payload, defaulted));
}

[[nodiscard]] Envelope new_envelope(std::string_view kind, Json payload);

// The envelope of one of the system's own records under `kind`.
template <class R>
[[nodiscard]] Envelope record_envelope(std::string_view kind, const R& record) {
  return new_envelope(kind, base::to_json(record));
}

enum class Role { broker, brain };

constexpr auto json_enum_schema(std::type_identity<Role>) {
  return base::enum_schema<Role>({{Role::broker, "broker"}, {Role::brain, "brain"}});
}

// "Broker" or "Brain", as messages show a role.
[[nodiscard]] std::string_view role_display(Role role);

struct Hello {
  std::uint32_t protocol_version = kProtocolVersion;
  Role role = Role::brain;

  bool operator==(const Hello&) const = default;
};

constexpr auto json_schema(std::type_identity<Hello>) {
  using enum base::Presence;
  return base::record_schema<Hello>(
      "Hello", base::field("protocol_version", &Hello::protocol_version, required),
      base::field("role", &Hello::role, required));
}

struct IncompatibleVersion {
  std::uint32_t peer = 0;
  std::uint32_t min_supported = kMinSupportedVersion;
};
struct UnexpectedRole {
  Role expected = Role::brain;
  Role got = Role::brain;
};
struct HandshakeError {
  std::variant<IncompatibleVersion, UnexpectedRole> error;

  // "peer protocol version {} below minimum supported {}" / "expected peer role {}, got {}".
  [[nodiscard]] std::string display() const;
  // UnexpectedRole { expected: Brain, got: Broker }
  [[nodiscard]] std::string debug() const;
};

[[nodiscard]] Hello new_hello(Role role);

// A version below the minimum is reported before a wrong role.
[[nodiscard]] std::expected<void, HandshakeError> validate_hello(const Hello& hello, Role expected);

// The hello frame's envelope: kind "hello", payload Hello{1, role}.
[[nodiscard]] Envelope hello_envelope(Role role);

// Checks that `envelope`, the first frame of a connection, is a valid hello from a peer of role
// `expected`; every failure is invalid data with the handshake's text.
[[nodiscard]] IoResult<Hello> check_hello(const Envelope& envelope, Role expected);

struct ErrorEvent {
  std::string message;
};

constexpr auto json_schema(std::type_identity<ErrorEvent>) {
  using enum base::Presence;
  return base::record_schema<ErrorEvent>("ErrorEvent",
                                         base::field("message", &ErrorEvent::message, required));
}

struct BrainRestarted {
  bool honored = false;
};

constexpr auto json_schema(std::type_identity<BrainRestarted>) {
  using enum base::Presence;
  return base::record_schema<BrainRestarted>(
      "BrainRestarted", base::field("honored", &BrainRestarted::honored, required));
}

[[nodiscard]] Envelope error_envelope(std::string_view message);
[[nodiscard]] Envelope brain_restarted_envelope(bool honored);

}  // namespace yav::wire
