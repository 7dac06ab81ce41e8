/*
 * Converts transfer records to and from JSON, with a direct text path for chunk lines beside the
 * general one. The general path finds "kind" in a name table and calls the decoder at the same
 * position; encoding uses the variant's index in that table, so both tables must follow the order
 * of the alternatives in XferRecord. The chunk path builds and matches lines from one set of
 * literal pieces, which keeps writer and parser on the same layout.
 */
#include "net/xfer.hpp"

#include <array>
#include <charconv>

#include "base/base64.hpp"
#include "base/json_error.hpp"
#include "base/json_scan.hpp"
#include "base/json_text.hpp"

namespace yav::net {

namespace {

using base::Json;

// The position of a name is the index of its alternative. The assertion below checks the count and
// not the order: two swapped names would still compile and pair each kind with the wrong record
// type.
constexpr std::array<std::string_view, 5> kKinds = {"fetch", "push", "chunk", "done", "err"};
static_assert(kKinds.size() == std::variant_size_v<XferRecord>);

// Constructs the alternative by index, so the result always matches the table position. The
// codec's decode has already made sure that the value is an object.
template <std::size_t I>
base::DecodeResult<XferRecord> decode_variant(const Json& value,
                                              const base::DecodeContext& context) {
  using R = std::variant_alternative_t<I, XferRecord>;
  auto body = base::decode_record_object<R>(value, context);
  if (!body) return std::unexpected(std::move(body.error()));
  return XferRecord(std::in_place_index<I>, std::move(*body));
}

using VariantDecoder = base::DecodeResult<XferRecord> (*)(const Json&, const base::DecodeContext&);
// Turns an index known only at run time into the matching template instance. A new alternative
// needs an entry here too, since an omitted element of the array would be a null pointer.
constexpr std::array<VariantDecoder, 5> kDecoders = {
    decode_variant<0>, decode_variant<1>, decode_variant<2>, decode_variant<3>, decode_variant<4>};

// The head stops before the id's opening quote, because dump_compact supplies the quotes. The data
// key includes its opening quote and the tail starts with the closing one.
constexpr std::string_view kChunkHead = R"({"kind":"chunk","xfer_id":)";
constexpr std::string_view kOffsetKey = R"(,"offset":)";
constexpr std::string_view kDataKey = R"(,"data_b64":")";
constexpr std::string_view kChunkTail = "\"}";

}  // namespace

Json serialize_xfer_record(const XferRecord& record) {
  Json out(Json::value_t::object);
  // Appends without searching for the key, which suits an object that is still empty, and puts
  // "kind" ahead of the fields.
  out.get_ref<Json::object_t&>().emplace_back("kind", std::string(kKinds[record.index()]));
  std::visit([&](const auto& body) { base::encode_record_into(out, body); }, record);
  return out;
}

base::DecodeResult<XferRecord> deserialize_xfer_record(std::string_view text) {
  return base::decode_text<XferRecord>(text);
}

// Quoting and escaping the id happens once, here. The stored head ends right after the id; write
// adds the offset key.
ChunkLineWriter::ChunkLineWriter(std::string_view xfer_id)
    : head_(std::string(kChunkHead) + base::dump_compact(Json(std::string(xfer_id)))) {}

void ChunkLineWriter::write(std::string& line, std::uint64_t offset,
                            std::span<const std::uint8_t> bytes) const {
  line.clear();
  // 20 is the digit count of the largest 64-bit offset, 18446744073709551615, and the final 1 is
  // the newline, so the appends below need no further allocation.
  line.reserve(head_.size() + kOffsetKey.size() + 20 + kDataKey.size() +
               base::b64_encoded_len(bytes.size()) + kChunkTail.size() + 1);
  line += head_;
  line += kOffsetKey;
  base::append_plain_u64(line, offset);
  line += kDataKey;
  base::append_b64(line, bytes);
  line += kChunkTail;
  line += '\n';
}

std::optional<ChunkLineView> parse_chunk_line(std::string_view line) {
  using base::take_literal;
  ChunkLineView view;
  // Each step removes what it matched from the front of the local view, so the order of the calls
  // is the layout itself. The results point into the caller's text, which must outlive them.
  if (!take_literal(line, kChunkHead) || !take_literal(line, "\"")) return std::nullopt;
  const auto id = base::take_plain_string(line);
  if (!id || !take_literal(line, kOffsetKey)) return std::nullopt;
  const auto offset = base::take_plain_u64(line);
  if (!offset || !take_literal(line, kDataKey)) return std::nullopt;
  const auto data = base::take_unread_string(line);
  // Exactly the closing brace may remain, so an extra key or even a trailing space gives none.
  if (!data || line != "}") return std::nullopt;
  view.xfer_id = *id;
  view.offset = *offset;
  view.data_b64 = *data;
  return view;
}

}  // namespace yav::net

namespace yav::base {

DecodeResult<net::XferRecord> Codec<net::XferRecord>::decode(const Json& value,
                                                             const DecodeContext& context) {
  if (!value.is_object()) return invalid_type(value, "internally tagged enum XferRecord");
  if (context.duplicated(value, "kind")) return duplicate_field("kind");
  const auto kind_at = value.find("kind");
  if (kind_at == value.end()) return missing_field("kind");
  // Gives null when "kind" is not a string, which is reported as a type error before any name is
  // compared.
  const auto* kind = kind_at->get_ptr<const Json::string_t*>();
  if (kind == nullptr) return invalid_type(*kind_at, "variant identifier");
  for (std::size_t i = 0; i < net::kKinds.size(); ++i) {
    // The comparison is exact, so "Fetch" does not match "fetch" and ends as an unknown variant.
    if (*kind == net::kKinds[i]) return net::kDecoders[i](value, context);
  }
  return unknown_variant(*kind, net::kKinds);
}

Json Codec<net::XferRecord>::encode(const net::XferRecord& record) {
  return net::serialize_xfer_record(record);
}

}  // namespace yav::base
