#pragma once

// Strict JSON reading and writing with typed records.
//
// Reading parses the text into a tree (`Value`) that remembers where each value lies, then
// reads typed records from it with messages that name the key, type or variant and the position,
// e.g.
//   missing field `name` at line 1 column 2
//   invalid value: integer `70000`, expected u16 at line 1 column 19
// Unknown keys are skipped, a known key given twice is refused, integers are read by the width
// of the member type, nesting of 128 levels is refused, only white space may follow the value.
//
// Writing is compact, in declaration order, absent optionals as null (or left out, for members
// declared `omitted_when_absent`), with our own escape and number rules (see `Writer`).
//
// Worked example
// --------------
//   namespace demo {
//   enum class Color { Red, Green };
//   struct Label { std::string label; };
//   struct Item {
//     std::string name;                     // required
//     std::optional<std::uint16_t> port;    // optional: missing or null gives nullopt
//     bool enabled = true;                  // defaulted: missing keeps the record's default
//     Label tag;                            // nested record
//     std::vector<Label> tags;              // vector of records
//     Color color = Color::Red;             // enum as a string
//   };
//
//   // Declarations are found by argument-dependent lookup: put them beside the types.
//   inline constexpr auto json_enum(tamberlow::common::json::Tag<Color>) {
//     namespace j = tamberlow::common::json;
//     return j::enumeration("Color", j::unit(Color::Red, "red"), j::unit(Color::Green, "green"));
//     // .with_unit_object() also accepts {"red":null}
//   }
//   inline constexpr auto json_record(tamberlow::common::json::Tag<Label>) {
//     namespace j = tamberlow::common::json;
//     return j::record<Label>("Label", j::required("label", &Label::label));
//   }
//   inline constexpr auto json_record(tamberlow::common::json::Tag<Item>) {
//     namespace j = tamberlow::common::json;
//     return j::record<Item>("Item", j::required("name", &Item::name),
//                            j::optional("port", &Item::port),
//                            j::defaulted("enabled", &Item::enabled),
//                            j::required("tag", &Item::tag),
//                            j::defaulted("tags", &Item::tags),
//                            j::required("color", &Item::color));
//   }
//   }  // namespace demo
//
//   namespace j = tamberlow::common::json;
//   auto a = j::from_text<demo::Item>(R"({"name":"x","tag":{"label":"t"},"color":"green"})");
//   auto b = j::from_text<demo::Item>(R"(["x",8080,false,["t"],[],"red"])");  // array form
//   if (!a) log(a.error().message());
//   std::string text = j::to_text(*a);
//   // {"name":"x","port":null,"enabled":true,"tag":{"label":"t"},"tags":[],"color":"green"}
//   auto c = j::from_value<demo::Item>(some_nlohmann_ordered_json);  // same rules, no positions
//
// Internally tagged unions (a `type` member anywhere in the object; each case a record):
//   using Action = std::variant<Block, Delay>;
//   inline constexpr auto json_union(j::Tag<Action>) {
//     return j::tagged_union<Action>("Action", "type", j::alternative<Block>("block"),
//                                    j::alternative<Delay>("delay"));
//   }
//   // written as {"type":"delay","ms":5}
//
// Other leaf types (UUIDs, times, ...) specialise `Codec<T>` in this namespace:
//   template <> struct Codec<Uuid> {
//     // cx.invalid_type(v, "a formatted UUID string") or cx.custom(v, "...") for a malformed one
//     static Status read(const Value& v, Uuid& out, ReadContext& cx);
//     static void write(Writer& w, const Uuid& u);
//   };
// Free-form members are `nlohmann::ordered_json` (duplicate keys: the last wins, as a map).

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tamberlow::common::json {

// ---------------------------------------------------------------------------------------------
// Errors

struct Position {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes read on the line when the error was found
  friend bool operator==(const Position&, const Position&) = default;
};

class JsonError {
 public:
  JsonError() = default;
  explicit JsonError(std::string reason, std::optional<Position> position = std::nullopt)
      : reason_(std::move(reason)), position_(position) {}

  // The reason without the position, e.g. "missing field `x`".
  const std::string& reason() const { return reason_; }
  const std::optional<Position>& position() const { return position_; }
  // The reason followed by " at line L column C" when the position is known.
  std::string message() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string reason_;
  std::optional<Position> position_;
};

using Status = std::expected<void, JsonError>;

// Nesting at which reading stops with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// ---------------------------------------------------------------------------------------------
// Parsed tree

enum class Kind { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

struct Member;

// One parsed value with its byte range in the source text (none when built from a value).
class Value {
 public:
  static constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

  Value() = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool as_bool() const { return bool_; }
  std::uint64_t as_unsigned() const { return unsigned_; }  // Kind::Unsigned
  std::int64_t as_signed() const { return signed_; }       // Kind::Signed (always negative)
  double as_double() const;                                // any number kind
  const std::string& as_string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  // First member with this key, or nullptr.
  const Value* find(std::string_view key) const;

  std::size_t begin_offset() const { return begin_; }
  std::size_t end_offset() const { return end_; }

  static Value make_null();
  static Value make_bool(bool b);
  static Value make_unsigned(std::uint64_t v);
  static Value make_signed(std::int64_t v);
  static Value make_float(double v);
  static Value make_string(std::string s);
  static Value make_array(std::vector<Value> items);
  static Value make_object(std::vector<Member> members);
  Value& at_range(std::size_t begin, std::size_t end) {
    begin_ = begin;
    end_ = end;
    return *this;
  }

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double float_ = 0.0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::size_t begin_ = kNoOffset;
  std::size_t end_ = kNoOffset;
};

struct Member {
  std::string key;
  std::size_t key_end = Value::kNoOffset;  // offset just past the key's closing quote
  Value value;
};

// A parsed text: the tree and the text it came from (kept for positions).
struct Document {
  std::string text;
  Value root;
};

// Parses strictly: RFC 8259 grammar, no BOM, no comments, depth below kMaxDepth, strings valid
// UTF-8, only white space after the value.
std::expected<Document, JsonError> parse(std::string_view text);

// Converts an already parsed value (IPC arguments). Fails only on nesting of kMaxDepth.
std::expected<Value, JsonError> from_nlohmann(const nlohmann::ordered_json& value);

// Reads a free-form value from text with the strict grammar (last duplicate key wins).
std::expected<nlohmann::ordered_json, JsonError> parse_dynamic(std::string_view text);
nlohmann::ordered_json to_nlohmann(const Value& value);

// Reads a text piece by piece, so that a large document never has to exist as one tree: values
// parsed at an offset of the text (positions counted in the whole text), values skipped without
// being built and without recursion, objects and arrays walked member by member. Messages are
// those of `parse`.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  // Where reading goes on.
  std::size_t offset() const { return offset_; }

  // Skips white space and shows the next byte, or nullopt at the end of the text.
  std::optional<char> peek();
  // One value; `depth` is the nesting of the container it stands in (0 at the top).
  std::expected<Value, JsonError> parse_value(std::size_t depth);
  // Checks one value, whatever its size and nesting, and keeps nothing.
  Status skip_value();
  // Steps into the object or array at the next byte (see peek), which sits at `depth`.
  Status enter(std::size_t depth);

  struct Key {
    std::string name;
    std::size_t end = 0;  // just past the closing quote
  };
  // In an entered object: the next member's key with its colon read, or nullopt once the closing
  // brace is read. `first` for the first call after `enter`.
  std::expected<std::optional<Key>, JsonError> next_key(bool first);
  // In an entered array: whether an element follows (reading then goes on at it), or false once
  // the closing bracket is read.
  std::expected<bool, JsonError> next_element(bool first);
  // Only white space may follow.
  Status finish();

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Error construction while reading typed values

// How messages name an unexpected value: integer `5`, string "abc", floating point `1.5`,
// boolean `true`, null, map, sequence.
std::string describe_unexpected(const Value& v);
// Names as they appear in messages: `a`, `a` or `b`, one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);
// "unknown variant `x`, expected ..." or "unknown variant `x`, there are no variants".
std::string unknown_variant_reason(std::string_view variant,
                                   std::span<const std::string_view> expected);

class ReadContext {
 public:
  // `text` is the source of offsets; empty with has_positions=false when reading a value.
  explicit ReadContext(std::string_view text, bool has_positions)
      : text_(text), has_positions_(has_positions) {}

  std::optional<Position> position_at(std::size_t offset) const;
  // The source text of a parsed value; empty when reading a value without text.
  std::string_view source_of(const Value& v) const;

  // "invalid type: <unexpected>, expected <what>"; for arrays and objects at their start,
  // for scalars after them.
  JsonError invalid_type(const Value& v, std::string_view expected) const;
  // "invalid value: <unexpected>, expected <what>", after the value.
  JsonError invalid_value(const Value& v, std::string_view expected) const;
  // Reading a value (the IPC boundary): an integer written beyond 64 bits, which the parser
  // holds as a float, is a value out of range: "invalid value: integer `<as written>`, ...".
  // None when the value is not such an integer or the text is read with positions.
  std::optional<JsonError> oversized_integer(const Value& v, std::string_view expected) const;
  // "invalid length N, expected <what>", after the value.
  JsonError invalid_length(const Value& v, std::size_t len, std::string_view expected) const;
  JsonError missing_field(const Value& object, std::string_view name) const;
  JsonError duplicate_field(const Member& m, std::string_view name) const;
  JsonError unknown_variant(const Value& v, std::string_view variant,
                            std::span<const std::string_view> expected) const;
  // An array element past a record's members: in text "trailing characters" at the element,
  // reading a value "invalid length N, expected fewer elements in array".
  JsonError trailing_element(const Value& array, std::size_t index) const;
  // A free-form reason placed after the value (e.g. a malformed UUID).
  JsonError custom(const Value& v, std::string reason) const;
  JsonError at_offset(std::size_t offset, std::string reason) const;

 private:
  // describe_unexpected, except that reading a value (no positions) names null "unit value".
  std::string describe(const Value& v) const;

  std::string_view text_;
  bool has_positions_;
};

// ---------------------------------------------------------------------------------------------
// Writer

// Compact: no white space at all. Pretty: each member and element on a line of its own,
// indented by two spaces per level, ": " after a key, the closing bracket on a line of its own,
// an empty object or array as {} or [], no line break after the last bracket.
enum class Layout { Compact, Pretty };

// Writer: only `"`, `\` and characters below U+0020 escaped (\b \f \n \r \t short, the rest
// \u00xx lower case), invalid UTF-8 replaced by U+FFFD, shortest round-trip floats with ".0" on
// whole values and exponents like 1e-7, NaN and infinities as null.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}

  void null();
  void boolean(bool b);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);  // writes the separator when needed, the key and the colon
  void end_object();
  void begin_array();
  void end_array();
  // Every element of an array is preceded by this (writes the comma when needed).
  void element();
  void dynamic(const nlohmann::ordered_json& value);
  std::string& out() { return out_; }

 private:
  void next_item();
  void close(char bracket);

  std::string& out_;
  Layout layout_;
  // One flag per open container: whether it already holds an item.
  std::vector<bool> has_items_;
};

