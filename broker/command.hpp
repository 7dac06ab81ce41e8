#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/json_codec.hpp"

namespace yav::broker {

// What a broker command gives its connection loop: success (some with an id for the connection's
// bookkeeping) or an error text, which the loop sends to the brain as an "error" event before it
// reads the next command.
template <class T = void>
using CommandResult = std::expected<T, std::string>;

inline std::unexpected<std::string> command_error(std::string text) {
  return std::unexpected(std::move(text));
}

// The request record R of a command of `kind`; "bad <kind> payload: <decoder's message>".
template <class R>
[[nodiscard]] CommandResult<R> decode_request(const base::Json& payload, std::string_view kind) {
  auto request = base::decode_payload<R>(payload);
  if (!request) {
    return command_error("bad " + std::string(kind) + " payload: " + request.error().message);
  }
  return std::move(*request);
}

// The bytes of a request's `data_b64`; "bad <kind> base64: <decoder's message>".
[[nodiscard]] inline CommandResult<std::vector<std::uint8_t>> decode_request_b64(
    std::string_view data_b64, std::string_view kind) {
  auto bytes = base::decode_b64(data_b64);
  if (!bytes) {
    return command_error("bad " + std::string(kind) + " base64: " + bytes.error().message());
  }
  return std::move(*bytes);
}

}  // namespace yav::broker
