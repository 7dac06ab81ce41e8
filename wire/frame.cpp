/*
 * Builds the envelopes for hello, error and brain-restarted messages and judges the hello a peer
 * sends. Outgoing records pass through `record_envelope` into `new_envelope`, which stamps the
 * protocol version. An incoming hello is tested in stages (kind, payload shape, version, role),
 * and the first stage that fails supplies the error text.
 */
#include "wire/frame.hpp"

#include "base/json_error.hpp"

namespace yav::wire {

Envelope new_envelope(std::string_view kind, Json payload) {
  return Envelope{kProtocolVersion, std::string(kind), std::move(payload)};
}

std::string_view role_display(Role role) { return role == Role::broker ? "Broker" : "Brain"; }

// The variant has two alternatives, so once `get_if` finds no version error, `std::get` finds the
// role error. A peer at version 0 gives "peer protocol version 0 below minimum supported 1".
std::string HandshakeError::display() const {
  if (const auto* v = std::get_if<IncompatibleVersion>(&error)) {
    return "peer protocol version " + std::to_string(v->peer) + " below minimum supported " +
           std::to_string(v->min_supported);
  }
  const auto& r = std::get<UnexpectedRole>(error);
  return "expected peer role " + std::string(role_display(r.expected)) + ", got " +
         std::string(role_display(r.got));
}

std::string HandshakeError::debug() const {
  if (const auto* v = std::get_if<IncompatibleVersion>(&error)) {
    return "IncompatibleVersion { peer: " + std::to_string(v->peer) +
           ", min_supported: " + std::to_string(v->min_supported) + " }";
  }
  const auto& r = std::get<UnexpectedRole>(error);
  return "UnexpectedRole { expected: " + std::string(role_display(r.expected)) +
         ", got: " + std::string(role_display(r.got)) + " }";
}

Hello new_hello(Role role) { return Hello{kProtocolVersion, role}; }

std::expected<void, HandshakeError> validate_hello(const Hello& hello, Role expected) {
  // A lower bound only: with a minimum of 1, version 0 is refused, while version 2 goes on to the
  // role check.
  if (hello.protocol_version < kMinSupportedVersion) {
    return std::unexpected(
        HandshakeError{IncompatibleVersion{hello.protocol_version, kMinSupportedVersion}});
  }
  if (hello.role != expected) {
    return std::unexpected(HandshakeError{UnexpectedRole{expected, hello.role}});
  }
  return {};
}

Envelope hello_envelope(Role role) { return record_envelope("hello", new_hello(role)); }

IoResult<Hello> check_hello(const Envelope& envelope, Role expected) {
  using base::IoErrorKind;
  // Tested before the payload is decoded, so a message of another kind is reported by that kind
  // and not by some field its payload lacks.
  if (envelope.kind != "hello") {
    return base::io_fail(IoErrorKind::invalid_data,
                         "expected hello frame, got kind " + base::quoted_text(envelope.kind));
  }
  auto hello = base::decode_payload<Hello>(envelope.payload);
  if (!hello) return base::io_fail(IoErrorKind::invalid_data, hello.error().message);
  if (auto valid = validate_hello(*hello, expected); !valid) {
    return base::io_fail(IoErrorKind::invalid_data, valid.error().display());
  }
  return *hello;
}

Envelope error_envelope(std::string_view message) {
  return record_envelope("error", ErrorEvent{std::string(message)});
}

Envelope brain_restarted_envelope(bool honored) {
  return record_envelope("brain-restarted", BrainRestarted{honored});
}

}  // namespace yav::wire
