#pragma once

// The JSON layer: dynamic values for service replies and request bodies, a strict reader for typed records,
// and compact or pretty output.
//
// Typed records describe their fields once, in declaration order:
//
//   struct Binding {
//     std::string installation_id;
//     std::optional<std::uint64_t> created;
//     static constexpr std::string_view json_name = "Binding";
//     static auto json_fields() {
//       return std::tuple{json::field("installation_id", &Binding::installation_id),
//                         json::field("created", &Binding::created)};
//     }
//   };
//
// A record is read from an object (unknown keys skipped, a repeated field refused, a missing one refused
// unless its member is std::optional) or from an array of its field values in declaration order.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace json {

using platform::Error;
using platform::Result;
using platform::Status;

using Value = nlohmann::json;                // objects keep their keys in byte order
using OrderedValue = nlohmann::ordered_json;  // objects keep their keys in insertion order

// No white space at all.
std::string compact(const Value& value);
std::string compact(const OrderedValue& value);
// Two-space indentation and ": " after keys; no line end after the last brace.
std::string pretty(const Value& value);
std::string pretty(const OrderedValue& value);

// Reading loose documents (service replies, files whose rows are kept opaque), where a key of another type
// counts as absent. A member: nullptr when the value is not an object or has no such key.
const Value* member(const Value& object, const char* key);
// A string member: nullptr when absent or not a string.
const std::string* string_member(const Value& object, const char* key);
// A string member's text: empty when absent or not a string.
std::string text_member(const Value& object, const char* key);
// A boolean member that is true.
bool is_true(const Value& object, const char* key);

// A JSON number as written: an unsigned or negative integer, or a floating-point value.
struct Number {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A streaming reader over one document. Errors carry " at line L column C", where C counts the bytes read on
// line L, so they point at the last byte the reader consumed.
class Parser {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Parser(std::string_view text) : text_(text) {}

  // The next byte after white space, or -1 at the end.
  int peek();
  Error error(std::string_view message) const;

  Result<std::string> parse_string();
  Result<Number> parse_number();
  Result<Value> parse_value();
  // Checks one value as parse_value would, with the same errors at the same places, but keeps nothing of it:
  // the cost of an unknown member does not grow with its size.
  Status skip_value();
  Status parse_null();
  Result<bool> parse_bool();
  // Only white space may follow the value.
  Status finish();

  // Walks an object's members; `on_member(key)` must consume the member's value.
  template <class F>
  Status each_member(F&& on_member);
  // The same walk, but a key longer than `max_key_bytes` is checked and not kept: `on_member` gets nullopt.
  template <class F>
  Status each_member_short_keys(std::size_t max_key_bytes, F&& on_member);
  // Walks an array's elements; `on_element()` must consume one element.
  template <class F>
  Status each_element(F&& on_element);

  // "invalid type: <what is at the cursor>, expected <expected>", or the syntax error found on the way. A long
  // string is shown as shown_length and left_out say.
  Error invalid_type(std::string_view expected);
  // An error that points at the byte after the cursor (the offending one).
  Error peek_error(std::string_view message);

  // Consumes the byte at the cursor.
  void bump();
  // Counts one level of nesting; deeper than kMaxDepth fails.
  Status enter();
  void leave() { --depth_; }

