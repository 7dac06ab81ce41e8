#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/io_error.hpp"
#include "quic/runtime.hpp"

namespace yav::quic {

// The buffer of each direction of a duplex pipe made with default settings.
inline constexpr std::size_t kPipeBufferBytes = 65'536;

namespace detail {
struct PipeRing;
}

// Read half of one end: reads what the other end's write half wrote.
class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeRing> ring) : ring_(std::move(ring)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Waits for bytes and copies at most out.size() of them; 0 means the writer shut down (or was
  // dropped) and everything it wrote has been read, or `out` is empty.
  Task<base::IoResult<std::size_t>> read(std::span<std::uint8_t> out);

 private:
  void close();
  std::shared_ptr<detail::PipeRing> ring_;
};

// Write half of one end. A write waits while the other end's buffer is full (backpressure).
class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeRing> ring) : ring_(std::move(ring)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  // Dropping the write half shuts it down.
  ~PipeWriter();

  // Writes every byte or fails: "broken pipe" once the reader is gone, or when the half was shut
  // down. Bytes written before a failure stay written.
  Task<base::IoResult<void>> write_all(std::span<const std::uint8_t> data);
  // Ends the stream: the reader sees end of stream after the buffered bytes. Idempotent.
  [[nodiscard]] base::IoResult<void> shutdown();

 private:
  std::shared_ptr<detail::PipeRing> ring_;
};

// One end of a duplex pipe; split it into halves that different tasks may use at once.
struct PipeEnd {
  PipeReader reader;
  PipeWriter writer;
  std::pair<PipeReader, PipeWriter> split() && { return {std::move(reader), std::move(writer)}; }
};

// An in-process duplex byte pipe whose two directions each buffer up to `capacity` bytes.
std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t capacity = kPipeBufferBytes);

}  // namespace yav::quic