// Number texts of the writer, also used in messages.
std::string format_f64(double v);
std::string format_f32(float v);
// Replaces invalid UTF-8 sequences by U+FFFD (maximal subparts, as the usual lossy decoder).
std::string to_valid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);
// A free-form value as compact text with the writer's rules.
std::string write_dynamic(const nlohmann::ordered_json& value);
// The inside of a JSON string as the writer writes it, without the quotation marks: for a long
// text that arrives in pieces.
void append_escaped(std::string& out, std::string_view text);
// A free-form value as indented text: two spaces per level, one member or element per line, ": "
// after each key, members in ascending byte order of their keys, empty containers as {} and [];
// scalars as the compact writer writes them. For values nested below kMaxDepth, as the strict
// reader gives them.
std::string write_pretty_sorted(const nlohmann::ordered_json& value);

// ---------------------------------------------------------------------------------------------
// Declarations

template <class T>
struct Tag {};

// Leaf types of other components specialise this (see the header comment).
template <class T>
struct Codec;

enum class Presence { Required, Optional, Defaulted };

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Presence presence;
  // Written only when it holds a value (std::optional members).
  bool omit_when_absent = false;
};

// What a write-only member is written as.
enum class Fixed { EmptyList, EmptyObject };

// A member that the writer always writes with a fixed value and the reader treats as unknown
// (skipped wherever it appears, taking no place in the array form): for members a format
// requires that the records do not keep.
struct WriteOnly {
  std::string_view name;
  Fixed value;
};

