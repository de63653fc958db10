/*
 * Reads JSON text in one forward pass over a borrowed view, building a dynamic value or only
 * checking it, and turns values back into text. The parse methods look at the next byte with peek,
 * choose a case from it and consume bytes through bump, so cursor, line and column move together
 * and an error can name its place. Strings that are kept, shortened or dropped share one scanner
 * and differ only in the sink it feeds. Arrays and objects recurse through the walkers in the
 * header, which count the depth. An error ends the walk without undoing depth or cursor, so a
 * parser that has failed is not used again.
 */
#include "core/json.h"

#include <charconv>

#include "core/unicode.h"

namespace json {

namespace {
// The library's default handler throws when a string holds invalid UTF-8. This one writes U+FFFD
// in place of the bad bytes, so output does not fail on such text.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}

std::string compact(const Value& value) { return value.dump(-1, ' ', false, kReplace); }
std::string compact(const OrderedValue& value) { return value.dump(-1, ' ', false, kReplace); }
std::string pretty(const Value& value) { return value.dump(2, ' ', false, kReplace); }
std::string pretty(const OrderedValue& value) { return value.dump(2, ' ', false, kReplace); }

// The result points into `object`, so it must not be used after that value is changed or
// destroyed.
const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& object, const char* key) {
  const Value* v = member(object, key);
  // The pointer form of the getter copies nothing; a JSON null is not a string and so gives
  // nullptr as well.
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string text_member(const Value& object, const char* key) {
  const std::string* text = string_member(object, key);
  return text != nullptr ? *text : std::string();
}

bool is_true(const Value& object, const char* key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Gives the shortest digits that read back as the same double, independent of locale: 1.5 becomes
// "1.5" and 2.0 becomes "2". The longest such form is 24 characters, so the buffer cannot run out.
std::string format_float(double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

void Parser::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    bump();
  }
}

int Parser::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return -1;
  // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would look like the -1 that
  // marks the end.
  return static_cast<unsigned char>(text_[pos_]);
}

void Parser::bump() {
  if (pos_ >= text_.size()) return;
  if (text_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

Error Parser::error(std::string_view message) const {
  return Error(platform::ErrorKind::JsonParse, std::string(message) + " at line " + std::to_string(line_) +
                                                   " column " + std::to_string(column_));
}

Error Parser::peek_error(std::string_view message) {
  skip_ws();
  // The offending byte is not consumed yet, hence the extra one; at the end of the text there is
  // no such byte. In "[1 x" three bytes are read before the x, and the error says column 4.
  std::size_t column = pos_ < text_.size() ? column_ + 1 : column_;
  return Error(platform::ErrorKind::JsonParse, std::string(message) + " at line " + std::to_string(line_) +
                                                   " column " + std::to_string(column));
}

Status Parser::enter() {
  // Level 128 passes and level 129 fails. This bounds the recursion, and with it the stack, for
  // deeply nested input.
  if (++depth_ > kMaxDepth) return error("recursion limit exceeded");
  return {};
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the decoded pieces of a string go.
struct KeepAll {
  std::string out;
  void append(std::string_view piece) { out.append(piece); }
};

// Lets scan_string check a string in full without storing any of it.
struct KeepNothing {
  void append(std::string_view) {}
};

// The first `limit` bytes and the length of the whole string.
struct KeepStart {
  explicit KeepStart(std::size_t most) : limit(most) {}
  std::size_t limit;
  std::size_t total = 0;
  std::string out;
  void append(std::string_view piece) {
    // The total goes on counting once `out` is full. With a limit of 5, the pieces "abc" and
    // "defg" give a total of 7 and "abcde". The cut is by bytes and may split a character.
    total += piece.size();
    if (out.size() < limit) out.append(piece.substr(0, limit - out.size()));
  }
};

// Length of the well-formed UTF-8 sequence at s[0..], or 0.
std::size_t utf8_sequence(std::string_view s) {
  const unicode::Utf8Step step = unicode::decode_utf8(s, 0);
  return step.valid ? step.length : 0;
}

}  // namespace

// The cursor must be on the opening quotation mark, which is consumed without a check. Each turn
// takes a plain run, then deals with the byte that stopped it: the closing mark, a control
// character, an escape or a multi-byte character. Pieces reach the sink before the rest is
// checked, so its content counts only when the scan succeeds.
template <class Sink>
Status Parser::scan_string(Sink& sink) {
  bump();  // the opening quotation mark
  for (;;) {
    // Plain printable ASCII is copied in runs: strings hold no line feeds, so the column moves by the run.
    std::size_t run = pos_;
    while (run < text_.size()) {
      auto b = static_cast<unsigned char>(text_[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    if (run > pos_) {
      sink.append(text_.substr(pos_, run - pos_));
      column_ += run - pos_;
      pos_ = run;
    }
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    char c = text_[pos_];
    auto uc = static_cast<unsigned char>(c);
    if (c == '"') {
      bump();
      return {};
    }
    if (uc < 0x20) {
      // Consumed first so that the error points at this byte. A raw line feed therefore reports
      // column 0 of the next line.
      bump();
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c == '\\') {
      bump();
      if (pos_ >= text_.size()) return error("EOF while parsing a string");
      char e = text_[pos_];
      bump();
      switch (e) {
        case '"': sink.append("\""); break;
        case '\\': sink.append("\\"); break;
        case '/': sink.append("/"); break;
        case 'b': sink.append("\b"); break;
        case 'f': sink.append("\f"); break;
        case 'n': sink.append("\n"); break;
        case 'r': sink.append("\r"); break;
        case 't': sink.append("\t"); break;
        case 'u': {
          auto read_hex = [&](std::uint32_t& v) -> Status {
            v = 0;
            for (int i = 0; i < 4; ++i) {
              if (pos_ >= text_.size()) return error("EOF while parsing a string");
              int h = hex_value(text_[pos_]);
              // The digit is consumed before it is judged, so a bad one is the byte the error
              // points at.
              bump();
              if (h < 0) return error("invalid escape");
              v = (v << 4) | static_cast<std::uint32_t>(h);
            }
            return {};
          };
          std::uint32_t cp;
          if (auto s = read_hex(cp); !s) return s;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              if (pos_ >= text_.size()) return error("EOF while parsing a string");
              return error("unexpected end of hex escape");
            }
            bump();
            bump();
            std::uint32_t low;
            if (auto s = read_hex(low); !s) return s;
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          // Four bytes at most: held in the string itself, nothing allocated.
          std::string bytes;
          unicode::append_utf8(bytes, cp);
          sink.append(bytes);
          break;
        }
        default:
          return error("invalid escape");
      }
      continue;
    }
    // The cases above have dealt with each byte below 0x80, so a multi-byte sequence has to start
    // here.
    std::size_t len = utf8_sequence(text_.substr(pos_));
    if (len == 0) {
      bump();
      return error("invalid unicode code point");
    }
    sink.append(text_.substr(pos_, len));
    // Columns count bytes, not characters: a two-byte letter moves the column by two.
    for (std::size_t i = 0; i < len; ++i) bump();
  }
}

Result<std::string> Parser::parse_string() {
  KeepAll sink;
  if (auto s = scan_string(sink); !s) return s.error();
  return std::move(sink.out);
}

Result<std::optional<std::string>> Parser::parse_short_string(std::size_t max_bytes) {
  // With no limit the result is an engaged optional whenever the scan succeeds; each_member relies
  // on this when it dereferences the key without a test.
  if (max_bytes == std::string::npos) {
    auto whole = parse_string();
    if (!whole) return whole.error();
    return std::optional<std::string>(std::move(*whole));
  }
  KeepStart sink(max_bytes);
  if (auto s = scan_string(sink); !s) return s.error();
  // The full length decides, not what was kept. With a limit of 3, "name" has 4 bytes and gives
  // nullopt, while an empty string gives an engaged, empty one even for a limit of 0.
  if (sink.total > max_bytes) return std::optional<std::string>();
  return std::optional<std::string>(std::move(sink.out));
}

// Walks the JSON grammar by hand first, because from_chars alone would accept forms such as "01"
// or "1.", and converts the digits afterwards. The cursor must already be on a '-' or a digit: the
// first byte is read without a bounds check and white space is not skipped.
Result<Number> Parser::parse_number() {
  std::size_t start = pos_;
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    bump();
  }
  if (!digit()) return error("invalid number");
  bool is_float = false;
  if (text_[pos_] == '0') {
    bump();
    if (digit()) return error("invalid number");
  } else {
    while (digit()) bump();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    bump();
    if (!digit()) return error("invalid number");
    while (digit()) bump();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    bump();
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) bump();
    if (!digit()) return error("invalid number");
    while (digit()) bump();
  }
  std::string_view digits = text_.substr(start, pos_ - start);
  Number n;
  if (!is_float) {
    std::uint64_t u = 0;
    // from_chars takes no minus sign for an unsigned type, so the sign is cut off and applied
    // later.
    std::string_view magnitude = negative ? digits.substr(1) : digits;
    auto r = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
    if (r.ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = u;
        return n;
      }
      if (u == 0) {
        n.kind = Number::Kind::Unsigned;  // "-0" reads as the integer zero
        return n;
      }
      // The negative range reaches one further than the positive: 9223372036854775808 is allowed
      // here as the magnitude of the smallest int64.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Negative;
        // Negating while unsigned avoids signed overflow for that smallest value: 0 - 5 wraps to
        // 2^64 - 5, which converts to -5.
        n.i = static_cast<std::int64_t>(0 - u);
        return n;
      }
    }
    // Too large for a 64-bit integer: read as floating point.
  }
  // An integer such as 18446744073709551616 also arrives here and becomes a Float, so
  // decode_integer then refuses it as a floating-point value.
  double f = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow (a negative exponent) reads as zero; overflow is refused.
    std::size_t e = digits.find_first_of("eE");
    // In "1e-400" the byte after the e is '-', so the value becomes zero with its sign kept;
    // "1e400" has none and is an error.
    bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    if (!tiny) return error("number out of range");
    f = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return error("invalid number");
  }
  n.kind = Number::Kind::Float;
  n.f = f;
  return n;
}

