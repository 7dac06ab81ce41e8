#include "net/xfer.hpp"

#include <array>
#include <charconv>

#include "base/base64.hpp"
#include "base/json_error.hpp"
#include "base/json_text.hpp"

namespace yav::net {

namespace {

using base::Json;

constexpr std::array<std::string_view, 5> kKinds = {"fetch", "push", "chunk", "done", "err"};
static_assert(kKinds.size() == std::variant_size_v<XferRecord>);

template <std::size_t I>
base::DecodeResult<XferRecord> decode_variant(const Json& value,
                                              const base::DecodeContext& context) {
  using R = std::variant_alternative_t<I, XferRecord>;
  auto body = base::decode_record_object<R>(value, context);
  if (!body) return std::unexpected(std::move(body.error()));
  return XferRecord(std::in_place_index<I>, std::move(*body));
}

using VariantDecoder = base::DecodeResult<XferRecord> (*)(const Json&, const base::DecodeContext&);
constexpr std::array<VariantDecoder, 5> kDecoders = {
    decode_variant<0>, decode_variant<1>, decode_variant<2>, decode_variant<3>, decode_variant<4>};

constexpr std::string_view kChunkHead = R"({"kind":"chunk","xfer_id":)";
constexpr std::string_view kOffsetKey = R"(,"offset":)";
constexpr std::string_view kDataKey = R"(,"data_b64":")";
constexpr std::string_view kChunkTail = "\"}";

bool is_plain_id_char(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool take(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

// A JSON unsigned integer as the writer spells it: no sign, no leading zero, no fraction.
std::optional<std::uint64_t> take_canonical_u64(std::string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
  if (error != std::errc() || end != text.data() + digits) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

}  // namespace

Json serialize_xfer_record(const XferRecord& record) {
  Json out(Json::value_t::object);
  out.get_ref<Json::object_t&>().emplace_back("kind", std::string(kKinds[record.index()]));
  std::visit([&](const auto& body) { base::encode_record_into(out, body); }, record);
  return out;
}

base::DecodeResult<XferRecord> deserialize_xfer_record(std::string_view text) {
  return base::decode_text<XferRecord>(text);
}

ChunkLineWriter::ChunkLineWriter(std::string_view xfer_id)
    : head_(std::string(kChunkHead) + base::dump_compact(Json(std::string(xfer_id)))) {}

void ChunkLineWriter::write(std::string& line, std::uint64_t offset,
                            std::span<const std::uint8_t> bytes) const {
  std::array<char, 20> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), offset).ptr;
  line.clear();
  line.reserve(head_.size() + kOffsetKey.size() + 20 + kDataKey.size() +
               base::b64_encoded_len(bytes.size()) + kChunkTail.size() + 1);
  line += head_;
  line += kOffsetKey;
  line.append(digits.data(), end);
  line += kDataKey;
  base::append_b64(line, bytes);
  line += kChunkTail;
  line += '\n';
}

std::optional<ChunkLineView> parse_chunk_line(std::string_view line) {
  ChunkLineView view;
  if (!take(line, kChunkHead) || !take(line, "\"")) return std::nullopt;
  const std::size_t id_len = line.find('"');
  if (id_len == std::string_view::npos) return std::nullopt;
  view.xfer_id = line.substr(0, id_len);
  for (const char c : view.xfer_id) {
    if (!is_plain_id_char(c)) return std::nullopt;
  }
  line.remove_prefix(id_len + 1);
  if (!take(line, kOffsetKey)) return std::nullopt;
  const auto offset = take_canonical_u64(line);
  if (!offset) return std::nullopt;
  view.offset = *offset;
  if (!take(line, kDataKey)) return std::nullopt;
  const std::size_t data_len = line.find('"');
  if (data_len == std::string_view::npos) return std::nullopt;
  view.data_b64 = line.substr(0, data_len);
  for (const char c : view.data_b64) {
    if (!is_b64_char(c)) return std::nullopt;
  }
  line.remove_prefix(data_len);
  if (line != kChunkTail) return std::nullopt;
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
  const auto* kind = kind_at->get_ptr<const Json::string_t*>();
  if (kind == nullptr) return invalid_type(*kind_at, "variant identifier");
  for (std::size_t i = 0; i < net::kKinds.size(); ++i) {
    if (*kind == net::kKinds[i]) return net::kDecoders[i](value, context);
  }
  return unknown_variant(*kind, net::kKinds);
}

Json Codec<net::XferRecord>::encode(const net::XferRecord& record) {
  return net::serialize_xfer_record(record);
}

}  // namespace yav::base