template <class F>
inline constexpr bool IsWriteOnlyField = std::is_same_v<F, WriteOnly>;
// The places of a record's array form.
template <class... F>
inline constexpr std::size_t kArrayPlaces = (std::size_t{0} + ... + !IsWriteOnlyField<F>);

template <class R, class M>
constexpr Field<R, M> required(std::string_view name, M R::*member) {
  return {name, member, Presence::Required};
}
// Missing or null gives nullopt; written as null when absent.
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view name, std::optional<M> R::*member) {
  return {name, member, Presence::Optional};
}
// Missing keeps the value of a default-constructed record; null is refused unless the member is
// itself a std::optional.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view name, M R::*member) {
  return {name, member, Presence::Defaulted};
}
// As `defaulted`, and left out of the text when absent instead of written as null.
template <class R, class M>
constexpr Field<R, std::optional<M>> omitted_when_absent(std::string_view name,
                                                         std::optional<M> R::*member) {
  return {name, member, Presence::Defaulted, true};
}
constexpr WriteOnly write_only(std::string_view name, Fixed value) {
  return {name, value};
}

template <class R, class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
};

// Each of `fields` is a Field<R, M> or a WriteOnly.
template <class R, class... F>
constexpr RecordDesc<R, F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

template <class E>
struct UnitName {
  E value;
  std::string_view name;
};
template <class E>
constexpr UnitName<E> unit(E value, std::string_view name) {
  return {value, name};
}

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<E, N> values;
  std::array<std::string_view, N> names;
  bool accept_unit_object = false;  // also {"variant":null}
  constexpr EnumDesc with_unit_object() const {
    EnumDesc copy = *this;
    copy.accept_unit_object = true;
    return copy;
  }
};

