#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_pretty.hpp"
#include "tamberlow/common/json_sorted.hpp"

#include "tamberlow/common/text.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace tamberlow::common::json {

namespace {

locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// The whole text as a float or double, correctly rounded; result_out_of_range beyond the type's
// range. libc++ 16 (the fuzz build) has no floating-point from_chars: there the C library reads
// it, in the C locale.
template <class F>
std::errc parse_floating(std::string_view text, F& out) {
#if defined(_LIBCPP_VERSION)
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  if constexpr (std::is_same_v<F, float>) {
    out = strtof_l(copy.c_str(), &end, c_locale());
  } else {
    out = strtod_l(copy.c_str(), &end, c_locale());
  }
  if (end != copy.c_str() + copy.size()) return std::errc::invalid_argument;
  return errno == ERANGE ? std::errc::result_out_of_range : std::errc();
#else
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && end != text.data() + text.size()) return std::errc::invalid_argument;
  return ec;
#endif
}

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lays out shortest digits the way our writer prints floats: plain decimals for moderate
// magnitudes (always with a point), exponent form otherwise.
template <class F>
std::string format_float(F v, int max_plain, int min_fraction_kk) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // value = 0.DIGITS * 10^kk
  const int kk = exp10 + 1;
  const int e = kk - length;  // value = DIGITS * 10^e
  if (e >= 0 && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(e), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_fraction_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text, std::size_t offset = 0) : s_(text), i_(offset) {}

  std::size_t offset() const { return i_; }

  std::expected<Value, JsonError> run() {
    auto v = parse_value(0);
    if (!v) return v;
    skip_ws();
    if (i_ < s_.size()) return fail_peek(kTrailingCharacters);
    return v;
  }

 private:
  friend class ::tamberlow::common::json::Scanner;
  using Result = std::expected<Value, JsonError>;

  // Position counting the byte being looked at (as when a peeked byte is the fault).
  std::unexpected<JsonError> fail_peek(std::string_view reason) const {
    return fail_at(std::min(i_ + 1, s_.size()), reason);
  }
  std::unexpected<JsonError> fail_here(std::string_view reason) const {
    return fail_at(i_, reason);
  }
  std::unexpected<JsonError> fail_at(std::size_t offset, std::string_view reason) const {
    return std::unexpected(JsonError(std::string(reason), position_of(s_, offset)));
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  Result parse_value(std::size_t depth) {
    skip_ws();
    if (at_end()) return fail_peek(kEofValue);
    const std::size_t begin = i_;
    switch (peek()) {
      case 'n':
        return parse_ident("null", Value::make_null(), begin);
      case 't':
        return parse_ident("true", Value::make_bool(true), begin);
      case 'f':
        return parse_ident("false", Value::make_bool(false), begin);
      case '"': {
        ++i_;
        std::string str;
        if (auto st = parse_string(&str); !st) return std::unexpected(std::move(st.error()));
        Value v = Value::make_string(std::move(str));
        v.at_range(begin, i_);
        return v;
      }
      case '[':
        return parse_array(depth, begin);
      case '{':
        return parse_object(depth, begin);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(begin);
        return fail_peek(kExpectedValue);
    }
  }

  Result parse_ident(std::string_view word, Value v, std::size_t begin) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) return fail_here(kEofValue);
      if (s_[i_++] != word[k]) return fail_here(kExpectedIdent);
    }
    v.at_range(begin, i_);
    return v;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Result parse_number(std::size_t begin) {
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) return fail_here(kInvalidNumber);
    if (!is_digit(peek())) {
      ++i_;
      return fail_here(kInvalidNumber);
    }
    if (peek() == '0') {
      ++i_;
      if (!at_end() && is_digit(peek())) return fail_peek(kInvalidNumber);
    } else {
      while (!at_end() && is_digit(peek())) ++i_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return fail_peek(kEofValue);
      if (!is_digit(peek())) return fail_peek(kInvalidNumber);
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail_here(kEofValue);
      ++i_;
      if (!is_digit(s_[i_ - 1])) return fail_here(kInvalidNumber);
      while (!at_end() && is_digit(peek())) ++i_;
    }
    const std::string_view text = s_.substr(begin, i_ - begin);
    if (!is_float) {
      std::uint64_t magnitude = 0;
      const std::string_view digits = negative ? text.substr(1) : text;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc()) {
        Value v;
        if (!negative) {
          v = Value::make_unsigned(magnitude);
        } else if (magnitude == 0) {
          // Negative zero has no integer form: it reads as the float -0.0.
          v = Value::make_float(-0.0);
        } else if (magnitude <= static_cast<std::uint64_t>(1) << 63) {
          v = Value::make_signed(static_cast<std::int64_t>(0 - magnitude));
        } else {
          v = Value::make_float(-static_cast<double>(magnitude));
        }
        v.at_range(begin, i_);
        return v;
      }
      // Integers beyond 64 bits read as floats.
    }
    double d = 0;
    const auto ec = parse_floating(text, d);
    if (ec == std::errc::result_out_of_range) {
      const std::string copy(text);
      d = strtod_l(copy.c_str(), nullptr, c_locale());
      if (std::isinf(d)) return fail_here(kNumberOutOfRange);
    } else if (ec != std::errc()) {
      return fail_here(kInvalidNumber);
    }
    Value v = Value::make_float(d);
    v.at_range(begin, i_);
    return v;
  }

  std::expected<std::uint32_t, JsonError> parse_hex4() {
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_here(kEofString);
      const char c = s_[i_++];
      n <<= 4;
      if (c >= '0' && c <= '9') {
        n |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        n |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        n |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail_here(kInvalidEscape);
      }
    }
    return n;
  }

  // Called after the opening quote; leaves i_ after the closing quote. Checks without keeping
  // anything when `out` is null.
  Status parse_string(std::string* out) {
    auto push = [&](char c) {
      if (out) out->push_back(c);
    };
    while (true) {
      if (at_end()) return fail_here(kEofString);
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        if (at_end()) return fail_here(kEofString);
        const char e = s_[i_++];
        switch (e) {
          case '"':
            push('"');
            break;
          case '\\':
            push('\\');
            break;
          case '/':
            push('/');
            break;
          case 'b':
            push('\b');
            break;
          case 'f':
            push('\f');
            break;
          case 'n':
            push('\n');
            break;
          case 'r':
            push('\r');
            break;
          case 't':
            push('\t');
            break;
          case 'u': {
            auto n = parse_hex4();
            if (!n) return std::unexpected(std::move(n.error()));
            std::uint32_t cp = *n;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(kLoneSurrogate);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end()) return fail_here(kEofString);
              if (peek() != '\\') {
                ++i_;
                return fail_here(kEndOfHexEscape);
              }
              ++i_;
              if (at_end()) return fail_here(kEofString);
              if (peek() != 'u') {
                ++i_;
                return fail_here(kEndOfHexEscape);
              }
              ++i_;
              auto low = parse_hex4();
              if (!low) return std::unexpected(std::move(low.error()));
              if (*low < 0xDC00 || *low > 0xDFFF) return fail_here(kLoneSurrogate);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            if (out) append_utf8(*out, cp);
            break;
          }
          default:
            return fail_here(kInvalidEscape);
        }
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return fail_here(kControlCharacter);
      }
      const std::size_t len = utf8_sequence_length(s_, i_);
      if (len == 0) {
        ++i_;
        return fail_here(kInvalidCodePoint);
      }
      if (out) out->append(s_.substr(i_, len));
      i_ += len;
    }
  }

  Result parse_array(std::size_t depth, std::size_t begin) {
    if (depth + 1 >= kMaxDepth) return fail_peek(kRecursionLimit);
    ++i_;
    std::vector<Value> items;
    skip_ws();
    if (at_end()) return fail_peek(kEofList);
    if (peek() == ']') {
      ++i_;
    } else {
      while (true) {
        auto item = parse_value(depth + 1);
        if (!item) return item;
        items.push_back(std::move(*item));
        skip_ws();
        if (at_end()) return fail_peek(kEofList);
        if (peek() == ']') {
          ++i_;
          break;
        }
        if (peek() != ',') return fail_peek(kExpectedListEnd);
        ++i_;
        skip_ws();
        if (!at_end() && peek() == ']') return fail_peek(kTrailingComma);
      }
    }
    Value v = Value::make_array(std::move(items));
    v.at_range(begin, i_);
    return v;
  }

  Result parse_object(std::size_t depth, std::size_t begin) {
    if (depth + 1 >= kMaxDepth) return fail_peek(kRecursionLimit);
    ++i_;
    std::vector<Member> members;
    skip_ws();
    if (at_end()) return fail_peek(kEofObject);
    if (peek() == '}') {
      ++i_;
    } else {
      while (true) {
        if (at_end()) return fail_peek(kEofObject);
        if (peek() != '"') return fail_peek(kKeyMustBeString);
        ++i_;
        Member m;
        if (auto st = parse_string(&m.key); !st) return std::unexpected(std::move(st.error()));
        m.key_end = i_;
        skip_ws();
        if (at_end()) return fail_peek(kEofObject);
        if (peek() != ':') return fail_peek(kExpectedColon);
        ++i_;
        auto value = parse_value(depth + 1);
        if (!value) return value;
        m.value = std::move(*value);
        members.push_back(std::move(m));
        skip_ws();
        if (at_end()) return fail_peek(kEofObject);
        if (peek() == '}') {
          ++i_;
          break;
        }
        if (peek() != ',') return fail_peek(kExpectedObjectEnd);
        ++i_;
        skip_ws();
        if (!at_end() && peek() == '}') return fail_peek(kTrailingComma);
      }
    }
    Value v = Value::make_object(std::move(members));
    v.at_range(begin, i_);
    return v;
  }

  // At a member's opening quote (white space skipped): the key, the colon after it.
  Status parse_key(std::string* out, std::size_t* key_end) {
    if (at_end()) return fail_peek(kEofObject);
    if (peek() != '"') return fail_peek(kKeyMustBeString);
    ++i_;
    if (auto st = parse_string(out); !st) return st;
    if (key_end) *key_end = i_;
    skip_ws();
    if (at_end()) return fail_peek(kEofObject);
    if (peek() != ':') return fail_peek(kExpectedColon);
    ++i_;
    return {};
  }

  // Checks one value as parse_value would, with the same messages, but keeps nothing and uses a
  // stack of its own instead of recursion, so any nesting depth is accepted.
  Status skip_value() {
    std::vector<char> open;  // '{' or '[' of each container entered
    const auto closing = [](char c) { return c == '{' ? '}' : ']'; };
    while (true) {
      skip_ws();
      if (at_end()) return fail_peek(kEofValue);
      const std::size_t begin = i_;
      const char c = peek();
      if (c == '{' || c == '[') {
        ++i_;
        skip_ws();
        if (at_end()) return fail_peek(c == '{' ? kEofObject : kEofList);
        if (peek() != closing(c)) {
          open.push_back(c);
          if (c == '{') {
            if (auto st = parse_key(nullptr, nullptr); !st) return st;
          }
          continue;
        }
        ++i_;
      } else if (c == '"') {
        ++i_;
        if (auto st = parse_string(nullptr); !st) return st;
      } else {
        Result scalar = c == 'n'   ? parse_ident("null", Value::make_null(), begin)
                        : c == 't' ? parse_ident("true", Value::make_bool(true), begin)
                        : c == 'f' ? parse_ident("false", Value::make_bool(false), begin)
                        : (c == '-' || is_digit(c)) ? parse_number(begin)
                                                    : fail_peek(kExpectedValue);
        if (!scalar) return std::unexpected(std::move(scalar.error()));
      }
      // A value ended: close what it ended, or move to the next member or element.
      while (true) {
        if (open.empty()) return {};
        const char container = open.back();
        skip_ws();
        if (at_end()) return fail_peek(container == '{' ? kEofObject : kEofList);
        if (peek() == closing(container)) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (peek() != ',') {
          return fail_peek(container == '{' ? kExpectedObjectEnd : kExpectedListEnd);
        }
        ++i_;
        skip_ws();
        if (!at_end() && peek() == closing(container)) return fail_peek(kTrailingComma);
        if (container == '{') {
          if (auto st = parse_key(nullptr, nullptr); !st) return st;
        }
        break;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Whether the byte stands for itself inside a JSON string.
constexpr bool plain_in_string(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\';
}

void write_escaped_body(std::string& out, std::string_view s) {
  // Runs of bytes that need no escape are copied whole: long bodies are mostly such runs.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain_in_string(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) return;
    i = run + 1;
    const auto c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        // The other control characters.
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      }
    }
  }
}

