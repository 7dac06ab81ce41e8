#pragma once

// The QUIC endpoint alone, as the reference the layers above it are measured against: two
// endpoints of one runtime on loopback, one connection, bytes written in 1 MiB blocks over one
// stream or split over several at once, and read as the net host reads them or into one buffer.

#include <cstddef>
#include <optional>

#include "quic/runtime.hpp"

namespace yav::bench {

enum class QuicReader {
  into_buffer,  // read_into a 1 MiB buffer
  chunks,       // read_chunk(65536), as the net host reads every stream
};

struct QuicRun {
  double seconds = 0;
  double cpu = 0;  // the process's CPU seconds, both endpoints together
};

// Moves `bytes` (split evenly over `streams`, one or two) from one fresh endpoint to another on
// `rt`, timed from the moment the connection is up; none when the transfer failed or took longer
// than five minutes.
[[nodiscard]] std::optional<QuicRun> quic_move(quic::Runtime& rt, int streams, QuicReader reader,
                                               std::size_t bytes);

}  // namespace yav::bench
