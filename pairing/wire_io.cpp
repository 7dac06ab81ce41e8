/*
 * Carries pairing frames over a stream as coroutines. PairSend and PairRecv hide whether a half is
 * a QUIC stream or a pipe by reducing both to success or an error text. The frame functions add
 * the length prefix and turn those texts into Io errors, while bad lengths and undecodable bodies
 * become Protocol errors. A transfer that fails partway leaves the stream in the middle of a
 * frame, so no further frame can be exchanged on it.
 */
#include "pairing/wire_io.hpp"

#include "pairing/bytes.hpp"

namespace yav::pairing {
namespace {

PairingError io_error(std::string_view what, const std::string& text) {
  return PairingError{PairingError::Io{std::string(what) + text}};
}

}  // namespace

quic::Task<std::expected<void, std::string>> PairSend::write_all(
    std::span<const std::uint8_t> bytes) {
  if (auto* stream = std::get_if<quic::SendStream>(&half_))
    co_return co_await stream->write_all(bytes);
  auto written = co_await std::get<quic::PipeWriter>(half_).write_all(bytes);
  if (!written) co_return std::unexpected(std::move(written.error().text));
  co_return std::expected<void, std::string>{};
}

quic::Task<std::expected<void, std::string>> PairSend::finish() {
  if (auto* stream = std::get_if<quic::SendStream>(&half_)) co_return co_await stream->finish();
  // Unlike the stream's finish, the pipe's shutdown is a plain call that is not awaited.
  auto shut = std::get<quic::PipeWriter>(half_).shutdown();
  if (!shut) co_return std::unexpected(std::move(shut.error().text));
  co_return std::expected<void, std::string>{};
}

quic::Task<std::expected<void, std::string>> PairRecv::read_exact(std::span<std::uint8_t> out) {
  if (auto* stream = std::get_if<quic::RecvStream>(&half_))
    co_return co_await stream->read_exact(out);
  auto& pipe = std::get<quic::PipeReader>(half_);
  // A pipe read may return fewer bytes than asked, so out shrinks from the front until it is full:
  // a 4-byte request may take a read of 3 and one of 1. An empty out succeeds without reading.
  while (!out.empty()) {
    auto got = co_await pipe.read(out);
    if (!got) co_return std::unexpected(std::move(got.error().text));
    // out is not empty here, so zero bytes means the pipe has ended. Without this check the loop
    // would never finish.
    if (*got == 0) co_return std::unexpected(std::string("finished early"));
    out = out.subspan(*got);
  }
  co_return std::expected<void, std::string>{};
}

quic::Task<std::expected<void, PairingError>> write_pairing_frame(
    PairSend& send, std::span<const std::uint8_t> body) {
  if (body.empty()) co_return std::unexpected(protocol_error("empty frame"));
  if (body.size() > kMaxFrameLen) {
    co_return std::unexpected(protocol_error("frame of " + std::to_string(body.size()) +
                                             " bytes exceeds the limit of " +
                                             std::to_string(kMaxFrameLen)));
  }
  // The size limit above guarantees that the length fits four bytes; a 10-byte body sends 00 00 00
  // 0a. The array is a local of the coroutine, so the span given to write_all stays valid across
  // suspension.
  const auto length = be_bytes<4>(body.size());
  if (auto written = co_await send.write_all(length); !written) {
    co_return std::unexpected(io_error("write len: ", written.error()));
  }
  if (auto written = co_await send.write_all(body); !written) {
    co_return std::unexpected(io_error("write body: ", written.error()));
  }
  co_return std::expected<void, PairingError>{};
}

quic::Task<std::expected<PairingMessage, PairingError>> read_pairing_frame(PairRecv& recv) {
  std::array<std::uint8_t, 4> length;
  if (auto read = co_await recv.read_exact(length); !read) {
    co_return std::unexpected(io_error("read len: ", read.error()));
  }
  const std::uint64_t n = read_be(length);
  // Checked before the allocation below, which therefore never exceeds kMaxFrameLen. 00 01 00 00
  // is 65536 and passes; 00 01 00 01 is 65537 and fails.
  if (n == 0 || n > kMaxFrameLen) {
    co_return std::unexpected(PairingError{
        PairingError::Protocol{"frame length " + std::to_string(n) + " out of range", n}});
  }
  std::vector<std::uint8_t> body(n);
  if (auto read = co_await recv.read_exact(body); !read) {
    co_return std::unexpected(io_error("read body: ", read.error()));
  }
  co_return decode_message(body);
}

quic::Task<std::expected<void, PairingError>> send_abort(PairSend& send, std::uint8_t reason,
                                                         std::uint64_t value) {
  // Kept in a local because write_pairing_frame takes only a view, which must stay valid until the
  // write completes.
  const auto body = encode_abort(reason, value);
  auto written = co_await write_pairing_frame(send, body);
  if (!written) co_return written;
  (void)co_await send.finish();
  co_return std::expected<void, PairingError>{};
}

std::expected<proto::PublicKey, PairingError> remote_public_key(
    const quic::Connection& connection) {
  const quic::NodeId id = connection.remote_id();
  auto key = proto::public_key_from_bytes(id);
  if (!key) return std::unexpected(protocol_error("invalid remote id: " + key.error().display()));
  return *key;
}

}  // namespace yav::pairing
