#pragma once

// The serving side of one transfer: a brain that finds a new stream at its broker serves it from
// a root folder. It answers one fetch by sending the file, or receives one push into a temporary
// file, commits it and echoes the commit, and says what happened as an XferOutcome.
//
// Two guards stand before every request: the serve gate, which admits or refuses the peer node
// for the endpoint the brain serves under (the endpoint named in the request is never read), and
// the path check, which keeps the requested path inside the root, by its text and on disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "xfer/brain.hpp"
#include "xfer/xfer_stream.hpp"

namespace yav::xfer {

namespace xfer_outcome {
struct Refused {  // the gate refused the peer; the stream was finished without any record
  bool operator==(const Refused&) const = default;
};
struct Sent {  // a fetch was answered in full; the file's length when it was opened
  std::uint64_t bytes = 0;
  bool operator==(const Sent&) const = default;
};
struct Received {  // a push was committed and echoed; the total of the peer's "done"
  std::uint64_t bytes = 0;
  bool operator==(const Received&) const = default;
};
struct Failed {  // the request was refused or its file would not open, or the peer sent "err"
  std::string text;
  bool operator==(const Failed&) const = default;
};
struct Detached {  // the stream ended before any request concluded; it was finished
  bool operator==(const Detached&) const = default;
};
}  // namespace xfer_outcome

using XferOutcome = std::variant<xfer_outcome::Refused, xfer_outcome::Sent, xfer_outcome::Received,
                                 xfer_outcome::Failed, xfer_outcome::Detached>;

// Refused, Sent { bytes: 150000 }, Received { bytes: 150000 }, Failed("text, escaped"), Detached.
[[nodiscard]] std::string outcome_text(const XferOutcome& outcome);

enum class Gate { admit, refuse };

// Admits the peer when its id is this node's own stored id; otherwise reads the access list
// afresh: no entry for `endpoint` admits every peer, an entry admits exactly the node ids it
// lists. An access list that exists but cannot be read or parsed refuses every peer (with one
// diagnostic line on stderr): a broken list must not open the endpoint to everyone.
[[nodiscard]] Gate serve_gate(std::string_view endpoint, std::string_view peer_node_id);

// The node id of the node key stored in the state directory, read afresh; none when no key file
// is there or it does not load. Never creates a key.
[[nodiscard]] std::optional<std::string> local_node_identity();

// Subscribes to `stream_id` from `from_seq` and serves the first request that concludes. A wait in
// which the stream brings nothing for the settings' idle bound fails with timed out, saying what
// it waited for; a single call serves one transfer: a fetch, or one push to completion. A
// second "fetch" or "push" while a push is under way is answered with "err" and ends both. The
// brain is used exclusively until the call returns, and the stream is never unsubscribed.
//
// A push makes nothing on disk before its first chunk (or, for an empty file, its "done"): then
// its folders and its temporary file, which is cut to the push's total when a leftover of another
// attempt is longer. A chunk reaching past the total is refused with "err" and not written.
//
// Progress (written into `progress_folder`, path = the request's path): a fetch writes send
// records ("active", 0, length), ("active", sent, length) per chunk, ("done", length, length); a
// push writes recv records ("active", 0, total) when its temporary file opens, ("active",
// received, total) per chunk and ("done", total, total) at the commit. A transfer that fails
// after its progress began ends it with an "error" record. A refused peer or path writes none.
//
// A replay from `from_seq` that begins later, because the stream no longer keeps the chunks a
// brain this one replaces was sent, cannot complete what that brain began: the serve removes the
// temporary file that brain left (found through `settings.received_before`, by the transfer id of
// the first whole record past the lost chunks, and only for a receive it did not report done),
// ends that report with "error", and answers Failed with "a new receiver took the stream over, but
// chunks {first} to {last} of it are no longer kept: push {id} cannot be completed and must be
// sent again" ("the transfer" for the push when no record came before the end), which the peer
// hears in an "err" record sent with finish.
//
// Errors mean that this side failed: the broker connection, a send, a broker "error" (other, its
// message), bad chunk base64 (invalid data) or a file. Whenever the broker connection still works
// the peer is told with a best-effort "err" record sent with finish, so it does not wait for
// ever. A push that fails removes its temporary file, except when the broker connection was lost:
// the brain that takes the stream over replays it into that file.
[[nodiscard]] base::IoResult<XferOutcome> serve_stream(
    BrainClient& brain, std::uint64_t stream_id, std::string_view endpoint,
    std::string_view peer_node_id, std::uint64_t from_seq, const std::filesystem::path& serve_root,
    const std::filesystem::path& progress_folder, const XferSettings& settings = {});

// The same with the two progress sinks given: `sending` for fetches, `receiving` for pushes.
[[nodiscard]] base::IoResult<XferOutcome> serve_stream(
    BrainClient& brain, std::uint64_t stream_id, std::string_view endpoint,
    std::string_view peer_node_id, std::uint64_t from_seq, const std::filesystem::path& serve_root,
    const ProgressSink& sending, const ProgressSink& receiving, const XferSettings& settings = {});

}  // namespace yav::xfer
