#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Unicode helpers over UTF-8 text.
namespace unicode {

// The White_Space property.
bool is_white_space(char32_t c);
// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// One step of UTF-8 decoding at text[pos] (pos < size): a well-formed sequence's scalar value and length, or for
// an ill-formed one its maximal subpart (at least one byte), what one U+FFFD stands for in a lossy reading. The
// one UTF-8 decoder of the project.
struct Utf8Step {
  bool valid = false;
  char32_t value = 0;
  std::size_t length = 1;
};
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Decodes the scalar value at text[pos] and advances pos; invalid bytes read as U+FFFD, one byte each.
char32_t next_scalar(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
// UTF-16 code units of a text, invalid bytes read as U+FFFD; no terminating zero unit.
std::u16string to_utf16(std::string_view text);

// Removes White_Space at both ends.
std::string_view trim(std::string_view text);
// Number of Unicode scalar values.
std::size_t count_scalars(std::string_view text);
// True when any scalar value is a control character.
bool contains_control(std::string_view text);

// Full lower-casing: each scalar value's lower-case mapping, with U+0130 becoming "i" and U+0307.
std::string to_lower(std::string_view text);

// Strict UTF-16 decoding: a lone surrogate fails.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// Lenient UTF-16 decoding: a lone surrogate reads as U+FFFD.
std::string utf16_to_utf8_lenient(std::u16string_view text);

}  // namespace unicode
