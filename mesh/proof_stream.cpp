/*
 * Carries length-prefixed frames over a pair of send and receive halves, backed by either a QUIC
 * stream or a pipe. A link opens or accepts a QUIC stream and wraps its two halves; the frame
 * functions see only the half interfaces, so they work the same over both transports. The QUIC
 * halves share their link's failure flag, which is set here and not cleared, so an early failure
 * stays visible. Pipe halves report failure through return values alone.
 */
#include "mesh/proof_stream.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace yav::mesh {

namespace {

// What a reader holds at once of a frame it drops.
constexpr std::size_t kDropPiece = 16 * 1024;

// The halves of a QUIC stream note their failures in `failed`.
class QuicSend final : public ProofSendHalf {
 public:
  QuicSend(quic::SendStream stream, std::shared_ptr<bool> failed)
      : stream_(std::move(stream)), failed_(std::move(failed)) {}
  quic::Task<bool> write_all(std::span<const std::uint8_t> bytes) override {
    const bool written = (co_await stream_.write_all(bytes)).has_value();
    if (!written) *failed_ = true;
    co_return written;
  }
  // The result is dropped: a failed finish neither reaches the caller nor sets the flag.
  quic::Task<void> finish() override { (void)co_await stream_.finish(); }

 private:
  quic::SendStream stream_;
  std::shared_ptr<bool> failed_;
};

class QuicRecv final : public ProofRecvHalf {
 public:
  QuicRecv(quic::RecvStream stream, std::shared_ptr<bool> failed)
      : stream_(std::move(stream)), failed_(std::move(failed)) {}
  quic::Task<bool> read_exact(std::span<std::uint8_t> out) override {
    const bool read = (co_await stream_.read_exact(out)).has_value();
    if (!read) *failed_ = true;
    co_return read;
  }

 private:
  quic::RecvStream stream_;
  std::shared_ptr<bool> failed_;
};

class PipeSend final : public ProofSendHalf {
 public:
  explicit PipeSend(quic::PipeWriter writer) : writer_(std::move(writer)) {}
  quic::Task<bool> write_all(std::span<const std::uint8_t> bytes) override {
    co_return (co_await writer_.write_all(bytes)).has_value();
  }
  quic::Task<void> finish() override {
    (void)writer_.shutdown();
    co_return;
  }

 private:
  quic::PipeWriter writer_;
};

class PipeRecv final : public ProofRecvHalf {
 public:
  explicit PipeRecv(quic::PipeReader reader) : reader_(std::move(reader)) {}
  quic::Task<bool> read_exact(std::span<std::uint8_t> out) override {
    // One read may give fewer bytes than asked, so `out` shrinks until it is full: 10 wanted may
    // arrive as 4, then 6. Zero bytes means the writer has ended, which fails a partial read.
    while (!out.empty()) {
      auto n = co_await reader_.read(out);
      if (!n || *n == 0) co_return false;
      out = out.subspan(*n);
    }
    co_return true;
  }

 private:
  quic::PipeReader reader_;
};

ProofStream quic_proof_stream(quic::BiStream stream, const std::shared_ptr<bool>& failed) {
  return ProofStream{std::make_unique<QuicSend>(std::move(stream.send), failed),
                     std::make_unique<QuicRecv>(std::move(stream.recv), failed)};
}

}  // namespace

proto::PublicKeyBytes QuicProofLink::remote_id() const { return conn_.remote_id(); }

quic::Task<std::optional<ProofStream>> QuicProofLink::open_stream() {
  auto stream = co_await conn_.open_bi();
  if (!stream) {
    *failed_ = true;
    co_return std::nullopt;
  }
  co_return quic_proof_stream(std::move(*stream), failed_);
}

quic::Task<std::optional<ProofStream>> QuicProofLink::accept_stream() {
  auto stream = co_await conn_.accept_bi();
  if (!stream) {
    *failed_ = true;
    co_return std::nullopt;
  }
  co_return quic_proof_stream(std::move(*stream), failed_);
}

ProofStream pipe_proof_stream(quic::PipeEnd end) {
  auto [reader, writer] = std::move(end).split();
  return ProofStream{std::make_unique<PipeSend>(std::move(writer)),
                     std::make_unique<PipeRecv>(std::move(reader))};
}

// Gives nullopt for a failed read, a zero length and a length over `max` alike. Over QUIC only the
// failed read also sets the link's flag.
quic::Task<std::optional<std::vector<std::uint8_t>>> read_proof_frame(ProofRecvHalf& recv,
                                                                      std::size_t max,
                                                                      std::size_t drop_max) {
  std::array<std::uint8_t, 4> header{};
  if (!co_await recv.read_exact(header)) co_return std::nullopt;
  // Big-endian length: 00 00 01 2C gives 300. Widening each byte first keeps the shifts out of
  // signed int.
  const std::size_t len = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                          (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  // A moderately oversized body is read and thrown away, leaving the stream at the next frame.
  // With 40000 bytes the pieces are 16384, 16384 and 7232. Above `drop_max` the body stays unread,
  // so no further frame can be read from that stream.
  if (len > max && len <= drop_max) {
    std::vector<std::uint8_t> piece(std::min(len, kDropPiece));
    for (std::size_t left = len; left > 0;) {
      const std::size_t n = std::min(left, piece.size());
      if (!co_await recv.read_exact(std::span(piece).first(n))) break;
      left -= n;
    }
    co_return std::nullopt;
  }
  // Checked before the allocation, so the announced length cannot claim more than `max` bytes.
  if (len == 0 || len > max) co_return std::nullopt;
  std::vector<std::uint8_t> bytes(len);
  if (!co_await recv.read_exact(bytes)) co_return std::nullopt;
  co_return bytes;
}

// An empty `bytes` still sends a header, but `read_proof_frame` refuses a zero length.
quic::Task<bool> write_proof_frame(ProofSendHalf& send, std::span<const std::uint8_t> bytes) {
  const auto len = static_cast<std::uint32_t>(bytes.size());
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  if (!co_await send.write_all(header)) co_return false;
  co_return co_await send.write_all(bytes);
}

}  // namespace yav::mesh