 private:
  Status parse_literal(std::string_view word);
  void skip_ws();
  // Reads the string at the cursor into `sink` (it sees every decoded piece in order).
  template <class Sink>
  Status scan_string(Sink& sink);
  // The string at the cursor when it has at most `max_bytes` bytes, else nullopt; checked in full either way.
  Result<std::optional<std::string>> parse_short_string(std::size_t max_bytes);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  int depth_ = 0;
};

// Outside texts in messages: a text of up to kShownBytes bytes is shown whole; a longer one by its first whole
// characters within kShownBytes, followed by left_out of the rest, so that a message stays one readable line.
inline constexpr std::size_t kShownBytes = 64;
// How many leading bytes of `text` to show.
std::size_t shown_length(std::string_view text);
// " and N more bytes" for what was not shown; empty for nothing.
std::string left_out(std::size_t bytes);

// Strict dynamic parse: the same grammar and messages as the typed reader; a repeated key keeps the last value.
Result<Value> parse(std::string_view text);

// ---- Typed records ------------------------------------------------------------------------------------------

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

template <class T>
concept Record = requires {
  T::json_fields();
  { T::json_name } -> std::convertible_to<std::string_view>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

std::string format_float(double f);

template <class T>
Status decode(Parser& p, T& out);

namespace detail {

template <class T>
Status decode_integer(Parser& p, T& out) {
  int c = p.peek();
  if (c != '-' && (c < '0' || c > '9')) {
    return p.invalid_type(integer_name<T>());
  }
  auto n = p.parse_number();
  if (!n) return n.error();
  auto invalid = [&](const std::string& shown) {
    return p.error("invalid value: integer `" + shown + "`, expected " + std::string(integer_name<T>()));
  };
  switch (n->kind) {
    case Number::Kind::Float:
      return p.error("invalid type: floating point `" + format_float(n->f) + "`, expected " +
                     std::string(integer_name<T>()));
    case Number::Kind::Unsigned:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid(std::to_string(n->u));
      out = static_cast<T>(n->u);
      return {};
    case Number::Kind::Negative:
      if constexpr (std::is_unsigned_v<T>) {
        return invalid(std::to_string(n->i));
      } else {
        if (n->i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return invalid(std::to_string(n->i));
        out = static_cast<T>(n->i);
        return {};
      }
  }
  return {};
}

template <class T, class Tuple, std::size_t... I>
Status decode_positional(Parser& p, T& out, const Tuple& fields, std::index_sequence<I...>) {
  constexpr std::size_t count = sizeof...(I);
  std::size_t index = 0;
  Status status;
  auto one = [&](auto& f) -> bool {
    if (!status) return false;
    if (p.peek() == ']') {
      status = p.peek_error("invalid length " + std::to_string(index) + ", expected struct " +
                       std::string(T::json_name) + " with " + std::to_string(count) + " elements");
      return false;
    }
    status = decode(p, out.*(f.member));
    if (!status) return false;
    ++index;
    if (index < count) {
      int c = p.peek();
      if (c == ',') {
        p.bump();
      } else if (c == ']') {
        // The next field reports the short length.
      } else if (c < 0) {
        status = p.error("EOF while parsing a list");
      } else {
        status = p.peek_error("expected `,` or `]`");
      }
    }
    return true;
  };
  (one(std::get<I>(fields)), ...);
  if (!status) return status;
  int c = p.peek();
  if (c == ']') {
    p.bump();
    return {};
  }
  if (c == ',') {
    p.bump();
    if (p.peek() == ']') return p.peek_error("trailing comma");
    return p.peek_error("trailing characters");
  }
  if (c < 0) return p.error("EOF while parsing a list");
  return p.peek_error("expected `,` or `]`");
}

}  // namespace detail

// Reads a record, its fields and nested values. Declared for every type the layer knows.
Status decode_value(Parser& p, Value& out);

namespace detail {

inline Status decode_string(Parser& p, std::string& out) {
  if (p.peek() != '"') return p.invalid_type("a string");
  auto s = p.parse_string();
  if (!s) return s.error();
  out = std::move(*s);
  return {};
}

inline Status decode_bool(Parser& p, bool& out) {
  int c = p.peek();
  if (c != 't' && c != 'f') return p.invalid_type("a boolean");
  auto b = p.parse_bool();
  if (!b) return b.error();
  out = *b;
  return {};
}

template <class T>
Status decode_float(Parser& p, T& out) {
  int c = p.peek();
  if (c != '-' && (c < '0' || c > '9')) return p.invalid_type("f64");
  auto n = p.parse_number();
  if (!n) return n.error();
  out = n->kind == Number::Kind::Float      ? n->f
        : n->kind == Number::Kind::Unsigned ? static_cast<double>(n->u)
                                            : static_cast<double>(n->i);
  return {};
}

template <class T>
Status decode_optional(Parser& p, T& out) {
  if (p.peek() == 'n') {
    out.reset();
    return p.parse_null();
  }
  typename T::value_type inner{};
  if (auto s = decode(p, inner); !s) return s;
  out = std::move(inner);
  return {};
}

template <class T>
Status decode_vector(Parser& p, T& out) {
  if (p.peek() != '[') return p.invalid_type("a sequence");
  out.clear();
  return p.each_element([&]() -> Status {
    typename T::value_type item{};
    if (auto s = decode(p, item); !s) return s;
    out.push_back(std::move(item));
    return {};
  });
}

template <class T>
Status decode_string_map(Parser& p, T& out) {
  if (p.peek() != '{') return p.invalid_type("a map");
  out.clear();
  return p.each_member([&](std::string key) -> Status {
    typename T::mapped_type item{};
    if (auto s = decode(p, item); !s) return s;
    out.insert_or_assign(std::move(key), std::move(item));
    return {};
  });
}

// A record written as an object: every field at most once, each missing one optional.
template <class T, class Fields>
Status decode_named_fields(Parser& p, T& out, const Fields& fields) {
  constexpr std::size_t count = std::tuple_size_v<Fields>;
  bool seen[count == 0 ? 1 : count] = {};
  // A key longer than every field name is unknown: it is checked and skipped without being kept.
  std::size_t longest = 0;
  std::apply([&](auto&... f) { ((longest = std::max(longest, f.name.size())), ...); }, fields);
  Status status = p.each_member_short_keys(longest, [&](std::optional<std::string> read_key) -> Status {
    if (!read_key) return p.skip_value();
    const std::string& key = *read_key;
    bool matched = false;
    Status inner;
    std::size_t index = 0;
    auto try_field = [&](auto& f) {
      if (!matched && f.name == key) {
        matched = true;
        if (seen[index]) {
          inner = p.error("duplicate field `" + key + "`");
        } else {
          seen[index] = true;
          inner = decode(p, out.*(f.member));
        }
      }
      ++index;
    };
    std::apply([&](auto&... f) { (try_field(f), ...); }, fields);
    if (!matched) return p.skip_value();
    return inner;
  });
  if (!status) return status;
  std::size_t index = 0;
  Status missing;
  auto check = [&](auto& f) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if (missing && !seen[index]) {
      if constexpr (is_optional<M>::value) {
        (out.*(f.member)).reset();
      } else {
        missing = p.error("missing field `" + std::string(f.name) + "`");
      }
    }
    ++index;
  };
  std::apply([&](auto&... f) { (check(f), ...); }, fields);
  return missing;
}

// A record as an object of named fields or as an array of them in declaration order.
template <class T>
Status decode_record(Parser& p, T& out) {
  auto fields = T::json_fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  int c = p.peek();
  if (c == '[') {
    p.bump();
    if (auto s = p.enter(); !s) return s;
    auto s = decode_positional(p, out, fields, std::make_index_sequence<count>{});
    if (s) p.leave();
    return s;
  }
  if (c != '{') return p.invalid_type("struct " + std::string(T::json_name));
  return decode_named_fields(p, out, fields);
}

}  // namespace detail

template <class T>
Status decode(Parser& p, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::decode_string(p, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::decode_bool(p, out);
  } else if constexpr (std::is_integral_v<T>) {
    return detail::decode_integer(p, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::decode_float(p, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return decode_value(p, out);
  } else if constexpr (is_optional<T>::value) {
    return detail::decode_optional(p, out);
  } else if constexpr (is_vector<T>::value) {
    return detail::decode_vector(p, out);
  } else if constexpr (is_string_map<T>::value) {
    return detail::decode_string_map(p, out);
  } else {
    static_assert(Record<T>, "json::decode: the type is not a record");
    return detail::decode_record(p, out);
  }
}

// Reads a whole document as one T; only white space may follow.
template <class T>
Result<T> read(std::string_view text) {
  Parser p(text);
  T out{};
  if (auto s = decode(p, out); !s) return s.error();
  if (auto s = p.finish(); !s) return s.error();
  return out;
}

// ---- Output of typed records, in declaration order ------------------------------------------------------------

template <class T>
OrderedValue encode(const T& value) {
  if constexpr (std::is_same_v<T, Value>) {
    return OrderedValue::parse(value.dump(-1, ' ', false, Value::error_handler_t::replace));
  } else if constexpr (std::is_same_v<T, OrderedValue>) {
    return value;
  } else if constexpr (is_optional<T>::value) {
    if (!value) return nullptr;
    return encode(*value);
  } else if constexpr (is_vector<T>::value) {
    OrderedValue out = OrderedValue::array();
    for (const auto& item : value) out.push_back(encode(item));
    return out;
  } else if constexpr (is_string_map<T>::value) {
    OrderedValue out = OrderedValue::object();
    for (const auto& [k, item] : value) out[k] = encode(item);
    return out;
  } else if constexpr (Record<T>) {
    OrderedValue out = OrderedValue::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.name)] = encode(value.*(f.member))), ...); },
               T::json_fields());
    return out;
  } else {
    return OrderedValue(value);
  }
}

