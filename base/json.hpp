#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace yav::base {

// Every JSON value of the system: objects keep the order in which their members were read or built.
using Json = nlohmann::ordered_json;

// Why a JSON text or value did not decode into a record. The message is complete and carries no
// line or column; callers that report it put their own words in front.
struct DecodeError {
  std::string message;

  bool operator==(const DecodeError&) const = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

inline std::unexpected<DecodeError> decode_fail(std::string message) {
  return std::unexpected(DecodeError{std::move(message)});
}

}  // namespace yav::base
