#pragma once
// One JSON codec for every record of the program. A record type lists its fields once, in order, in a
// specialisation of RecordFields<R>; that one table drives the writer and the strict reader.
//
// Writers (encode_json): every key in field order, null for an absent optional, an empty list as [];
// compact (no white space at all) or pretty (two-space indentation, one member per line, "key": value);
// no line feed after the last brace. Text that is not UTF-8 is written with U+FFFD in its place. They
// never throw; an allocation failure gives std::nullopt, and the caller then writes nothing.
//
// Readers (decode_json from text, decode_json_value from an already parsed value) never throw. They take
// exactly one value and refuse: a byte-order mark; a syntax error (a trailing comma included); anything
// but white space after the value; nesting deeper than kMaxJsonDepth; a field's key given twice (keys
// that name no field are skipped with their value, may repeat, and are compared byte for byte after
// their escapes); a missing required key; a value of the wrong JSON type (null included, except for an
// optional); for an unsigned field a sign, a fraction, an exponent or a value beyond the field's width.
// A record whose table allows it may also come as an array of its values by position: at least
// `min_positions` of them and no more than it has fields; missing trailing fields keep their defaults.
// Defaults are the values of a default-constructed record.
//
// The error texts follow the common JSON reader wording ("missing field `id`", "duplicate field `state`",
// "invalid type: string \"x\", expected u64", "invalid value: integer `-1`, expected u64", "invalid
// length 12, expected struct PersistedDownload with 23 elements", "trailing characters"), so the command
// layer can hand them to the page as they are.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloader/result.h"