void write_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  write_escaped_body(out, s);
  out.push_back('"');
}

std::expected<Value, JsonError> convert_from_nlohmann(const nlohmann::ordered_json& j,
                                                      std::size_t depth) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return Value::make_null();
    case T::boolean:
      return Value::make_bool(j.get<bool>());
    case T::number_unsigned:
      return Value::make_unsigned(j.get<std::uint64_t>());
    case T::number_integer: {
      const auto n = j.get<std::int64_t>();
      return n >= 0 ? Value::make_unsigned(static_cast<std::uint64_t>(n)) : Value::make_signed(n);
    }
    case T::number_float:
      return Value::make_float(j.get<double>());
    case T::string:
      return Value::make_string(j.get_ref<const std::string&>());
    case T::binary:
      return Value::make_null();
    case T::array: {
      if (depth + 1 >= kMaxDepth) return std::unexpected(JsonError(std::string(kRecursionLimit)));
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) {
        auto v = convert_from_nlohmann(item, depth + 1);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value::make_array(std::move(items));
    }
    case T::object: {
      if (depth + 1 >= kMaxDepth) return std::unexpected(JsonError(std::string(kRecursionLimit)));
      std::vector<Member> members;
      members.reserve(j.size());
      for (const auto& [k, item] : j.items()) {
        auto v = convert_from_nlohmann(item, depth + 1);
        if (!v) return std::unexpected(std::move(v.error()));
        members.push_back(Member{k, Value::kNoOffset, std::move(*v)});
      }
      return Value::make_object(std::move(members));
    }
  }
  return Value::make_null();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string JsonError::message() const {
  if (!position_) return reason_;
  return fmt::format("{} at line {} column {}", reason_, position_->line, position_->column);
}