template <class E, class... U>
constexpr EnumDesc<E, 1 + sizeof...(U)> enumeration(std::string_view name, UnitName<E> first,
                                                    U... rest) {
  return {name, {first.value, rest.value...}, {first.name, rest.name...}, false};
}

template <class A>
struct Alternative {
  std::string_view tag;
};
template <class A>
constexpr Alternative<A> alternative(std::string_view tag) {
  return {tag};
}

template <class V, class... A>
struct UnionDesc {
  std::string_view name;
  std::string_view tag_key;
  std::tuple<Alternative<A>...> alternatives;
};
template <class V, class... A>
constexpr UnionDesc<V, A...> tagged_union(std::string_view name, std::string_view tag_key,
                                          Alternative<A>... alternatives) {
  return {name, tag_key, std::tuple<Alternative<A>...>(alternatives...)};
}

// ---------------------------------------------------------------------------------------------
// Dispatch

template <class T>
concept IsRecord = requires {
  json_record(Tag<T>{});
};
template <class T>
concept IsEnum = std::is_enum_v<T> && requires {
  json_enum(Tag<T>{});
};
template <class T>
concept IsUnion = requires {
  json_union(Tag<T>{});
};
template <class T>
concept HasCodec = requires {
  sizeof(Codec<T>);
};

template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorT : std::false_type {};
template <class T, class A>
struct IsVectorT<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMapT : std::false_type {};
template <class T, class C, class A>
struct IsStringMapT<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
Status read(const Value& v, T& out, ReadContext& cx);
template <class T>
void write(Writer& w, const T& value);

namespace detail {

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, unsigned long long>) return "u64";
  if constexpr (std::is_same_v<T, long long>) return "i64";
}

std::string record_length_expected(std::string_view name, std::size_t fields);
// The float nearest to the number as written (rounding the text once, not through a double).
float nearest_float(const Value& v, const ReadContext& cx);

template <class T>
Status read_integer(const Value& v, T& out, ReadContext& cx) {
  constexpr std::string_view name = integer_name<T>();
  if (v.kind() == Kind::Unsigned) {
    if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(cx.invalid_value(v, name));
    out = static_cast<T>(v.as_unsigned());
    return {};
  }
  if (v.kind() == Kind::Signed) {
    if constexpr (std::is_signed_v<T>) {
      if (v.as_signed() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(v.as_signed());
        return {};
      }
    }
    return std::unexpected(cx.invalid_value(v, name));
  }
  if (auto e = cx.oversized_integer(v, name)) return std::unexpected(std::move(*e));
  return std::unexpected(cx.invalid_type(v, name));
}

template <class R, class M>
void reset_if_optional(R& rec, const Field<R, M>& f) {
  if constexpr (IsOptionalT<M>::value) (rec.*f.member).reset();
}

template <class R, class M>
Status read_field_value(const Value& v, R& rec, const Field<R, M>& f, ReadContext& cx) {
  if constexpr (IsOptionalT<M>::value) {
    if (v.is_null()) {
      (rec.*f.member).reset();
      return {};
    }
  }
  return read(v, rec.*f.member, cx);
}

// After an object's members were read: the first required member not seen is missing (at the
// object's end); optional ones not seen are absent.
template <class R, class... F>
Status finish_record_fields(const Value& object, R& rec, const RecordDesc<R, F...>& desc,
                            const std::array<bool, sizeof...(F)>& seen, ReadContext& cx) {
  Status st;
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        [[maybe_unused]] auto one = [&](const auto& f) {
          std::size_t i = index++;
          if constexpr (IsWriteOnlyField<std::decay_t<decltype(f)>>) {
            return;
          } else {
            if (!st || seen[i]) return;
            if (f.presence == Presence::Required) {
              st = std::unexpected(cx.missing_field(object, f.name));
            } else if (f.presence == Presence::Optional) {
              reset_if_optional(rec, f);
            }
          }
        };
        (one(field), ...);
      },
      desc.fields);
  return st;
}

