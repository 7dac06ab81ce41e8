#pragma once

// The generic record codec. A record is a plain struct whose members carry their defaults as
// initialisers; it declares its JSON schema once, next to its definition, with a function found
// by argument-dependent lookup:
//
//   struct SpawnReq {
//     std::string program;
//     std::vector<std::string> args;
//     std::uint16_t rows = 0;
//     std::optional<std::string> cwd;
//     std::map<std::string, std::string> env;
//   };
//   constexpr auto json_schema(std::type_identity<SpawnReq>) {
//     using enum base::Presence;
//     return base::record_schema<SpawnReq>(
//         "SpawnReq", base::field("program", &SpawnReq::program, required),
//         base::field("args", &SpawnReq::args, defaulted),
//         base::field("rows", &SpawnReq::rows, required),
//         base::field("cwd", &SpawnReq::cwd, optional),
//         base::field("env", &SpawnReq::env, defaulted));
//   }
//
// Then `Codec<SpawnReq>` exists, and with it decode_payload, decode_text, to_json and the rest
// (json_codec.hpp), for the record and for every record, list or map that holds it.
//
// Reading: in text mode a declared key given twice is refused first, with "duplicate field
// `<name>`" for the first such field in declared order. Then an object's keys are read in the
// order in which they stand; a key that names no field is skipped unread; the first bad value
// ends the reading; then the first missing required field in declared order is named. A JSON array
// gives the fields by position. Null is refused by every field except optional ones (null reads as
// absent) and JSON-value ones (null is a value). Writing: an object with the fields in declared
// order; an absent optional field is null, an absent omitted-when-absent field is left out.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json_codec.hpp"

namespace yav::base {

enum class Presence {
  required,             // a missing key is "missing field `<name>`"
  defaulted,            // a missing key leaves the member's initialiser
  optional,             // std::optional member: missing or null is absent; absent writes null
  omitted_when_absent,  // as optional, but an absent value is left out on write
};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Presence presence;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, Presence presence) {
  return Field<R, M>{name, member, presence};
}

template <class R, class... Fields>
struct RecordSchema {
  std::string_view name;
  std::tuple<Fields...> fields;
};

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class R, class F>
inline constexpr bool is_field_of = false;
template <class R, class M>
inline constexpr bool is_field_of<R, Field<R, M>> = true;

template <class R, class M>
constexpr void check_field(const Field<R, M>& f) {
  if ((f.presence == Presence::optional || f.presence == Presence::omitted_when_absent) &&
      !is_optional<M>) {
    throw "an optional field must be a std::optional member";
  }
}

}  // namespace detail

// The schema of R: its name (as in "struct <Name>" and "<Name> serializes") and its fields in
// declared order. Checked while compiling: every field belongs to R, names are distinct, optional
// fields are std::optional members.
template <class R, class... Fields>
constexpr RecordSchema<R, Fields...> record_schema(std::string_view name, Fields... fields) {
  static_assert((detail::is_field_of<R, Fields> && ...), "every field must be a field of R");
  static_assert(std::is_default_constructible_v<R>, "a record starts from its defaults");
  (detail::check_field(fields), ...);
  const std::array<std::string_view, sizeof...(Fields)> names{fields.name...};
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) throw "a record names a field twice";
    }
  }
  return RecordSchema<R, Fields...>{name, std::tuple<Fields...>(fields...)};
}

template <class R>
concept JsonRecord = requires {
  json_schema(std::type_identity<R>{});
};

template <JsonRecord R>
inline constexpr auto record_schema_of = json_schema(std::type_identity<R>{});

