#include "core/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Unicode, TrimRemovesWhiteSpaceOfEveryKind) {
  EXPECT_EQ(unicode::trim(" \t\r\n install-x \n"), "install-x");
  // The literals are split because a hex escape swallows every hex digit after it: "\xA0a" would
  // be read as one escape, not as a blank followed by "a".
  EXPECT_EQ(unicode::trim("\xC2\x85\xC2\xA0" "a b" "\xE3\x80\x80\xE2\x80\xA8"), "a b");  // U+0085 U+00A0 … U+3000 U+2028
  EXPECT_EQ(unicode::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not White_Space
  EXPECT_EQ(unicode::trim("  \n "), "");
  EXPECT_EQ(unicode::trim("\xC3\xA9"), "\xC3\xA9");
}

// The one decoder: a well-formed sequence's value, or how many bytes one U+FFFD stands for.
TEST(Unicode, DecodesOneStepOrTheMaximalIllFormedSubpart) {
  struct Case {
    const char* bytes;
    bool valid;
    char32_t value;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", true, U'a', 1},
      {"\xC3\xA9", true, 0xE9, 2},
      {"\xE2\x82\xAC", true, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      {"\x80", false, 0, 1},              // a continuation byte alone
      {"\xC0\xAF", false, 0, 1},         // overlong lead
      {"\xE0\x80\x80", false, 0, 1},     // overlong three-byte form
      {"\xED\xA0\x80", false, 0, 1},     // a surrogate
      {"\xF4\x90\x80\x80", false, 0, 1}, // above U+10FFFF
      {"\xE2\x82", false, 0, 2},         // cut short at the end
      {"\xF0\x9F\x98" "a", false, 0, 3}, // cut short by an ASCII byte
      {"\xFF", false, 0, 1},
  };
  for (const Case& c : cases) {
    const auto step = unicode::decode_utf8(c.bytes, 0);
    EXPECT_EQ(step.valid, c.valid) << c.bytes;
    if (c.valid) {
      EXPECT_EQ(step.value, c.value) << c.bytes;
    }
    EXPECT_EQ(step.length, c.length) << c.bytes;
  }
}

TEST(Unicode, CountsScalarValuesNotBytes) {
  EXPECT_EQ(unicode::count_scalars(""), 0u);
  EXPECT_EQ(unicode::count_scalars("abc"), 3u);
  // Nine bytes in sequences of 2, 3 and 4 make three scalar values.
  EXPECT_EQ(unicode::count_scalars("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
}

TEST(Unicode, ControlCharacterRanges) {
  EXPECT_TRUE(unicode::contains_control("a\tb"));
  EXPECT_TRUE(unicode::contains_control("a\x7f"));
  EXPECT_TRUE(unicode::contains_control("a\xC2\x85"));   // U+0085
  EXPECT_TRUE(unicode::contains_control("\xC2\x9F"));    // U+009F
  EXPECT_FALSE(unicode::contains_control("\xC2\xA0"));   // U+00A0
  EXPECT_FALSE(unicode::contains_control("\xE2\x80\xA8"));  // U+2028 is a separator, not Cc
}

TEST(Unicode, LowerCasing) {
  EXPECT_EQ(unicode::to_lower("VOICE-UI"), "voice-ui");
  EXPECT_EQ(unicode::to_lower("Voice-Ui"), "voice-ui");
  EXPECT_EQ(unicode::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");      // ÉTÉ
  // The lower-case form can be longer than its source: two bytes become three here, so a result
  // buffer cannot be sized by the input.
  EXPECT_EQ(unicode::to_lower("\xC4\xB0"), "i\xCC\x87");                       // İ → i + U+0307
  EXPECT_EQ(unicode::to_lower("\xE2\x84\xAA"), "k");                           // KELVIN SIGN
  EXPECT_EQ(unicode::to_lower("\xD0\x96"), "\xD0\xB6");                        // Ж
}

TEST(Unicode, StrictUtf16) {
  EXPECT_EQ(unicode::utf16_to_utf8(u"A\u00e9\U0001F600"), "A\xC3\xA9\xF0\x9F\x98\x80");
  // A surrogate counts only as a high one followed by a low one; this and the next two inputs
  // break that at the end, at the start and in the middle.
  EXPECT_FALSE(unicode::utf16_to_utf8(std::u16string{u'a', char16_t(0xD800)}));
  EXPECT_FALSE(unicode::utf16_to_utf8(std::u16string{char16_t(0xDC00), u'a'}));
  EXPECT_FALSE(unicode::utf16_to_utf8(std::u16string{char16_t(0xD800), u'a'}));
}

TEST(Unicode, Utf8Validity) {
  EXPECT_TRUE(unicode::is_valid_utf8("plain \xC3\xA9"));
  EXPECT_FALSE(unicode::is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(unicode::is_valid_utf8("\xED\xA0\x80"));      // encoded surrogate
  EXPECT_FALSE(unicode::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(unicode::is_valid_utf8("\xE2\x82"));          // cut short
}

}  // namespace
