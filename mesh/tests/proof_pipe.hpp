#pragma once

// Two sides of a proof over an in-process duplex pipe, each side's written bytes kept so a test
// can read back the frames that crossed.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mesh/proof_stream.hpp"
#include "mesh/seedproofx.hpp"
#include "proto/identity.hpp"
#include "quic/pipe.hpp"

namespace yav::mesh::test {

using Bytes = std::vector<std::uint8_t>;

class TapSend final : public ProofSendHalf {
 public:
  TapSend(std::unique_ptr<ProofSendHalf> inner, std::shared_ptr<Bytes> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  quic::Task<bool> write_all(std::span<const std::uint8_t> bytes) override {
    const bool ok = co_await inner_->write_all(bytes);
    if (ok) log_->insert(log_->end(), bytes.begin(), bytes.end());
    co_return ok;
  }
  quic::Task<void> finish() override {
    finished = true;
    co_await inner_->finish();
  }
  bool finished = false;

 private:
  std::unique_ptr<ProofSendHalf> inner_;
  std::shared_ptr<Bytes> log_;
};

// A link whose one stream is a pipe end, opened or accepted at once.
class PipeLink final : public ProofLink {
 public:
  PipeLink(quic::PipeEnd end, proto::PublicKeyBytes remote)
      : end_(std::move(end)), remote_(remote) {}
  proto::PublicKeyBytes remote_id() const override { return remote_; }
  quic::Task<std::optional<ProofStream>> open_stream() override { co_return take(); }
  quic::Task<std::optional<ProofStream>> accept_stream() override { co_return take(); }

  // Every byte this side wrote on the stream.
  std::shared_ptr<Bytes> written = std::make_shared<Bytes>();

 private:
  std::optional<ProofStream> take() {
    if (!end_) return std::nullopt;
    ProofStream stream = pipe_proof_stream(std::move(*end_));
    end_.reset();
    stream.send = std::make_unique<TapSend>(std::move(stream.send), written);
    return stream;
  }
  std::optional<quic::PipeEnd> end_;
  proto::PublicKeyBytes remote_;
};

// The whole frames in a side's written bytes.
inline std::vector<Bytes> frames_of(const Bytes& written) {
  std::vector<Bytes> frames;
  std::size_t at = 0;
  while (at + 4 <= written.size()) {
    const std::size_t len = (std::size_t{written[at]} << 24) |
                            (std::size_t{written[at + 1]} << 16) |
                            (std::size_t{written[at + 2]} << 8) | written[at + 3];
    at += 4;
    if (len > written.size() - at) break;  // a frame whose body never went out
    frames.emplace_back(written.begin() + at, written.begin() + at + len);
    at += len;
  }
  return frames;
}

inline proto::PublicKeyBytes fresh_key() {
  return proto::public_key(proto::generate_identity()).bytes();
}

}  // namespace yav::mesh::test
