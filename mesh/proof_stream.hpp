#pragma once

// The stream the seed proof and the exchanges after it run on, as two halves the proof code sees
// without knowing what carries them: a QUIC stream between two nodes, or an in-process duplex
// pipe. Also the proof frame: a u32 big-endian length, then that many bytes of one message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "proto/identity.hpp"
#include "quic/endpoint.hpp"
#include "quic/pipe.hpp"
#include "quic/runtime.hpp"

namespace yav::mesh {

// The largest frame a reader accepts, at every read of the proof and of the exchanges.
inline constexpr std::size_t kProofFrameMax = 65'536;

class ProofSendHalf {
 public:
  virtual ~ProofSendHalf() = default;
  // True when every byte was handed on.
  virtual quic::Task<bool> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends this direction after the bytes written; failures are of no interest to the proof.
  virtual quic::Task<void> finish() = 0;
};

class ProofRecvHalf {
 public:
  virtual ~ProofRecvHalf() = default;
  // True when `out` was filled; false on an error or an end of stream first.
  virtual quic::Task<bool> read_exact(std::span<std::uint8_t> out) = 0;
};

struct ProofStream {
  std::unique_ptr<ProofSendHalf> send;
  std::unique_ptr<ProofRecvHalf> recv;
};

// The connection a proof runs over: the peer's claimed id and the one stream it opens or
// accepts.
class ProofLink {
 public:
  virtual ~ProofLink() = default;
  [[nodiscard]] virtual proto::PublicKeyBytes remote_id() const = 0;
  virtual quic::Task<std::optional<ProofStream>> open_stream() = 0;
  virtual quic::Task<std::optional<ProofStream>> accept_stream() = 0;
};

// A QUIC connection's first bidirectional stream. The link borrows the connection.
class QuicProofLink final : public ProofLink {
 public:
  explicit QuicProofLink(const quic::Connection& conn) : conn_(conn) {}
  [[nodiscard]] proto::PublicKeyBytes remote_id() const override;
  quic::Task<std::optional<ProofStream>> open_stream() override;
  quic::Task<std::optional<ProofStream>> accept_stream() override;
  // True once opening or accepting the stream, or a read or a write on it, failed: a proof that
  // then gave nothing ended with its stream, whatever the peer would have proved.
  [[nodiscard]] bool stream_failed() const { return *failed_; }

 private:
  const quic::Connection& conn_;
  // Shared with the stream's halves, which may outlive the link.
  std::shared_ptr<bool> failed_ = std::make_shared<bool>(false);
};

// One end of an in-process duplex pipe as a proof stream.
[[nodiscard]] ProofStream pipe_proof_stream(quic::PipeEnd end);

// The most bytes a reader reads past of a frame it refuses for its length. A roster offered for
// many subnets at once can outgrow a frame; anything beyond this is no roster.
inline constexpr std::size_t kProofFrameDropMax = 16 * 1024 * 1024;

// Reads one frame: none on a read failure, an early end, or a length of 0 or above `max`. The
// bytes of a frame longer than `max` are read and dropped when there are at most `drop_max` of
// them, a piece at a time, which leaves the stream at the next frame; otherwise the rest of the
// stream is left unread. The buffer is sized by the length, which is at most `max`.
quic::Task<std::optional<std::vector<std::uint8_t>>> read_proof_frame(ProofRecvHalf& recv,
                                                                      std::size_t max,
                                                                      std::size_t drop_max = 0);
// Writes the length and the bytes; true when both went out. The size is not checked here: the
// peer's reader enforces it.
quic::Task<bool> write_proof_frame(ProofSendHalf& send, std::span<const std::uint8_t> bytes);

}  // namespace yav::mesh
