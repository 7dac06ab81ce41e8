#pragma once

// Plain TCP on loopback, as the reference for what the machine does without any of our layers:
// a file sent with sendfile to a socket and read from it into a file, and small requests answered
// on one kept connection.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace yav::bench {

struct TcpRun {
  double seconds = 0;
  double cpu = 0;  // the process's CPU seconds, both ends together
};

// Sends `source` over a fresh loopback connection with sendfile; the other end, on a thread of
// its own, reads it into `destination` (replaced). Timed from the connect to the last byte
// written into the destination. None on any failure.
[[nodiscard]] std::optional<TcpRun> tcp_move(const std::filesystem::path& source,
                                             const std::filesystem::path& destination);

// On one kept loopback connection, `count` times: the client sends a short request, the server
// answers with the whole of `source` read afresh from the file, and the client writes the answer
// into `destination`. The time of each round trip in microseconds, in order; none on a failure.
[[nodiscard]] std::optional<std::vector<double>> tcp_round_trips(
    const std::filesystem::path& source, const std::filesystem::path& destination, int count);

}  // namespace yav::bench