Status Parser::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    char c = text_[pos_];
    // Consuming before comparing makes the error point at the wrong byte: "nul1" fails at column
    // 4. What follows the word is left to the caller, so the x in "nullx" is refused by its next
    // check.
    bump();
    if (c != expected) return error("expected ident");
  }
  return {};
}

Status Parser::parse_null() { return parse_literal("null"); }

Result<bool> Parser::parse_bool() {
  // Anything but a 't' is matched against "false", so callers look for 't' or 'f' first.
  bool v = peek() == 't';
  if (auto s = parse_literal(v ? "true" : "false"); !s) return s.error();
  return v;
}

Result<Value> Parser::parse_value() {
  int c = peek();
  if (c < 0) return error("EOF while parsing a value");
  switch (c) {
    case 'n':
      if (auto s = parse_null(); !s) return s.error();
      return Value(nullptr);
    case 't':
    case 'f': {
      auto b = parse_bool();
      if (!b) return b.error();
      return Value(*b);
    }
    case '"': {
      auto s = parse_string();
      if (!s) return s.error();
      return Value(std::move(*s));
    }
    case '[': {
      Value out = Value::array();
      Status s = each_element([&]() -> Status {
        auto item = parse_value();
        if (!item) return item.error();
        out.push_back(std::move(*item));
        return {};
      });
      if (!s) return s.error();
      return out;
    }
    case '{': {
      Value out = Value::object();
      Status s = each_member([&](std::string key) -> Status {
        auto item = parse_value();
        if (!item) return item.error();
        // Indexing creates the key or overwrites it, so {"a":1,"a":2} ends with 2.
        out[std::move(key)] = std::move(*item);
        return {};
      });
      if (!s) return s.error();
      return out;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        switch (n->kind) {
          case Number::Kind::Unsigned: return Value(n->u);
          case Number::Kind::Negative: return Value(n->i);
          case Number::Kind::Float: return Value(n->f);
        }
      }
      return peek_error("expected value");
  }
}

