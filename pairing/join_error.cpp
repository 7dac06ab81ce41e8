#include "pairing/join_error.hpp"

namespace yav::pairing {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string PairJoinError::display() const {
  return std::visit(
      Overloaded{
          [](const NoSeedHolder& e) { return "no seed-holder found: " + e.text; },
          [](const WrongCode&) { return std::string("pairing confirmation failed (wrong code?)"); },
          [](const Refused& e) {
            if (const auto* retry = std::get_if<RateLimitError::RetryIn>(&e.reason.error)) {
              return "rate-limited \u2014 retry in " + std::to_string(retry->secs) + "s";
            }
            return std::string("responder busy with another ceremony");
          },
          [](const UnknownSubnet& e) { return "responder holds no subnet '" + e.subnet + "'"; },
          [](const ClockSkew&) {
            return std::string("TOTP step rejected \u2014 check this machine's clock");
          },
          [](const Other& e) { return e.text; },
      },
      error);
}

std::string_view PairJoinError::reply_class() const {
  static constexpr std::string_view kClasses[] = {"no-seed-holder", "wrong-code", "rate-limited",
                                                  "unknown-subnet", "clock-skew", "other"};
  return kClasses[error.index()];
}

std::optional<std::uint64_t> PairJoinError::retry_after_secs() const {
  if (const auto* refused = std::get_if<Refused>(&error)) {
    if (const auto* retry = std::get_if<RateLimitError::RetryIn>(&refused->reason.error))
      return retry->secs;
  }
  return std::nullopt;
}

PairJoinError holder_busy(std::string_view transport_text) {
  return PairJoinError{PairJoinError::Other{std::string(kHolderBusyWords) + " (" +
                                            std::string(transport_text) + ")"}};
}

PairJoinError dial_refused(std::string_view reason, std::string_view connect_text) {
  return PairJoinError{
      PairJoinError::Other{"seed holder refused the connection: " + std::string(reason) + " (" +
                           std::string(connect_text) + ")"}};
}

}  // namespace yav::pairing