namespace quilvo {

inline constexpr std::size_t kMaxJsonDepth = 128;

enum class JsonLayout { Compact, Pretty };

struct JsonError {
  std::string message;
  // Where the reader stood, 1-based; 0 when the value did not come from text.
  std::size_t line = 0;
  std::size_t column = 0;
};

template <typename T>
struct Decoded {
  std::optional<T> value;
  JsonError error;  // meaningful only without a value
  bool ok() const noexcept { return value.has_value(); }
};

// The table of one record type: specialise with
//   static constexpr std::string_view name = "PersistedDownload";   // named in error texts
//   static constexpr std::size_t min_positions = 13;                // 0: no array form
//   static constexpr auto fields = std::tuple{required_key("id", &R::id), key("total", &R::total), ...};
template <typename R>
struct RecordFields;

namespace codec {

template <typename R, typename T>
struct Field {
  std::string_view key;
  T R::*member;
  bool required;
  // The word an error text names as expected for this field's value, when it differs from the type's
  // own (a count the page knows as "usize"); nullptr for the type's own.
  const char* expected;
};

}  // namespace codec

template <typename R, typename T>
constexpr codec::Field<R, T> required_key(std::string_view name, T R::*member, const char* expected = nullptr) {
  return {name, member, true, expected};
}
template <typename R, typename T>
constexpr codec::Field<R, T> key(std::string_view name, T R::*member, const char* expected = nullptr) {
  return {name, member, false, expected};
}

namespace codec {

// One scalar as the parser reports it. Negative integers arrive apart from unsigned ones: the JSON
// grammar gives a signed integer only to a number written with a minus sign.
struct Scalar {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
  std::string* text = nullptr;  // the parser's string; a store may move from it
};

enum class Shape : std::uint8_t { Scalar, Optional, List, Record, Any };

struct ValueOps;

// Where the next value goes: a C++ object and how to fill it.
struct Slot {
  void* target = nullptr;
  const ValueOps* ops = nullptr;
  const char* expected = nullptr;  // the field's own expectation word, when it has one
};

struct FieldSlot {
  std::string_view key;
  bool required = false;
  const char* expected = nullptr;
  void* (*member)(void* record) = nullptr;
  const ValueOps* ops = nullptr;
};

struct RecordTable {
  std::string_view name;
  const FieldSlot* fields = nullptr;
  std::size_t count = 0;
  std::size_t min_positions = 0;
};

struct ValueOps {
  Shape shape = Shape::Any;
  const char* expected = "any value";
  // Scalar: stores the value, or fails with the invalid type/value text.
  Result<Unit> (*store)(void* target, Scalar& value, const char* expected) = nullptr;
  // Optional: engages the value and returns it; List: appends a default element and returns it.
  Slot (*open)(void* target) = nullptr;
  // Optional: disengages the value (JSON null).
  void (*clear)(void* target) = nullptr;
  const RecordTable* record = nullptr;
};

// The texts a refusal names the value by ("integer `5`", "string \"x\"", "floating point `1.5`").
std::string describe(const Scalar& value);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

// Fills `root` from the text by the reading rules above.
bool read_json_text(std::string_view text, Slot root, JsonError& error) noexcept;
// Fills `root` from a parsed value, visiting members in the value's own order.
bool read_json_value(const nlohmann::json& value, Slot root, JsonError& error) noexcept;
bool read_json_value(const nlohmann::ordered_json& value, Slot root, JsonError& error) noexcept;

template <typename T, typename = void>
struct Codec;

template <typename T>
inline constexpr bool is_record_v = false;
template <typename T>
requires requires { RecordFields<T>::fields; }
inline constexpr bool is_record_v<T> = true;

inline bool take(Scalar& v, std::string& out) {
  if (v.kind != Scalar::Kind::String) return false;
  out = std::move(*v.text);
  return true;
}
inline bool take(Scalar& v, bool& out) {
  if (v.kind != Scalar::Kind::Bool) return false;
  out = v.boolean;
  return true;
}

// A scalar that accepts exactly one JSON type.
template <typename T>
struct PlainScalar {
  static Result<Unit> store(void* target, Scalar& v, const char* expected) {
    if (take(v, *static_cast<T*>(target))) return Unit{};
    return Error{invalid_type(describe(v), expected)};
  }
  static nlohmann::ordered_json write(const T& v) { return v; }
};

template <>
struct Codec<std::string> : PlainScalar<std::string> {
  static constexpr ValueOps ops{Shape::Scalar, "a string", &store, nullptr, nullptr, nullptr};
};

template <>
struct Codec<bool> : PlainScalar<bool> {
  static constexpr ValueOps ops{Shape::Scalar, "a boolean", &store, nullptr, nullptr, nullptr};
};

template <typename U>
constexpr const char* unsigned_word() {
  if constexpr (sizeof(U) == 1) return "u8";
  else if constexpr (sizeof(U) == 2) return "u16";
  else if constexpr (sizeof(U) == 4) return "u32";
  else return "u64";
}

template <typename U>
struct Codec<U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>>> {
  static Result<Unit> store(void* target, Scalar& v, const char* expected) {
    if (v.kind == Scalar::Kind::Unsigned && v.unsigned_value <= std::numeric_limits<U>::max()) {
      *static_cast<U*>(target) = static_cast<U>(v.unsigned_value);
      return Unit{};
    }
    // A whole number out of range is a wrong value; a fraction, an exponent or anything else a wrong type.
    const bool whole = v.kind == Scalar::Kind::Unsigned || v.kind == Scalar::Kind::Negative;
    return Error{whole ? invalid_value(describe(v), expected) : invalid_type(describe(v), expected)};
  }
  static constexpr ValueOps ops{Shape::Scalar, unsigned_word<U>(), &store, nullptr, nullptr, nullptr};
  static nlohmann::ordered_json write(U v) { return static_cast<std::uint64_t>(v); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static Slot open(void* target) {
    auto& o = *static_cast<std::optional<T>*>(target);
    return {&o.emplace(), &Codec<T>::ops, nullptr};
  }
  static void clear(void* target) { static_cast<std::optional<T>*>(target)->reset(); }
  static constexpr ValueOps ops{Shape::Optional, Codec<T>::ops.expected, nullptr, &open, &clear, nullptr};
  static nlohmann::ordered_json write(const std::optional<T>& v) {
    return v ? Codec<T>::write(*v) : nlohmann::ordered_json(nullptr);
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Slot open(void* target) {
    auto& list = *static_cast<std::vector<T>*>(target);
    return {&list.emplace_back(), &Codec<T>::ops, nullptr};
  }
  static constexpr ValueOps ops{Shape::List, "a sequence", nullptr, &open, nullptr, nullptr};
  static nlohmann::ordered_json write(const std::vector<T>& list) {
    auto out = nlohmann::ordered_json::array();
    out.get_ref<nlohmann::ordered_json::array_t&>().reserve(list.size());
    for (const auto& v : list) out.push_back(Codec<T>::write(v));
    return out;
  }
};

template <typename R, std::size_t I>
void* member_of(void* record) {
  return &(static_cast<R*>(record)->*(std::get<I>(RecordFields<R>::fields).member));
}

template <typename R, std::size_t... I>
constexpr auto make_field_slots(std::index_sequence<I...>) {
  constexpr auto& fs = RecordFields<R>::fields;
  return std::array<FieldSlot, sizeof...(I)>{
      FieldSlot{std::get<I>(fs).key, std::get<I>(fs).required, std::get<I>(fs).expected, &member_of<R, I>,
                &Codec<std::remove_cvref_t<decltype(std::declval<R&>().*(std::get<I>(fs).member))>>::ops}...};
}

template <typename R>
constexpr bool table_is_sound() {
  constexpr auto n = std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<R>::fields)>>;
  constexpr auto slots = make_field_slots<R>(std::make_index_sequence<n>{});
  if (n > 64 || RecordFields<R>::min_positions > n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // The array form must carry every required field among its required positions.
    if (slots[i].required && RecordFields<R>::min_positions != 0 && i >= RecordFields<R>::min_positions) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (slots[i].key == slots[j].key) return false;
  }
  return true;
}

template <typename R>
struct Codec<R, std::enable_if_t<is_record_v<R>>> {
  static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<R>::fields)>>;
  static_assert(table_is_sound<R>(),
                "a record table needs unique keys, at most 64 fields, and required "
                "fields inside its required array positions");
  static constexpr auto slots = make_field_slots<R>(std::make_index_sequence<count>{});
  static constexpr RecordTable table{RecordFields<R>::name, slots.data(), count, RecordFields<R>::min_positions};
  static constexpr ValueOps ops{Shape::Record, "a record", nullptr, nullptr, nullptr, &table};
  static nlohmann::ordered_json write(const R& record) {
    auto out = nlohmann::ordered_json::object();
    auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(count);
    // Keys are unique by the table, so members go straight to the end without a look-up.
    std::apply(
        [&](const auto&... f) {
          (members.push_back(
               {std::string(f.key), Codec<std::remove_cvref_t<decltype(record.*f.member)>>::write(record.*f.member)}),
           ...);
        },
        RecordFields<R>::fields);
    return out;
  }
};

std::optional<std::string> dump(const nlohmann::ordered_json& value, JsonLayout layout) noexcept;

}  // namespace codec

template <typename T>
std::optional<std::string> encode_json(const T& value, JsonLayout layout) noexcept {
  try {
    return codec::dump(codec::Codec<T>::write(value), layout);
  } catch (...) {
    return std::nullopt;
  }
}

template <typename T>
Decoded<T> decode_json(std::string_view text) noexcept {
  Decoded<T> out;
  try {
    T value{};
    if (codec::read_json_text(text, {&value, &codec::Codec<T>::ops, nullptr}, out.error))
      out.value.emplace(std::move(value));
  } catch (...) {
    out.error.message = "out of memory";
  }
  return out;
}

template <typename T, typename Json>
Decoded<T> decode_json_value(const Json& json) noexcept {
  Decoded<T> out;
  try {
    T value{};
    if (codec::read_json_value(json, {&value, &codec::Codec<T>::ops, nullptr}, out.error))
      out.value.emplace(std::move(value));
  } catch (...) {
    out.error.message = "out of memory";
  }
  return out;
}

}  // namespace quilvo
