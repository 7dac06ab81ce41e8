/*
 * Turns the reason a join failed into what is read from it: words for the user, a reply class and
 * a wait in seconds. The words and the wait go by the type of the variant's alternative, the class
 * by its position. The free functions at the end put busy, refused and closed connections into
 * Other, so these share one class and differ by their text alone.
 */
#include "pairing/join_error.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/printable.hpp"

namespace yav::pairing {

namespace {

// Joins the lambdas into one visitor; std::visit needs a match for each alternative, so one added
// without a lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string PairJoinError::display() const {
  return base::printable(std::visit(
      Overloaded{
          [](const NoSeedHolder& e) { return "no seed-holder found: " + e.text; },
          [](const WrongCode&) { return std::string("pairing confirmation failed (wrong code?)"); },
          [](const Refused& e) {
            // Only RetryIn carries seconds: 30 reads "retry in 30s", and another refusal gets the
            // words below.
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
      error));
}

std::string_view PairJoinError::reply_class() const {
  // Kept in the order of the variant's alternatives, since index() picks the name: UnknownSubnet,
  // at 3, gives "unknown-subnet".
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

PairJoinError dial_refused(std::span<const quic::ConnectError::Refusal> refusals) {
  // Each address of the holder is usually refused for the same reason.
  std::vector<std::pair<std::string_view, std::string>> by_reason;
  for (const auto& refusal : refusals) {
    // A linear search keeps reasons in the order first met: busy from A, full from B, busy from C
    // gives "busy (A, C); full (B)".
    auto same = std::find_if(by_reason.begin(), by_reason.end(),
                             [&](const auto& given) { return given.first == refusal.reason; });
    if (same == by_reason.end()) {
      by_reason.emplace_back(refusal.reason, refusal.address.to_string());
    } else {
      same->second += ", " + refusal.address.to_string();
    }
  }
  std::string text = "seed holder refused the connection: ";
  for (std::size_t i = 0; i < by_reason.size(); ++i) {
    if (i > 0) text += "; ";
    text += std::string(by_reason[i].first) + " (" + by_reason[i].second + ")";
  }
  return PairJoinError{PairJoinError::Other{std::move(text)}};
}

PairJoinError holder_closed(std::string_view reason) {
  std::string text = "seed holder closed the connection";
  // Without a reason the text ends here, with no dangling colon.
  if (!reason.empty()) text += ": " + std::string(reason);
  return PairJoinError{PairJoinError::Other{std::move(text)}};
}

}  // namespace yav::pairing