Status Parser::skip_value() {
  // The same cases and errors as parse_value.
  int c = peek();
  if (c < 0) return error("EOF while parsing a value");
  switch (c) {
    case 'n':
      return parse_null();
    case 't':
    case 'f': {
      auto b = parse_bool();
      if (!b) return b.error();
      return {};
    }
    case '"': {
      KeepNothing sink;
      return scan_string(sink);
    }
    case '[':
      return each_element([&] { return skip_value(); });
    case '{':
      // A limit of 0 turns each non-empty key into nullopt after checking it, so no key text is
      // stored.
      return each_member_short_keys(0, [&](std::optional<std::string>&&) { return skip_value(); });
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        return {};
      }
      return peek_error("expected value");
  }
}

Status Parser::finish() {
  if (peek() >= 0) return peek_error("trailing characters");
  return {};
}

Error Parser::invalid_type(std::string_view expected) {
  int c = peek();
  if (c < 0) return error("EOF while parsing a value");
  std::string what;
  switch (c) {
    case 'n':
      if (auto s = parse_null(); !s) return s.error();
      what = "null";
      break;
    case 't':
    case 'f': {
      auto b = parse_bool();
      if (!b) return b.error();
      what = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      // One byte more than is shown tells a text that has to be cut from one that fits.
      KeepStart sink(kShownBytes + 1);
      if (auto s = scan_string(sink); !s) return s.error();
      const std::size_t shown = shown_length(sink.out);
      // Going through compact adds the quotation marks and escapes control characters, so the
      // message stays on one line. For 70 ASCII bytes the sink holds 65, 64 are shown and " and 6
      // more bytes" follows.
      what = "string " + compact(Value(sink.out.substr(0, shown))) + left_out(sink.total - shown);
      break;
    }
    case '[':
      bump();
      what = "sequence";
      break;
    case '{':
      bump();
      what = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        switch (n->kind) {
          case Number::Kind::Unsigned: what = "integer `" + std::to_string(n->u) + "`"; break;
          case Number::Kind::Negative: what = "integer `" + std::to_string(n->i) + "`"; break;
          case Number::Kind::Float: what = "floating point `" + format_float(n->f) + "`"; break;
        }
        break;
      }
      return peek_error("expected value");
  }
  return error("invalid type: " + what + ", expected " + std::string(expected));
}

Status decode_value(Parser& p, Value& out) {
  auto v = p.parse_value();
  if (!v) return v.error();
  // `out` is assigned only after the whole value has parsed, so an error leaves it as it was.
  out = std::move(*v);
  return {};
}

// The size test guarantees that the byte at the cut exists. If a two-byte character fills bytes 63
// and 64, byte 64 is a continuation byte, so the end moves back to 63 and the character is left
// out whole.
std::size_t shown_length(std::string_view text) {
  if (text.size() <= kShownBytes) return text.size();
  // Back from the cut to the start of the character it falls in: continuation bytes are 10xxxxxx.
  std::size_t end = kShownBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::string left_out(std::size_t bytes) {
  if (bytes == 0) return {};
  return " and " + std::to_string(bytes) + (bytes == 1 ? " more byte" : " more bytes");
}

Result<Value> parse(std::string_view text) {
  Parser p(text);
  auto v = p.parse_value();
  if (!v) return v.error();
  // parse_value stops right after the first value, so without this check "1 2" would be accepted
  // as 1.
  if (auto s = p.finish(); !s) return s.error();
  return v;
}

}  // namespace json
