/*
 * Decodes and encodes UTF-8 and UTF-16 and builds the text helpers on top. decode_utf8 checks the
 * byte sequences; decode_at reduces its answer to a length, 0 meaning malformed; next_scalar turns
 * that 0 into U+FFFD and a one-byte step. Trimming, counting, lower-casing, the control check and
 * the UTF-16 conversion walk text through next_scalar, so malformed input never stops them, while
 * is_valid_utf8 uses decode_at and stops at the first bad sequence. The way back from UTF-16 has a
 * strict and a lenient form sharing one surrogate decoder.
 */
#include "core/unicode.h"

#include <locale.h>
#include <wctype.h>

namespace unicode {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Reads text[pos] unchecked, so pos must be below the size. For E2 82 AC the value grows from 0x2
// to 0x82 to 0x20AC, with length 3.
Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return Utf8Step{true, b, 1};
  // The continuation bytes a lead byte needs, and the range its first continuation byte must lie in (which rules
  // out overlong forms, surrogates and values above U+10FFFF).
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, value = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, value = b & 0x0Fu;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, value = b & 0x07u;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // 80 to C1 and F5 to FF cannot start a sequence; the default step is invalid with length 1.
    return Utf8Step{};
  }
  std::size_t j = pos + 1;
  for (std::size_t have = 0; have < need; ++have, ++j) {
    if (j >= text.size()) return Utf8Step{false, 0, j - pos};
    const auto c = static_cast<unsigned char>(text[j]);
    // The offending byte is left out of the length, so a caller stepping by it looks at that byte
    // afresh: E2 41 gives length 1, and 41 can still be read as "A".
    if (c < lo || c > hi) return Utf8Step{false, 0, j - pos};
    // The narrowed range applies to the first continuation byte alone; later ones may be anything
    // from 80 to BF.
    lo = 0x80, hi = 0xBF;
    value = (value << 6) | (c & 0x3Fu);
  }
  return Utf8Step{true, value, j - pos};
}

namespace {

// Length and value of the well-formed sequence at text[pos], or length 0.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& out) {
  const Utf8Step step = decode_utf8(text, pos);
  if (!step.valid) return 0;
  out = step.value;
  return step.length;
}

// Created once on first use and kept for the life of the process. It may be null when the system
// has no such locale, which to_lower checks for.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c;
    std::size_t len = decode_at(text, pos, c);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  char32_t c;
  std::size_t len = decode_at(text, pos, c);
  if (len == 0) {
    // Moves a single byte even if the malformed part is longer, so a truncated E2 82 reads as two
    // U+FFFD. Moving at all is what lets the callers' loops end.
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

// Expects a scalar value: a surrogate would come out as three bytes that decode_utf8 rejects.
// U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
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

std::u16string to_utf16(std::string_view text) {
  std::u16string units;
  // The byte count is enough room: no sequence yields more units than it has bytes.
  units.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = next_scalar(text, pos);
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give
      // DE00.
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

// The result is a view into the caller's text and lives no longer than it. Text that is white
// space throughout comes back empty, since start then reaches the end.
std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(next_scalar(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last scalar value.
    std::size_t first = end - 1;
    while (first > start && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80 && end - first < 4) --first;
    std::size_t probe = first;
    char32_t c = next_scalar(text, probe);
    // The decoded sequence must finish exactly at end; otherwise the tail holds stray or malformed
    // bytes, which are kept as content.
    if (probe != end || !is_white_space(c)) break;
    end = first;
  }
  return text.substr(start, end - start);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) next_scalar(text, pos);
  return n;
}

// Works on decoded values, not bytes: C2 85 is the control U+0085, but a lone 85 reads as U+FFFD
// and does not count.
bool contains_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(next_scalar(text, pos))) return true;
  }
  return false;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_locale();
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = next_scalar(text, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x130) {
      out += "i\xCC\x87";  // the only unconditional lower-case mapping to more than one scalar value
    } else {
      // Without the locale, characters outside ASCII stay as they are.
      char32_t lower = loc != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
      append_utf8(out, lower);
    }
  }
  return out;
}

namespace {

// The scalar value of the UTF-16 units at text[i], advancing i past them; none for an unpaired surrogate,
// which advances one unit.
std::optional<char32_t> next_utf16_scalar(std::u16string_view text, std::size_t& i) {
  char32_t c = text[i++];
  if (c >= 0xD800 && c <= 0xDBFF) {
    // The unit after an unpaired high surrogate is not consumed, so it is decoded in its own right
    // next time.
    if (i >= text.size() || text[i] < 0xDC00 || text[i] > 0xDFFF) return std::nullopt;
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00u);
  }
  if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
  return c;
}

}  // namespace

// One unpaired surrogate discards the whole result, including what was already converted.
std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = next_utf16_scalar(text, i);
    if (!c) return std::nullopt;
    append_utf8(out, *c);
  }
  return out;
}

std::string utf16_to_utf8_lenient(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_utf8(out, next_utf16_scalar(text, i).value_or(0xFFFD));
  return out;
}

}  // namespace unicode