// ---- Parser templates ---------------------------------------------------------------------------------------

template <class F>
Status Parser::each_member(F&& on_member) {
  return each_member_short_keys(std::string::npos,
                                [&](std::optional<std::string>&& key) { return on_member(std::move(*key)); });
}

template <class F>
Status Parser::each_member_short_keys(std::size_t max_key_bytes, F&& on_member) {
  // The cursor is on '{'.
  bump();
  if (auto s = enter(); !s) return s;
  int c = peek();
  if (c == '}') {
    bump();
    leave();
    return {};
  }
  for (;;) {
    c = peek();
    if (c < 0) return error("EOF while parsing an object");
    if (c != '"') return peek_error("key must be a string");
    auto key = parse_short_string(max_key_bytes);
    if (!key) return key.error();
    c = peek();
    if (c < 0) return error("EOF while parsing an object");
    if (c != ':') return peek_error("expected `:`");
    bump();
    if (peek() < 0) return error("EOF while parsing a value");
    if (auto s = on_member(std::move(*key)); !s) return s;
    c = peek();
    if (c == ',') {
      bump();
      if (peek() == '}') return peek_error("trailing comma");
      continue;
    }
    if (c == '}') {
      bump();
      leave();
      return {};
    }
    if (c < 0) return error("EOF while parsing an object");
    return peek_error("expected `,` or `}`");
  }
}

template <class F>
Status Parser::each_element(F&& on_element) {
  // The cursor is on '['.
  bump();
  if (auto s = enter(); !s) return s;
  int c = peek();
  if (c == ']') {
    bump();
    leave();
    return {};
  }
  for (;;) {
    if (peek() < 0) return error("EOF while parsing a list");
    if (auto s = on_element(); !s) return s;
    c = peek();
    if (c == ',') {
      bump();
      if (peek() == ']') return peek_error("trailing comma");
      continue;
    }
    if (c == ']') {
      bump();
      leave();
      return {};
    }
    if (c < 0) return error("EOF while parsing a list");
    return peek_error("expected `,` or `]`");
  }
}

}  // namespace json