template <class R, class... F>
Status read_record_fields_object(const Value& v, R& rec, const RecordDesc<R, F...>& desc,
                                 ReadContext& cx, std::string_view skip_key = {}) {
  constexpr std::size_t n = sizeof...(F);
  std::array<bool, n> seen{};
  for (const Member& m : v.members()) {
    if (!skip_key.empty() && m.key == skip_key) continue;
    Status st;
    bool matched = false;
    std::apply(
        [&](const auto&... field) {
          std::size_t index = 0;
          [[maybe_unused]] auto one = [&](const auto& f) {
            std::size_t i = index++;
            if constexpr (!IsWriteOnlyField<std::decay_t<decltype(f)>>) {
              if (matched || f.name != m.key) return;
              matched = true;
              if (seen[i]) {
                st = std::unexpected(cx.duplicate_field(m, f.name));
                return;
              }
              seen[i] = true;
              st = read_field_value(m.value, rec, f, cx);
            }
          };
          (one(field), ...);
        },
        desc.fields);
    if (!st) return st;
  }
  return finish_record_fields(v, rec, desc, seen, cx);
}

template <class R, class... F>
Status read_record_fields_array(const Value& v, R& rec, const RecordDesc<R, F...>& desc,
                                ReadContext& cx) {
  constexpr std::size_t n = kArrayPlaces<F...>;
  const auto& items = v.items();
  Status st;
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        [[maybe_unused]] auto one = [&](const auto& f) {
          if constexpr (!IsWriteOnlyField<std::decay_t<decltype(f)>>) {
            std::size_t i = index++;
            if (!st) return;
            if (i < items.size()) {
              st = read_field_value(items[i], rec, f, cx);
            } else if (f.presence != Presence::Defaulted) {
              st = std::unexpected(
                  cx.invalid_length(v, items.size(), record_length_expected(desc.name, n)));
            }
          }
        };
        (one(field), ...);
      },
      desc.fields);
  if (!st) return st;
  if (items.size() > n) return std::unexpected(cx.trailing_element(v, n));
  return {};
}

template <class R, class... F>
void write_record_fields(Writer& w, const R& rec, const RecordDesc<R, F...>& desc) {
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto one = [&](const auto& f) {
          if constexpr (IsWriteOnlyField<std::decay_t<decltype(f)>>) {
            w.key(f.name);
            if (f.value == Fixed::EmptyList) {
              w.begin_array();
              w.end_array();
            } else {
              w.begin_object();
              w.end_object();
            }
          } else {
            if constexpr (IsOptionalT<std::decay_t<decltype(rec.*f.member)>>::value) {
              if (f.omit_when_absent && !(rec.*f.member)) return;
            }
            w.key(f.name);
            write(w, rec.*f.member);
          }
        };
        (one(field), ...);
      },
      desc.fields);
}

template <class V, class... A>
std::array<std::string_view, sizeof...(A)> union_tags(const UnionDesc<V, A...>& desc) {
  return std::apply(
      [](const auto&... alt) { return std::array<std::string_view, sizeof...(A)>{alt.tag...}; },
      desc.alternatives);
}

}  // namespace detail

