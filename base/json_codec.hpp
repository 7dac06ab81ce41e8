#pragma once

// Per-type JSON codecs: `Codec<T>` reads a T from a JSON value and writes one. The generic record
// codec (json_record.hpp) is built from these, and a record that cannot be described by a table
// of fields specialises `Codec<T>` by hand with the same members:
//
//   template <> struct yav::base::Codec<PidValue> {
//     static constexpr std::string_view type_name = "PidValue";   // for "<Name> serializes"
//     static DecodeResult<PidValue> decode(const Json& value, const DecodeContext& context);
//     static Json encode(const PidValue& value);
//   };
//
// `decode` never throws and leaves nothing behind on failure; `encode` cannot fail for a value
// of the system's own making.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/invariant.hpp"
#include "base/json.hpp"
#include "base/json_error.hpp"
#include "base/json_text.hpp"

namespace yav::base {

// How a value is being read. Payload mode (the default): a repeated key has already been reduced
// to its last value. Text mode, for values parsed straight from a text of their own: a declared
// key given twice in one object is an error.
class DecodeContext {
 public:
  DecodeContext() = default;
  explicit DecodeContext(const DuplicateKeys& duplicates) : duplicates_(&duplicates) {}

  [[nodiscard]] bool text_mode() const { return duplicates_ != nullptr; }
  // Whether `key` stood twice in `object` and this is text mode.
  [[nodiscard]] bool duplicated(const Json& object, std::string_view key) const {
    return duplicates_ != nullptr && duplicates_->contains(object, key);
  }

 private:
  const DuplicateKeys* duplicates_ = nullptr;
};

template <class T>
struct Codec;

// ---- integers: exact ranges, never a number with a fraction or an exponent -------------------

template <class T>
struct IntegerCodec {
  static constexpr std::string_view wanted = std::is_signed_v<T> ? (sizeof(T) == 4 ? "i32" : "i64")
                                                                 : (sizeof(T) == 1   ? "u8"
                                                                    : sizeof(T) == 2 ? "u16"
                                                                    : sizeof(T) == 4 ? "u32"
                                                                                     : "u64");

  static DecodeResult<T> decode(const Json& value, const DecodeContext& /*context*/) {
    if (const auto* u = value.get_ptr<const Json::number_unsigned_t*>()) {
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return invalid_integer(static_cast<std::uint64_t>(*u), wanted);
      }
      return static_cast<T>(*u);
    }
    if (const auto* i = value.get_ptr<const Json::number_integer_t*>()) {
      const std::int64_t n = *i;
      if (!std::in_range<T>(n)) return invalid_integer(n, wanted);
      return static_cast<T>(n);
    }
    return invalid_type(value, wanted);
  }
  static Json encode(T value) { return Json(value); }
};

template <>
struct Codec<std::uint8_t> : IntegerCodec<std::uint8_t> {};
template <>
struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t> {};
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t> {};
template <>
struct Codec<std::int64_t> : IntegerCodec<std::int64_t> {};

// ---- scalars ---------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static DecodeResult<bool> decode(const Json& value, const DecodeContext& /*context*/) {
    if (const auto* b = value.get_ptr<const Json::boolean_t*>()) return *b;
    return invalid_type(value, "a boolean");
  }
  static Json encode(bool value) { return Json(value); }
};

template <>
struct Codec<std::string> {
  static DecodeResult<std::string> decode(const Json& value, const DecodeContext& /*context*/) {
    if (const auto* s = value.get_ptr<const Json::string_t*>()) return *s;
    return invalid_type(value, "a string");
  }
  static Json encode(const std::string& value) { return Json(value); }
};

// Any JSON value, null included, taken as it stands (objects keep their member order).
template <>
struct Codec<Json> {
  static DecodeResult<Json> decode(const Json& value, const DecodeContext& /*context*/) {
    return value;
  }
  static Json encode(const Json& value) { return value; }
};

// ---- optional values: null reads as absent, absent writes as null ----------------------------

template <class T>
struct Codec<std::optional<T>> {
  static DecodeResult<std::optional<T>> decode(const Json& value, const DecodeContext& context) {
    if (value.is_null()) return std::optional<T>();
    auto inner = Codec<T>::decode(value, context);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  static Json encode(const std::optional<T>& value) {
    return value ? Codec<T>::encode(*value) : Json();
  }
};

// ---- containers ------------------------------------------------------------------------------

// Lists and sets: read from a sequence, element by element, the first bad element ending the
// reading; written as a sequence in the container's order (a set's is ascending, and repeated
// elements read into a set collapse).
template <class C>
struct SequenceCodec {
  using T = typename C::value_type;

