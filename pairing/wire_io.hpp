#pragma once

// Pairing frames on a stream's halves. A ceremony's stream is a QUIC bidirectional stream, or in
// tests an in-process duplex pipe; both are wrapped in the same two half types here, so the
// ceremonies are written once. Each operation holds its half for its whole run; one task uses a
// half at a time.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "pairing/wire.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint.hpp"
#include "quic/pipe.hpp"
#include "quic/runtime.hpp"

namespace yav::pairing {

class PairSend {
 public:
  explicit PairSend(quic::SendStream stream) : half_(std::move(stream)) {}
  explicit PairSend(quic::PipeWriter pipe) : half_(std::move(pipe)) {}

  // Every byte or the half's error text.
  quic::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes);
  // Ends this direction after what was written.
  quic::Task<std::expected<void, std::string>> finish();

 private:
  std::variant<quic::SendStream, quic::PipeWriter> half_;
};

class PairRecv {
 public:
  explicit PairRecv(quic::RecvStream stream) : half_(std::move(stream)) {}
  explicit PairRecv(quic::PipeReader pipe) : half_(std::move(pipe)) {}

  // Fills `out` or gives the half's error text ("finished early" when the stream ends first).
  quic::Task<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> out);

 private:
  std::variant<quic::RecvStream, quic::PipeReader> half_;
};

// Writes the body's length (big-endian u32) and the body. Io "write len: {}" or
// "write body: {}" when the half fails. A body that no reader takes (empty, or over
// kMaxFrameLen: a Seed with a large roster) is refused before anything is written, with Protocol
// "frame of {} bytes exceeds the limit of 65536" (or "empty frame"), so the sender learns that
// the message cannot be delivered. The half stays open.
[[nodiscard]] quic::Task<std::expected<void, PairingError>> write_pairing_frame(
    PairSend& send, std::span<const std::uint8_t> body);

// One frame, decoded. Io "read len: {}" or "read body: {}" when the half fails or ends early;
// Protocol "frame length {} out of range" for a length of 0 or over kMaxFrameLen, before any
// body byte is read or allocated; then any error of decode_message.
[[nodiscard]] quic::Task<std::expected<PairingMessage, PairingError>> read_pairing_frame(
    PairRecv& recv);

// Writes an Abort frame and, when that worked, finishes the half (its outcome ignored).
[[nodiscard]] quic::Task<std::expected<void, PairingError>> send_abort(PairSend& send,
                                                                       std::uint8_t reason,
                                                                       std::uint64_t value);

// The connection's authenticated peer id as a public key; Protocol "invalid remote id: {}".
[[nodiscard]] std::expected<proto::PublicKey, PairingError> remote_public_key(
    const quic::Connection& connection);

}  // namespace yav::pairing