double Value::as_double() const {
  switch (kind_) {
    case Kind::Unsigned:
      return static_cast<double>(unsigned_);
    case Kind::Signed:
      return static_cast<double>(signed_);
    default:
      return float_;
  }
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value Value::make_null() {
  return Value();
}
Value Value::make_bool(bool b) {
  Value v;
  v.kind_ = Kind::Boolean;
  v.bool_ = b;
  return v;
}
Value Value::make_unsigned(std::uint64_t n) {
  Value v;
  v.kind_ = Kind::Unsigned;
  v.unsigned_ = n;
  return v;
}
Value Value::make_signed(std::int64_t n) {
  Value v;
  v.kind_ = Kind::Signed;
  v.signed_ = n;
  return v;
}
Value Value::make_float(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.float_ = d;
  return v;
}
Value Value::make_string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}
Value Value::make_array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::make_object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

std::expected<Document, JsonError> parse(std::string_view text) {
  Parser parser(text);
  auto root = parser.run();
  if (!root) return std::unexpected(std::move(root.error()));
  return Document{std::string(text), std::move(*root)};
}

std::expected<Value, JsonError> from_nlohmann(const nlohmann::ordered_json& value) {
  return convert_from_nlohmann(value, 0);
}

nlohmann::ordered_json to_nlohmann(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return value.as_bool();
    case Kind::Unsigned:
      return value.as_unsigned();
    case Kind::Signed:
      return value.as_signed();
    case Kind::Float:
      return value.as_double();
    case Kind::String:
      return value.as_string();
    case Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const Value& item : value.items()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Kind::Object: {
      // As a map: a repeated key keeps its first place and its last value.
      auto out = nlohmann::ordered_json::object();
      for (const Member& m : value.members()) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

std::expected<nlohmann::ordered_json, JsonError> parse_dynamic(std::string_view text) {
  Parser parser(text);
  auto root = parser.run();
  if (!root) return std::unexpected(std::move(root.error()));
  return to_nlohmann(*root);
}

std::string describe_unexpected(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return fmt::format("integer `{}`", v.as_unsigned());
    case Kind::Signed:
      return fmt::format("integer `{}`", v.as_signed());
    case Kind::Float:
      return fmt::format("floating point `{}`", format_f64(v.as_double()));
    case Kind::String:
      return "string " + debug_quoted(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::optional<Position> ReadContext::position_at(std::size_t offset) const {
  if (!has_positions_ || offset == Value::kNoOffset) return std::nullopt;
  return position_of(text_, offset);
}

std::string_view ReadContext::source_of(const Value& v) const {
  if (!has_positions_ || v.begin_offset() == Value::kNoOffset || v.end_offset() > text_.size())
    return {};
  return text_.substr(v.begin_offset(), v.end_offset() - v.begin_offset());
}

float detail::nearest_float(const Value& v, const ReadContext& cx) {
  switch (v.kind()) {
    case Kind::Unsigned:
      return static_cast<float>(v.as_unsigned());
    case Kind::Signed:
      return static_cast<float>(v.as_signed());
    default:
      break;
  }
  const std::string_view text = cx.source_of(v);
  float f = 0;
  if (!text.empty()) {
    if (parse_floating(text, f) == std::errc()) return f;
  }
  // Beyond the float range, or no text: the double's conversion gives infinity or zero.
  return static_cast<float>(v.as_double());
}

JsonError ReadContext::at_offset(std::size_t offset, std::string reason) const {
  return JsonError(std::move(reason), position_at(offset));
}

std::string ReadContext::describe(const Value& v) const {
  // Reading an in-memory value names null as the value reader of the IPC boundary does.
  if (!has_positions_ && v.is_null()) return "unit value";
  return describe_unexpected(v);
}

JsonError ReadContext::invalid_type(const Value& v, std::string_view expected) const {
  // A container is refused before it is read, a scalar after it.
  const bool container = v.kind() == Kind::Array || v.kind() == Kind::Object;
  return at_offset(container ? v.begin_offset() : v.end_offset(),
                   fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

JsonError ReadContext::invalid_value(const Value& v, std::string_view expected) const {
  return at_offset(v.end_offset(),
                   fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

std::optional<JsonError> ReadContext::oversized_integer(const Value& v,
                                                        std::string_view expected) const {
  if (has_positions_ || v.kind() != Kind::Float) return std::nullopt;
  // Integers within 64 bits (and -0) parse as integers or zero; only larger ones reach here.
  if (!(std::fabs(v.as_double()) >= 9223372036854775808.0)) return std::nullopt;
  if (v.begin_offset() == Value::kNoOffset || v.end_offset() > text_.size()) return std::nullopt;
  const std::string_view literal =
      text_.substr(v.begin_offset(), v.end_offset() - v.begin_offset());
  const std::string_view digits = literal.starts_with('-') ? literal.substr(1) : literal;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return at_offset(v.end_offset(),
                   fmt::format("invalid value: integer `{}`, expected {}", literal, expected));
}

JsonError ReadContext::invalid_length(const Value& v, std::size_t len,
                                      std::string_view expected) const {
  return at_offset(v.end_offset(), fmt::format("invalid length {}, expected {}", len, expected));
}

JsonError ReadContext::missing_field(const Value& object, std::string_view name) const {
  return at_offset(object.end_offset(), fmt::format("missing field `{}`", name));
}

JsonError ReadContext::duplicate_field(const Member& m, std::string_view name) const {
  const std::size_t offset =
      m.key_end == Value::kNoOffset ? m.key_end : std::min(m.key_end + 1, text_.size());
  return at_offset(offset, fmt::format("duplicate field `{}`", name));
}

std::string unknown_variant_reason(std::string_view variant,
                                   std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

JsonError ReadContext::unknown_variant(const Value& v, std::string_view variant,
                                       std::span<const std::string_view> expected) const {
  return at_offset(v.end_offset(), unknown_variant_reason(variant, expected));
}

JsonError ReadContext::trailing_element(const Value& array, std::size_t index) const {
  const Value& element = array.items().at(index);
  if (!has_positions_ || element.begin_offset() == Value::kNoOffset)
    return JsonError(
        fmt::format("invalid length {}, expected fewer elements in array", array.items().size()));
  return at_offset(std::min(element.begin_offset() + 1, text_.size()),
                   std::string(kTrailingCharacters));
}

JsonError ReadContext::custom(const Value& v, std::string reason) const {
  return at_offset(v.end_offset(), std::move(reason));
}

std::string detail::record_length_expected(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

// ---------------------------------------------------------------------------------------------

std::string format_f64(double v) {
  return format_float(v, 16, -5);
}
std::string format_f32(float v) {
  return format_float(v, 13, -6);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII, the usual case, eight bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    // Skip the longest prefix of a valid sequence (at least one byte) as one replacement.
    std::size_t skip = 1;
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    for (std::size_t k = 1; k < need && i + k < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      skip = k + 1;
    }
    out += "\xEF\xBF\xBD";
    i += skip;
  }
  return out;
}

void Writer::null() {
  out_ += "null";
}
void Writer::boolean(bool b) {
  out_ += b ? "true" : "false";
}
void Writer::unsigned_integer(std::uint64_t v) {
  fmt::format_to(std::back_inserter(out_), "{}", v);
}
void Writer::signed_integer(std::int64_t v) {
  fmt::format_to(std::back_inserter(out_), "{}", v);
}
void Writer::f64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  out_ += format_f64(v);
}
void Writer::f32(float v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  out_ += format_f32(v);
}
void Writer::string(std::string_view s) {
  if (is_valid_utf8(s)) {
    write_escaped(out_, s);
  } else {
    write_escaped(out_, to_valid_utf8(s));
  }
}
void Writer::begin_object() {
  out_.push_back('{');
  has_items_.push_back(false);
}
void Writer::next_item() {
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (layout_ == Layout::Pretty) {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
  }
}
void Writer::close(char bracket) {
  if (!has_items_.empty()) {
    if (layout_ == Layout::Pretty && has_items_.back()) {
      out_.push_back('\n');
      out_.append(2 * (has_items_.size() - 1), ' ');
    }
    has_items_.pop_back();
  }
  out_.push_back(bracket);
}
void Writer::key(std::string_view k) {
  next_item();
  string(k);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
}
void Writer::end_object() {
  close('}');
}
void Writer::begin_array() {
  out_.push_back('[');
  has_items_.push_back(false);
}
void Writer::element() {
  next_item();
}
void Writer::end_array() {
  close(']');
}

namespace {

// A scalar of either value type (objects and arrays are their callers' business).
template <class J>
void write_scalar(Writer& w, const J& value) {
  using T = typename J::value_t;
  switch (value.type()) {
    case T::boolean:
      w.boolean(value.template get<bool>());
      break;
    case T::number_unsigned:
      w.unsigned_integer(value.template get<std::uint64_t>());
      break;
    case T::number_integer:
      w.signed_integer(value.template get<std::int64_t>());
      break;
    case T::number_float:
      w.f64(value.template get<double>());
      break;
    case T::string:
      w.string(value.template get_ref<const std::string&>());
      break;
    default:
      w.null();
      break;
  }
}

// The members of an object in ascending byte order of their keys (or as they come).
template <class J>
std::vector<typename J::const_iterator> members_of(const J& value, bool sorted) {
  std::vector<typename J::const_iterator> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
  if (sorted) {
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.key() < b.key(); });
  }
  return members;
}

template <class J>
void write_pretty_value(std::string& out, const J& value, std::size_t depth, bool sorted) {
  const auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(2 * level, ' ');
  };
  if (value.is_object() && !value.empty()) {
    const auto members = members_of(value, sorted);
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(',');
      newline(depth + 1);
      Writer(out).string(members[i].key());
      out.append(": ");
      write_pretty_value(out, members[i].value(), depth + 1, sorted);
    }
    newline(depth);
    out.push_back('}');
  } else if (value.is_array() && !value.empty()) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.push_back(',');
      newline(depth + 1);
      write_pretty_value(out, value[i], depth + 1, sorted);
    }
    newline(depth);
    out.push_back(']');
  } else if (value.is_object()) {
    out.append("{}");
  } else if (value.is_array()) {
    out.append("[]");
  } else {
    Writer w(out);
    write_scalar(w, value);
  }
}

void write_pretty_parsed(std::string& out, const Value& value, std::size_t depth) {
  const auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(2 * level, ' ');
  };
  if (value.kind() == Kind::Object && !value.members().empty()) {
    std::vector<const Member*> members;
    members.reserve(value.members().size());
    for (const Member& member : value.members()) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(',');
      newline(depth + 1);
      Writer(out).string(members[i]->key);
      out.append(": ");
      write_pretty_parsed(out, members[i]->value, depth + 1);
    }
    newline(depth);
    out.push_back('}');
    return;
  }
  if (value.kind() == Kind::Array && !value.items().empty()) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.items().size(); ++i) {
      if (i > 0) out.push_back(',');
      newline(depth + 1);
      write_pretty_parsed(out, value.items()[i], depth + 1);
    }
    newline(depth);
    out.push_back(']');
    return;
  }
  Writer w(out);
  switch (value.kind()) {
    case Kind::Object:
      out.append("{}");
      break;
    case Kind::Array:
      out.append("[]");
      break;
    case Kind::Null:
      w.null();
      break;
    case Kind::Boolean:
      w.boolean(value.as_bool());
      break;
    case Kind::Unsigned:
      w.unsigned_integer(value.as_unsigned());
      break;
    case Kind::Signed:
      w.signed_integer(value.as_signed());
      break;
    case Kind::Float:
      w.f64(value.as_double());
      break;
    case Kind::String:
      w.string(value.as_string());
      break;
  }
}