// Reads `out` from `v`. Records start from `out`'s current value (a default-constructed
// record) so defaulted members keep it.
template <class T>
Status read(const Value& v, T& out, ReadContext& cx) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() != Kind::Boolean) return std::unexpected(cx.invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer(v, out, cx);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    if (v.kind() != Kind::Unsigned && v.kind() != Kind::Signed && v.kind() != Kind::Float)
      return std::unexpected(cx.invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
    if constexpr (std::is_same_v<T, float>) {
      out = detail::nearest_float(v, cx);
    } else {
      out = v.as_double();
    }
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind() != Kind::String) return std::unexpected(cx.invalid_type(v, "a string"));
    out = v.as_string();
    return {};
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    out = to_nlohmann(v);
    return {};
  } else if constexpr (IsOptionalT<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto st = read(v, inner, cx); !st) return st;
    out = std::move(inner);
    return {};
  } else if constexpr (IsVectorT<T>::value) {
    if (v.kind() != Kind::Array) return std::unexpected(cx.invalid_type(v, "a sequence"));
    T result;
    result.reserve(v.items().size());
    for (const Value& item : v.items()) {
      typename T::value_type element{};
      if (auto st = read(item, element, cx); !st) return st;
      result.push_back(std::move(element));
    }
    out = std::move(result);
    return {};
  } else if constexpr (IsStringMapT<T>::value) {
    if (v.kind() != Kind::Object) return std::unexpected(cx.invalid_type(v, "a map"));
    T result;
    for (const Member& m : v.members()) {
      typename T::mapped_type element{};
      if (auto st = read(m.value, element, cx); !st) return st;
      result.insert_or_assign(m.key, std::move(element));
    }
    out = std::move(result);
    return {};
  } else if constexpr (IsEnum<T>) {
    constexpr auto desc = json_enum(Tag<T>{});
    std::span<const std::string_view> names(desc.names);
    // `end` is where the variant name ends: after the string, or after the key.
    auto pick = [&](std::size_t end, const std::string& name) -> Status {
      for (std::size_t i = 0; i < desc.names.size(); ++i) {
        if (desc.names[i] == name) {
          out = desc.values[i];
          return {};
        }
      }
      return std::unexpected(cx.at_offset(end, unknown_variant_reason(name, names)));
    };
    if (v.kind() == Kind::String) return pick(v.end_offset(), v.as_string());
    if (desc.accept_unit_object && v.kind() == Kind::Object) {
      if (v.members().size() != 1)
        return std::unexpected(cx.invalid_value(v, "map with a single key"));
      const Member& m = v.members().front();
      if (auto st = pick(m.key_end, m.key); !st) return st;
      if (!m.value.is_null()) return std::unexpected(cx.invalid_type(m.value, "unit variant"));
      return {};
    }
    return std::unexpected(cx.invalid_type(v, std::string("enum ") + std::string(desc.name)));
  } else if constexpr (IsUnion<T>) {
    constexpr auto desc = json_union(Tag<T>{});
    std::string expected = "internally tagged enum " + std::string(desc.name);
    if (v.kind() != Kind::Object) return std::unexpected(cx.invalid_type(v, expected));
    const Member* tag = nullptr;
    for (const Member& m : v.members()) {
      if (m.key != desc.tag_key) continue;
      if (tag != nullptr) return std::unexpected(cx.duplicate_field(m, desc.tag_key));
      tag = &m;
    }
    if (tag == nullptr) return std::unexpected(cx.missing_field(v, desc.tag_key));
    if (tag->value.kind() != Kind::String)
      return std::unexpected(cx.invalid_type(tag->value, "variant identifier"));
    const auto tags = detail::union_tags(desc);
    Status st;
    bool matched = false;
    std::apply(
        [&](const auto&... alt) {
          auto one = [&]<class A>(const Alternative<A>& a) {
            if (matched || a.tag != tag->value.as_string()) return;
            matched = true;
            A rec{};
            st = detail::read_record_fields_object(v, rec, json_record(Tag<A>{}), cx, desc.tag_key);
            if (st) out = std::move(rec);
          };
          (one(alt), ...);
        },
        desc.alternatives);
    if (!matched)
      return std::unexpected(cx.unknown_variant(tag->value, tag->value.as_string(), tags));
    return st;
  } else if constexpr (IsRecord<T>) {
    constexpr auto desc = json_record(Tag<T>{});
    if (v.kind() == Kind::Object) return detail::read_record_fields_object(v, out, desc, cx);
    if (v.kind() == Kind::Array) return detail::read_record_fields_array(v, out, desc, cx);
    return std::unexpected(cx.invalid_type(v, std::string("struct ") + std::string(desc.name)));
  } else {
    static_assert(HasCodec<T>, "no JSON declaration for this type");
    return Codec<T>::read(v, out, cx);
  }
}

