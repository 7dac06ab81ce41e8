#pragma once

// Newline-delimited JSON lines: one record per line of compact JSON ended by a newline byte, read
// back from a byte stream that arrives in chunks of any size.
//
// The record type needs only a `base::Codec<R>` (a record schema or a hand-written codec): lines
// are read with `base::decode_text<R>` (text mode) and written with `Codec<R>::encode`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/invariant.hpp"
#include "base/json_codec.hpp"

namespace yav::net {

// The longest line kept, newline not counted. Lines come from a remote peer; a longer one is
// dropped whole and reading resumes after its newline. The largest real line is about 88 KB.
inline constexpr std::size_t kMaxNdjsonLineLen = std::size_t{1} << 20;

// The beginning of the next, unfinished line of one stream. Belongs to one reader at a time.
class NdjsonBuffer {
 public:
  // Takes the bytes just received and calls `on_line(std::string_view)` for each line they
  // complete, in order, without its newline; the view is valid only during the call. Only the new
  // bytes are scanned; only the unfinished rest is copied into the buffer (and the head of the
  // next line, once, when a newline completes it).
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line);

  // Bytes of the unfinished line now held.
  [[nodiscard]] std::size_t pending_size() const { return partial_.size(); }

 private:
  void keep(std::string_view rest);

  std::string partial_;
  bool oversized_ = false;  // the unfinished line passed the limit; it is dropped up to its end
};

[[nodiscard]] inline NdjsonBuffer new_ndjson_buffer() { return NdjsonBuffer(); }

template <class OnLine>
void NdjsonBuffer::feed(std::string_view bytes, OnLine&& on_line) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      keep(bytes);
      return;
    }
    const std::string_view head = bytes.substr(0, newline);
    bytes.remove_prefix(newline + 1);
    if (oversized_) {
      oversized_ = false;
    } else if (partial_.empty()) {
      if (head.size() <= kMaxNdjsonLineLen) on_line(head);
    } else if (partial_.size() + head.size() <= kMaxNdjsonLineLen) {
      partial_.append(head);
      on_line(std::string_view(partial_));
    }
    partial_.clear();
  }
}

// Appends the bytes to the buffer and gives the records of every line now complete, in order.
// A line that is not exactly one JSON value of the record's form (with JSON whitespace around
// it, so a carriage return before the newline is fine) is dropped silently; so is a line longer
// than kMaxNdjsonLineLen. Never fails.
template <class R>
[[nodiscard]] std::vector<R> parse_ndjson_lines(NdjsonBuffer& buffer, std::string_view bytes) {
  std::vector<R> records;
  buffer.feed(bytes, [&](std::string_view line) {
    auto record = base::decode_text<R>(line);
    if (record) records.push_back(std::move(*record));
  });
  return records;
}

template <class R>
[[nodiscard]] std::vector<R> parse_ndjson_lines(NdjsonBuffer& buffer,
                                                std::span<const std::uint8_t> bytes) {
  return parse_ndjson_lines<R>(
      buffer, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The record's compact JSON text followed by one newline byte; JSON escapes every control
// character inside strings, so that newline is the only one. A record that cannot be written is
// an invariant violation "wire record serializes".
template <class R>
[[nodiscard]] std::string encode_ndjson_line(const R& record) {
  std::string line;
  try {
    line = base::dump_compact(base::Codec<R>::encode(record));
  } catch (const base::Json::exception&) {
    base::invariant_violation("wire record serializes");
  }
  line.push_back('\n');
  return line;
}

}  // namespace yav::net