template <class J>
void write_compact_sorted_value(Writer& w, const J& value) {
  if (value.is_object()) {
    w.begin_object();
    for (const auto& member : members_of(value, true)) {
      w.key(member.key());
      write_compact_sorted_value(w, member.value());
    }
    w.end_object();
  } else if (value.is_array()) {
    w.begin_array();
    for (const auto& item : value) {
      w.element();
      write_compact_sorted_value(w, item);
    }
    w.end_array();
  } else {
    write_scalar(w, value);
  }
}

template <class J>
std::string compact_sorted(const J& value) {
  std::string out;
  Writer w(out);
  write_compact_sorted_value(w, value);
  return out;
}

template <class J>
std::string pretty(const J& value, bool sorted) {
  std::string out;
  write_pretty_value(out, value, 0, sorted);
  return out;
}

}  // namespace

std::string write_compact_sorted(const nlohmann::ordered_json& value) {
  return compact_sorted(value);
}
std::string write_compact_sorted(const nlohmann::json& value) {
  return compact_sorted(value);
}
std::string write_pretty_sorted(const nlohmann::ordered_json& value) {
  return pretty(value, true);
}
std::string write_pretty_sorted(const nlohmann::json& value) {
  return pretty(value, true);
}
std::string write_pretty_sorted(const Value& value) {
  std::string out;
  write_pretty_parsed(out, value, 0);
  return out;
}
std::string write_pretty(const nlohmann::ordered_json& value) {
  return pretty(value, false);
}