namespace detail {

template <JsonRecord R>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(record_schema_of<R>.fields)>;

template <JsonRecord R, std::size_t I>
inline constexpr auto field_at = std::get<I>(record_schema_of<R>.fields);

// Decodes `value` into field I of `out`; the error, if any, goes to `error`.
template <JsonRecord R, std::size_t I>
bool decode_field(R& out, const Json& value, const DecodeContext& context,
                  std::optional<DecodeError>& error) {
  constexpr auto f = field_at<R, I>;
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  auto decoded = Codec<M>::decode(value, context);
  if (!decoded) {
    error = std::move(decoded.error());
    return false;
  }
  out.*(f.member) = std::move(*decoded);
  return true;
}

template <JsonRecord R, std::size_t... I>
DecodeResult<R> decode_object(const Json& value, const DecodeContext& context,
                              std::index_sequence<I...>) {
  constexpr auto& schema = record_schema_of<R>;
  if (context.text_mode()) {
    std::optional<std::string_view> repeated;
    ((!repeated && context.duplicated(value, field_at<R, I>.name)
          ? (repeated = field_at<R, I>.name, true)
          : false),
     ...);
    if (repeated) return duplicate_field(*repeated);
  }
  R out{};
  std::array<bool, sizeof...(I)> seen{};
  std::optional<DecodeError> error;
  for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
    // The key picks at most one field; the fold stops at it.
    const bool ok = ((key == field_at<R, I>.name
                          ? (seen[I] = true, decode_field<R, I>(out, element, context, error), true)
                          : false) ||
                     ...);
    (void)ok;
    if (error) return std::unexpected(std::move(*error));
  }
  std::optional<std::string_view> missing;
  ((!missing && !seen[I] && field_at<R, I>.presence == Presence::required
        ? (missing = field_at<R, I>.name, true)
        : false),
   ...);
  if (missing) return missing_field(*missing);
  (void)schema;
  return out;
}

template <JsonRecord R, std::size_t... I>
DecodeResult<R> decode_array(const Json& value, const DecodeContext& context,
                             std::index_sequence<I...>) {
  constexpr auto& schema = record_schema_of<R>;
  constexpr std::size_t n = sizeof...(I);
  const auto& array = value.get_ref<const Json::array_t&>();
  R out{};
  std::optional<DecodeError> error;
  std::optional<std::size_t> short_at;
  // Fields in declared order: an element each while the array lasts; past its end a required
  // field stops the reading, the others keep their defaults.
  (void)((I < array.size()
              ? decode_field<R, I>(out, array[I], context, error)
              : (field_at<R, I>.presence == Presence::required ? (short_at = I, false) : true)) &&
         ...);
  if (error) return std::unexpected(std::move(*error));
  if (short_at) return invalid_length(*short_at, struct_elements_wanted(schema.name, n));
  if (array.size() > n) return invalid_length(array.size(), "fewer elements in array");
  return out;
}

template <JsonRecord R, std::size_t... I>
void encode_fields(Json::object_t& object, const R& record, std::index_sequence<I...>) {
  object.reserve(object.size() + sizeof...(I));
  (
      [&] {
        constexpr auto f = field_at<R, I>;
        const auto& member = record.*(f.member);
        using M = std::remove_cvref_t<decltype(member)>;
        if constexpr (is_optional<M>) {
          if (f.presence == Presence::omitted_when_absent && !member.has_value()) return;
        }
        object.emplace_back(std::string(f.name), Codec<M>::encode(member));
      }(),
      ...);
}

}  // namespace detail

// Reads R from an object, or from an array of its fields in declared order.
template <JsonRecord R>
[[nodiscard]] DecodeResult<R> decode_record(const Json& value, const DecodeContext& context) {
  constexpr auto indices = std::make_index_sequence<detail::field_count<R>>();
  if (value.is_object()) return detail::decode_object<R>(value, context, indices);
  if (value.is_array()) return detail::decode_array<R>(value, context, indices);
  return invalid_type(value, struct_wanted(record_schema_of<R>.name));
}

// Reads R from an object only; an array is refused like any other non-object.
template <JsonRecord R>
[[nodiscard]] DecodeResult<R> decode_record_object(const Json& value,
                                                   const DecodeContext& context) {
  if (!value.is_object()) return invalid_type(value, struct_wanted(record_schema_of<R>.name));
  return detail::decode_object<R>(value, context,
                                  std::make_index_sequence<detail::field_count<R>>());
}

// Appends R's fields, in declared order, to an object that may already hold members (a tag).
template <JsonRecord R>
void encode_record_into(Json& object, const R& record) {
  detail::encode_fields(object.get_ref<Json::object_t&>(), record,
                        std::make_index_sequence<detail::field_count<R>>());
}

template <JsonRecord R>
[[nodiscard]] Json encode_record(const R& record) {
  Json out(Json::value_t::object);
  encode_record_into(out, record);
  return out;
}

template <JsonRecord R>
struct Codec<R> {
  static constexpr std::string_view type_name = record_schema_of<R>.name;
  static DecodeResult<R> decode(const Json& value, const DecodeContext& context) {
    return decode_record<R>(value, context);
  }
  static Json encode(const R& record) { return encode_record(record); }
};

}  // namespace yav::base