  static DecodeResult<C> decode(const Json& value, const DecodeContext& context) {
    const auto* array = value.get_ptr<const Json::array_t*>();
    if (array == nullptr) return invalid_type(value, "a sequence");
    C out;
    if constexpr (requires { out.reserve(array->size()); }) out.reserve(array->size());
    for (const Json& element : *array) {
      auto item = Codec<T>::decode(element, context);
      if (!item) return std::unexpected(std::move(item.error()));
      out.insert(out.end(), std::move(*item));
    }
    return out;
  }
  static Json encode(const C& value) {
    Json out(Json::value_t::array);
    auto& array = out.get_ref<Json::array_t&>();
    array.reserve(value.size());
    for (const T& item : value) array.push_back(Codec<T>::encode(item));
    return out;
  }
};

template <class T>
struct Codec<std::vector<T>> : SequenceCodec<std::vector<T>> {};
template <class T>
struct Codec<std::set<T>> : SequenceCodec<std::set<T>> {};

// A typed map: read from an object (a repeated key keeps its last value, in either mode) and
// written with its keys in ascending byte order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static DecodeResult<std::map<std::string, T>> decode(const Json& value,
                                                       const DecodeContext& context) {
    const auto* object = value.get_ptr<const Json::object_t*>();
    if (object == nullptr) return invalid_type(value, "a map");
    std::map<std::string, T> out;
    for (const auto& [key, element] : *object) {
      auto item = Codec<T>::decode(element, context);
      if (!item) return std::unexpected(std::move(item.error()));
      out.insert_or_assign(key, std::move(*item));
    }
    return out;
  }
  static Json encode(const std::map<std::string, T>& value) {
    Json out(Json::value_t::object);
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(value.size());
    for (const auto& [key, item] : value) object.emplace_back(key, Codec<T>::encode(item));
    return out;
  }
};

// ---- enumerations ----------------------------------------------------------------------------

// An enumeration declares its JSON names once, next to its definition, with a function found by
// argument-dependent lookup:
//
//   enum class AttachIntent { viewer, control, take };
//   constexpr auto json_enum_schema(std::type_identity<AttachIntent>) {
//     return base::enum_schema<AttachIntent>(
//         {{AttachIntent::viewer, "viewer"}, {AttachIntent::control, "control"},
//          {AttachIntent::take, "take"}});
//   }
//
// It is read from its name as a JSON string, or from an object whose one key is the name and
// whose value is null, and written as its name.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

template <class E, std::size_t N>
struct EnumSchema {
  std::array<E, N> values;
  std::array<std::string_view, N> names;
};

template <class E, std::size_t N>
constexpr EnumSchema<E, N> enum_schema(const EnumName<E> (&entries)[N]) {
  EnumSchema<E, N> schema{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[j].name == entries[i].name || entries[j].value == entries[i].value) {
        throw "an enumeration names a value or a name twice";
      }
    }
    schema.values[i] = entries[i].value;
    schema.names[i] = entries[i].name;
  }
  return schema;
}

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  json_enum_schema(std::type_identity<E>{});
};

template <JsonEnum E>
inline constexpr auto enum_schema_of = json_enum_schema(std::type_identity<E>{});

// The value a name stands for, matched exactly; none for an unknown name.
template <JsonEnum E>
[[nodiscard]] constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& schema = enum_schema_of<E>;
  for (std::size_t i = 0; i < schema.names.size(); ++i) {
    if (schema.names[i] == name) return schema.values[i];
  }
  return std::nullopt;
}

// The name of a value; a value without one is an invariant violation.
template <JsonEnum E>
[[nodiscard]] constexpr std::string_view enum_name(E value) {
  const auto& schema = enum_schema_of<E>;
  for (std::size_t i = 0; i < schema.values.size(); ++i) {
    if (schema.values[i] == value) return schema.names[i];
  }
  invariant_violation("enumeration value without a JSON name");
}

template <JsonEnum E>
struct Codec<E> {
  static DecodeResult<E> decode(const Json& value, const DecodeContext& /*context*/) {
    const auto& names = enum_schema_of<E>.names;
    if (const auto* text = value.get_ptr<const Json::string_t*>()) {
      if (auto found = enum_from_name<E>(*text)) return *found;
      return unknown_variant(*text, names);
    }
    if (const auto* object = value.get_ptr<const Json::object_t*>()) {
      if (object->size() != 1) return invalid_value("map", "map with a single key");
      const auto& [key, unit] = object->front();
      auto found = enum_from_name<E>(key);
      if (!found) return unknown_variant(key, names);
      if (!unit.is_null()) return invalid_type(unit, "unit variant");
      return *found;
    }
    return invalid_type(value, "string or map");
  }
  static Json encode(E value) { return Json(std::string(enum_name(value))); }
};

// ---- entry points ----------------------------------------------------------------------------

// Reads a T from a value in payload mode: the value was taken out of a larger text (an envelope's
// payload), whose repeated keys already kept their last value.
template <class T>
[[nodiscard]] DecodeResult<T> decode_payload(const Json& value) {
  return Codec<T>::decode(value, DecodeContext());
}

// Parses a whole text (parse_json_text) and reads a T from it in text mode.
template <class T>
[[nodiscard]] DecodeResult<T> decode_text(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return Codec<T>::decode(parsed->value(), DecodeContext(parsed->duplicates()));
}

// The JSON value of one of the system's own records. A failure is an invariant violation whose
// message is the type's name followed by " serializes".
template <class T>
[[nodiscard]] Json to_json(const T& value) {
  try {
    return Codec<T>::encode(value);
  } catch (const Json::exception&) {
    invariant_violation(std::string(Codec<T>::type_name) + " serializes");
  }
}

// to_json written as compact text (IPC payloads, info.json, progress files) or as pretty text
// (roster, subnet and peer address files).
template <class T>
[[nodiscard]] std::string to_json_text(const T& value) {
  return dump_compact(to_json(value));
}
template <class T>
[[nodiscard]] std::string to_json_pretty(const T& value) {
  return dump_pretty(to_json(value));
}

}  // namespace yav::base