void Writer::dynamic(const nlohmann::ordered_json& value) {
  // Iterative so that a very deep value cannot exhaust the stack.
  struct Frame {
    const nlohmann::ordered_json* container;
    nlohmann::ordered_json::const_iterator next;
  };
  std::vector<Frame> stack;
  auto emit = [&](const nlohmann::ordered_json& j) {
    using T = nlohmann::ordered_json::value_t;
    switch (j.type()) {
      case T::null:
      case T::discarded:
      case T::binary:
        null();
        break;
      case T::boolean:
        boolean(j.get<bool>());
        break;
      case T::number_unsigned:
        unsigned_integer(j.get<std::uint64_t>());
        break;
      case T::number_integer:
        signed_integer(j.get<std::int64_t>());
        break;
      case T::number_float:
        f64(j.get<double>());
        break;
      case T::string:
        string(j.get_ref<const std::string&>());
        break;
      case T::array:
        begin_array();
        stack.push_back(Frame{&j, j.begin()});
        break;
      case T::object:
        begin_object();
        stack.push_back(Frame{&j, j.begin()});
        break;
    }
  };
  emit(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->end()) {
      const bool is_object = top.container->is_object();
      stack.pop_back();
      if (is_object) {
        end_object();
      } else {
        end_array();
      }
      continue;
    }
    auto it = top.next++;
    if (top.container->is_object()) {
      key(it.key());
    } else {
      element();
    }
    emit(*it);
  }
}

