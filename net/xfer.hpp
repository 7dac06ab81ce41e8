#pragma once

// Transfer records: the conversation of one file transfer inside one net stream, one record per
// line of newline-delimited JSON (net/ndjson.hpp). Every record is an object whose "kind" comes
// first, then the variant's fields in the order below; all fields are required.
//
// Lines are read strictly: a declared key given twice, a missing field, a value of the wrong type
// or a non-object line is a decode error, and parse_ndjson_lines drops such a line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_codec.hpp"
#include "base/json_record.hpp"

namespace yav::net {

// The most file bytes one "chunk" record carries: one read of the file.
inline constexpr std::size_t kMaxChunkBytes = 65536;

namespace xfer {

struct Fetch {
  std::string path;
  std::string xfer_id;
  std::string endpoint;
  bool operator==(const Fetch&) const = default;
};

struct Push {
  std::string path;
  std::uint64_t total = 0;
  std::string xfer_id;
  std::string endpoint;
  bool operator==(const Push&) const = default;
};

struct Chunk {
  std::string xfer_id;
  std::uint64_t offset = 0;
  std::string data_b64;
  bool operator==(const Chunk&) const = default;
};

struct Done {
  std::string xfer_id;
  std::uint64_t total = 0;
  bool operator==(const Done&) const = default;
};

struct Err {
  std::string xfer_id;
  std::string message;
  bool operator==(const Err&) const = default;
};

constexpr auto json_schema(std::type_identity<Fetch>) {
  using enum base::Presence;
  return base::record_schema<Fetch>("Fetch", base::field("path", &Fetch::path, required),
                                    base::field("xfer_id", &Fetch::xfer_id, required),
                                    base::field("endpoint", &Fetch::endpoint, required));
}
constexpr auto json_schema(std::type_identity<Push>) {
  using enum base::Presence;
  return base::record_schema<Push>("Push", base::field("path", &Push::path, required),
                                   base::field("total", &Push::total, required),
                                   base::field("xfer_id", &Push::xfer_id, required),
                                   base::field("endpoint", &Push::endpoint, required));
}
constexpr auto json_schema(std::type_identity<Chunk>) {
  using enum base::Presence;
  return base::record_schema<Chunk>("Chunk", base::field("xfer_id", &Chunk::xfer_id, required),
                                    base::field("offset", &Chunk::offset, required),
                                    base::field("data_b64", &Chunk::data_b64, required));
}
constexpr auto json_schema(std::type_identity<Done>) {
  using enum base::Presence;
  return base::record_schema<Done>("Done", base::field("xfer_id", &Done::xfer_id, required),
                                   base::field("total", &Done::total, required));
}
constexpr auto json_schema(std::type_identity<Err>) {
  using enum base::Presence;
  return base::record_schema<Err>("Err", base::field("xfer_id", &Err::xfer_id, required),
                                  base::field("message", &Err::message, required));
}

}  // namespace xfer

// Variants in wire order: "fetch", "push", "chunk", "done", "err".
using XferRecord = std::variant<xfer::Fetch, xfer::Push, xfer::Chunk, xfer::Done, xfer::Err>;

// The record's JSON object: "kind" first, then its fields in declared order.
[[nodiscard]] base::Json serialize_xfer_record(const XferRecord& record);
// One line's JSON text (without its newline) as a record, read in text mode.
[[nodiscard]] base::DecodeResult<XferRecord> deserialize_xfer_record(std::string_view text);

// ---- the chunk line, the one record of the hot path ---------------------------------------------
//
// A transfer writes thousands of chunk lines that differ only in offset and data, so the writer
// prepares the JSON of the transfer id once and writes each line straight from the file bytes; the
// reader takes a line of exactly that layout apart without building a JSON tree. Both give the
// same bytes and the same record as the general codec.

class ChunkLineWriter {
 public:
  explicit ChunkLineWriter(std::string_view xfer_id);

  // Replaces `line` with the chunk record of `bytes` at `offset` and its newline, reusing the
  // string's memory.
  void write(std::string& line, std::uint64_t offset, std::span<const std::uint8_t> bytes) const;

 private:
  std::string head_;  // {"kind":"chunk","xfer_id":<id>,"offset":
};

// A chunk line in the writer's exact layout, its texts viewed in place.
struct ChunkLineView {
  std::string_view xfer_id;  // holds no escape, quote or control character
  std::uint64_t offset = 0;
  // The raw text between the quotes, unread: the record's data only when it decodes as base64.
  // When it does not (bad base64, or an escape the general codec would undo), the line must be
  // read by the general codec, which gives the record's own answer.
  std::string_view data_b64;
};

// The parts of `line` (without its newline) when it has exactly the layout ChunkLineWriter
// writes, its data unread; none for any other line, which the general codec then reads.
[[nodiscard]] std::optional<ChunkLineView> parse_chunk_line(std::string_view line);

}  // namespace yav::net

template <>
struct yav::base::Codec<yav::net::XferRecord> {
  static constexpr std::string_view type_name = "XferRecord";
  static DecodeResult<yav::net::XferRecord> decode(const Json& value, const DecodeContext& context);
  static Json encode(const yav::net::XferRecord& record);
};