template <class T>
void write(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.signed_integer(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    w.dynamic(value);
  } else if constexpr (IsOptionalT<T>::value) {
    if (value) {
      write(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (IsVectorT<T>::value) {
    w.begin_array();
    for (const auto& item : value) {
      w.element();
      write(w, item);
    }
    w.end_array();
  } else if constexpr (IsStringMapT<T>::value) {
    // std::map over std::string orders keys by unsigned bytes already.
    w.begin_object();
    for (const auto& [k, item] : value) {
      w.key(k);
      write(w, item);
    }
    w.end_object();
  } else if constexpr (IsEnum<T>) {
    constexpr auto desc = json_enum(Tag<T>{});
    for (std::size_t i = 0; i < desc.values.size(); ++i) {
      if (desc.values[i] == value) {
        w.string(desc.names[i]);
        return;
      }
    }
    w.null();  // a value outside the declared variants: nothing sensible to name
  } else if constexpr (IsUnion<T>) {
    constexpr auto desc = json_union(Tag<T>{});
    std::apply(
        [&](const auto&... alt) {
          auto one = [&]<class A>(const Alternative<A>& a) {
            if (const A* rec = std::get_if<A>(&value)) {
              w.begin_object();
              w.key(desc.tag_key);
              w.string(a.tag);
              detail::write_record_fields(w, *rec, json_record(Tag<A>{}));
              w.end_object();
            }
          };
          (one(alt), ...);
        },
        desc.alternatives);
  } else if constexpr (IsRecord<T>) {
    w.begin_object();
    detail::write_record_fields(w, value, json_record(Tag<T>{}));
    w.end_object();
  } else {
    static_assert(HasCodec<T>, "no JSON declaration for this type");
    Codec<T>::write(w, value);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading from a scanner
//
// The same rules and messages as `read`, but records, lists and optionals are read straight from
// the text: a member that the record does not have is skipped without being built, however large
// or deep it is, while the members that are read keep the nesting limit. Where `read` sees a
// syntax error anywhere in the text before any typed error, this reports the first problem in
// text order.

template <class T>
Status read_stream(Scanner& sc, T& out, ReadContext& cx, std::size_t depth);

// A member type may read itself from the scanner, e.g. to hand a long list's elements to a
// callback one at a time instead of keeping them.
template <class T>
concept HasStreamRead = requires(Scanner& sc, T& out, ReadContext& cx, std::size_t depth) {
  { T::stream_read(sc, out, cx, depth) } -> std::same_as<Status>;
};

namespace detail {

// A container value where a scalar was expected, refused at its start without reading it.
inline Value container_at(char bracket, std::size_t offset) {
  Value v = bracket == '{' ? Value::make_object({}) : Value::make_array({});
  v.at_range(offset, offset);
  return v;
}

template <class R, class... F>
Status read_record_stream(Scanner& sc, R& rec, const RecordDesc<R, F...>& desc, ReadContext& cx,
                          std::size_t depth) {
  constexpr std::size_t n = sizeof...(F);
  const std::optional<char> next = sc.peek();
  if (next == '{') {
    const std::size_t begin = sc.offset();
    if (auto st = sc.enter(depth); !st) return st;
    std::array<bool, n> seen{};
    for (bool first = true;; first = false) {
      auto key = sc.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      Status st;
      bool matched = false;
      std::apply(
          [&](const auto&... field) {
            std::size_t index = 0;
            [[maybe_unused]] auto one = [&](const auto& f) {
              std::size_t i = index++;
              if constexpr (!IsWriteOnlyField<std::decay_t<decltype(f)>>) {
                if (matched || f.name != (*key)->name) return;
                matched = true;
                if (seen[i]) {
                  st = std::unexpected(
                      cx.duplicate_field(Member{(*key)->name, (*key)->end, {}}, f.name));
                  return;
                }
                seen[i] = true;
                st = read_stream(sc, rec.*f.member, cx, depth + 1);
              }
            };
            (one(field), ...);
          },
          desc.fields);
      if (!matched) st = sc.skip_value();
      if (!st) return st;
    }
    Value object = Value::make_object({});
    object.at_range(begin, sc.offset());
    return finish_record_fields(object, rec, desc, seen, cx);
  }
  if (next == '[') {
    if (auto st = sc.enter(depth); !st) return st;
    std::size_t count = 0;
    bool ended = false;
    Status st;
    std::apply(
        [&](const auto&... field) {
          [[maybe_unused]] auto one = [&](const auto& f) {
            if constexpr (!IsWriteOnlyField<std::decay_t<decltype(f)>>) {
              if (!st) return;
              if (!ended) {
                auto more = sc.next_element(count == 0);
                if (!more) {
                  st = std::unexpected(std::move(more.error()));
                  return;
                }
                ended = !*more;
              }
              if (!ended) {
                st = read_stream(sc, rec.*f.member, cx, depth + 1);
                ++count;
              } else if (f.presence != Presence::Defaulted) {
                st = std::unexpected(cx.at_offset(
                    sc.offset(), "invalid length " + std::to_string(count) + ", expected " +
                                     record_length_expected(desc.name, kArrayPlaces<F...>)));
              }
            }
          };
          (one(field), ...);
        },
        desc.fields);
    if (!st) return st;
    if (!ended) {
      auto more = sc.next_element(count == 0);
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) return std::unexpected(cx.at_offset(sc.offset() + 1, "trailing characters"));
    }
    return {};
  }
  auto v = sc.parse_value(depth);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::unexpected(cx.invalid_type(*v, std::string("struct ") + std::string(desc.name)));
}

}  // namespace detail

template <class T>
Status read_stream(Scanner& sc, T& out, ReadContext& cx, std::size_t depth) {
  if constexpr (HasStreamRead<T>) {
    return T::stream_read(sc, out, cx, depth);
  } else if constexpr (IsOptionalT<T>::value) {
    if (sc.peek() == 'n') {
      auto v = sc.parse_value(depth);
      if (!v) return std::unexpected(std::move(v.error()));
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto st = read_stream(sc, inner, cx, depth); !st) return st;
    out = std::move(inner);
    return {};
  } else if constexpr (IsVectorT<T>::value) {
    if (const auto next = sc.peek(); next != '[') {
      if (next == '{')
        return std::unexpected(
            cx.invalid_type(detail::container_at('{', sc.offset()), "a sequence"));
      auto v = sc.parse_value(depth);
      if (!v) return std::unexpected(std::move(v.error()));
      return std::unexpected(cx.invalid_type(*v, "a sequence"));
    }
    if (auto st = sc.enter(depth); !st) return st;
    T result;
    for (bool first = true;; first = false) {
      auto more = sc.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      typename T::value_type element{};
      if (auto st = read_stream(sc, element, cx, depth + 1); !st) return st;
      result.push_back(std::move(element));
    }
    out = std::move(result);
    return {};
  } else if constexpr (IsRecord<T>) {
    return detail::read_record_stream(sc, out, json_record(Tag<T>{}), cx, depth);
  } else {
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
      // A scalar member never needs the container's contents to be refused.
      if (const auto next = sc.peek(); next == '{' || next == '[') {
        std::string_view expected = "a string";
        if constexpr (std::is_same_v<T, bool>) {
          expected = "a boolean";
        } else if constexpr (std::is_integral_v<T>) {
          expected = detail::integer_name<T>();
        } else if constexpr (std::is_same_v<T, float>) {
          expected = "f32";
        } else if constexpr (std::is_same_v<T, double>) {
          expected = "f64";
        }
        return std::unexpected(cx.invalid_type(detail::container_at(*next, sc.offset()), expected));
      }
    }
    auto v = sc.parse_value(depth);
    if (!v) return std::unexpected(std::move(v.error()));
    return read(*v, out, cx);
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads a T from strict JSON text.
template <class T>
std::expected<T, JsonError> from_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  ReadContext cx(doc->text, true);
  T out{};
  if (auto st = read(doc->root, out, cx); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Reads a T from a parsed tree (positions when the tree came from `parse`).
template <class T>
std::expected<T, JsonError> from_document(const Document& doc) {
  ReadContext cx(doc.text, true);
  T out{};
  if (auto st = read(doc.root, out, cx); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Reads a T from an already parsed value, with the same rules and no positions.
template <class T>
std::expected<T, JsonError> from_value(const nlohmann::ordered_json& value) {
  auto tree = from_nlohmann(value);
  if (!tree) return std::unexpected(std::move(tree.error()));
  ReadContext cx({}, false);
  T out{};
  if (auto st = read(*tree, out, cx); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Writes a T as compact JSON text.
template <class T>
std::string to_text(const T& value) {
  std::string out;
  Writer w(out);
  write(w, value);
  return out;
}

// Reads a T from strict JSON text through a scanner (see read_stream).
template <class T>
std::expected<T, JsonError> from_text_streaming(std::string_view text) {
  Scanner sc(text);
  ReadContext cx(text, true);
  T out{};
  if (auto st = read_stream(sc, out, cx, 0); !st) return std::unexpected(std::move(st.error()));
  if (auto st = sc.finish(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Writes a T in the pretty layout (see Layout).
template <class T>
std::string to_pretty_text(const T& value) {
  std::string out;
  Writer w(out, Layout::Pretty);
  write(w, value);
  return out;
}

// Writes the items as one compact JSON array.
template <class T>
std::string list_to_text(std::span<const T> items) {
  std::string out;
  Writer w(out);
  w.begin_array();
  for (const T& item : items) {
    w.element();
    write(w, item);
  }
  w.end_array();
  return out;
}

// Writes a T as an in-memory value (members in declaration order; numbers as written). The
// readers never accept free-form members nested 128 deep, so only a value built that deep in
// code comes back as null.
template <class T>
nlohmann::ordered_json to_value(const T& value) {
  auto doc = parse(to_text(value));
  return doc ? to_nlohmann(doc->root) : nlohmann::ordered_json();
}

}  // namespace tamberlow::common::json