void append_escaped(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    write_escaped_body(out, text);
  } else {
    write_escaped_body(out, to_valid_utf8(text));
  }
}

std::string write_dynamic(const nlohmann::ordered_json& value) {
  std::string out;
  Writer w(out);
  w.dynamic(value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scanner

std::optional<char> Scanner::peek() {
  Parser p(text_, offset_);
  p.skip_ws();
  offset_ = p.offset();
  if (p.at_end()) return std::nullopt;
  return p.peek();
}

std::expected<Value, JsonError> Scanner::parse_value(std::size_t depth) {
  Parser p(text_, offset_);
  auto v = p.parse_value(depth);
  offset_ = p.offset();
  return v;
}

Status Scanner::skip_value() {
  Parser p(text_, offset_);
  auto st = p.skip_value();
  offset_ = p.offset();
  return st;
}

Status Scanner::enter(std::size_t depth) {
  Parser p(text_, offset_);
  p.skip_ws();
  if (p.at_end()) return p.fail_peek(kEofValue);
  if (depth + 1 >= kMaxDepth) return p.fail_peek(kRecursionLimit);
  offset_ = p.offset() + 1;
  return {};
}

std::expected<std::optional<Scanner::Key>, JsonError> Scanner::next_key(bool first) {
  Parser p(text_, offset_);
  p.skip_ws();
  if (p.at_end()) return p.fail_peek(kEofObject);
  if (p.peek() == '}') {
    offset_ = p.offset() + 1;
    return std::nullopt;
  }
  if (!first) {
    if (p.peek() != ',') return p.fail_peek(kExpectedObjectEnd);
    ++p.i_;
    p.skip_ws();
    if (!p.at_end() && p.peek() == '}') return p.fail_peek(kTrailingComma);
  }
  Key key;
  if (auto st = p.parse_key(&key.name, &key.end); !st)
    return std::unexpected(std::move(st.error()));
  offset_ = p.offset();
  return key;
}

std::expected<bool, JsonError> Scanner::next_element(bool first) {
  Parser p(text_, offset_);
  p.skip_ws();
  if (p.at_end()) return p.fail_peek(kEofList);
  if (p.peek() == ']') {
    offset_ = p.offset() + 1;
    return false;
  }
  if (!first) {
    if (p.peek() != ',') return p.fail_peek(kExpectedListEnd);
    ++p.i_;
    p.skip_ws();
    if (!p.at_end() && p.peek() == ']') return p.fail_peek(kTrailingComma);
  }
  offset_ = p.offset();
  return true;
}

Status Scanner::finish() {
  Parser p(text_, offset_);
  p.skip_ws();
  offset_ = p.offset();
  if (!p.at_end()) return p.fail_peek(kTrailingCharacters);
  return {};
}

}  // namespace tamberlow::common::json
