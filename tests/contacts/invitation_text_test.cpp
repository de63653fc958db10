/*
 * Exercises the text form of an invitation, a fixed prefix followed by Base64, in both directions
 * and from files. encode and decode are checked against each other and against literal texts,
 * from_bytes on its handling of UTF-8 and UTF-16, and read_file on real files in a temporary
 * directory. read_file returns the normalised text, not the payload, yet reports the same code
 * words as decode for a bad body. Most tests are tables of cases whose first field is printed when
 * a case fails.
 */
#include "contacts/invitation_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "invitation_support.h"
#include "platform/base64.h"
#include "core/unicode.h"
#include "support/temp_dir.h"

namespace {

using invitation_test::code;
using invitation_test::kIntroduction;
using invitation_text::kPrefix;

const std::string kBom = "\xEF\xBB\xBF";
// kIntroduction is an inline variable defined in a header included above, so it is initialised
// before this constant uses it.
const std::string kText = std::string(kPrefix) + platform::base64::encode(kIntroduction);

std::string bytes_of_size(std::size_t n) {
  std::string out(n, '\0');
  // Since 7 is odd, each full block of 256 bytes holds every byte value once, and i / 256 shifts
  // the pattern from block to block: index 1 gives 7, index 256 gives 1. Lost or swapped blocks
  // therefore show up in a comparison.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return out;
}

// The body broken into lines of `width` characters.
std::string wrapped(const std::string& text, std::size_t width, const std::string& eol) {
  std::string body = text.substr(kPrefix.size());
  std::string out(kPrefix);
  // The first piece follows the prefix directly, so the first line is longer than width by the 30
  // characters of the prefix. The last piece also gets an eol, which callers may have to cut off.
  for (std::size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + eol;
  return out;
}

std::string padded_to(std::string text, std::size_t size) {
  // resize would also cut a text longer than size, so callers must ask for at least the length
  // they pass in.
  text.resize(size, ' ');
  return text;
}

TEST(InvitationText, EncodeIsThePrefixAndPaddedBase64InOneLine) {
  EXPECT_EQ(*invitation_text::encode("hi"), "SECURE-TOLLVANE-INVITATION-V1:aGk=");
  EXPECT_EQ(*invitation_text::encode("abc"), "SECURE-TOLLVANE-INVITATION-V1:YWJj");
  auto big = invitation_text::encode(bytes_of_size(65536));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->find_first_of(" \r\n"), std::string::npos);
  EXPECT_EQ(code(invitation_text::encode("")), "INVITATION_SIZE_INVALID");
  EXPECT_EQ(code(invitation_text::encode(bytes_of_size(65537))), "INVITATION_SIZE_INVALID");
}

TEST(InvitationText, EncodedPayloadsDecodeBackUnchanged) {
  // 1, 2 and 3 bytes cover the three endings: two pads, one pad and none. 65535 is a multiple of 3
  // and needs no padding; 65536 is the largest payload allowed and ends in two pads.
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 255u, 256u, 1000u, 65535u, 65536u}) {
    std::string payload = bytes_of_size(n);
    auto text = invitation_text::encode(payload);
    ASSERT_TRUE(text) << n;
    auto back = invitation_text::decode(*text);
    ASSERT_TRUE(back) << n << ": " << code(back);
    EXPECT_EQ(*back, payload) << n;
  }
  EXPECT_EQ(*invitation_text::decode(*invitation_text::encode(kIntroduction)), kIntroduction);
}

TEST(InvitationText, DecodeAcceptsBlanksMarksAndLines) {
  const std::string big = *invitation_text::encode(bytes_of_size(65536));
  struct Case {
    const char* what;
    std::string text;
    std::string payload;
  };
  // The limit of 90,000 bytes counts blanks and marks too. The largest payload makes 87,384 Base64
  // characters, and with 30 for the prefix, 1,150 line feeds and 4 bytes in front the wrapped text
  // has 88,568, so it still fits.
  const Case cases[] = {
      {"as produced", kText, kIntroduction},
      {"marks, blank lines and 76-character lines", kBom + "\r\n\r\n" + wrapped(kText, 76, "\r\n") + "\r\n\r\n",
       kIntroduction},
      {"the largest payload in 76-character lines", kBom + "\n" + wrapped(big, 76, "\n"), bytes_of_size(65536)},
      {"several marks", kBom + kBom + kBom + kText, kIntroduction},
      {"blanks around the marks", " \t\n" + kBom + kBom + "\r\n " + kText, kIntroduction},
      {"Unicode blanks around", "\xC2\xA0\xE3\x80\x80\x0B" + kText + "\xE2\x80\xA8\xC2\x85", kIntroduction},
      {"blanks between prefix and body", std::string(kPrefix) + " \t\f\r\n" + kText.substr(kPrefix.size()),
       kIntroduction},
      {"blanks between every character of the body", std::string(kPrefix) + "Y W\tJ\nj", "abc"},
      {"blanks among the padding", std::string(kPrefix) + "aG k =\r\n", "hi"},
      {"90,000 bytes with blanks", padded_to(kText, 90000), kIntroduction},
  };
  for (const auto& c : cases) {
    auto got = invitation_text::decode(c.text);
    ASSERT_TRUE(got) << c.what << ": " << code(got);
    EXPECT_EQ(*got, c.payload) << c.what;
  }
}

// Payloads of 65,536 and 65,537 bytes both encode to 87,384 characters and differ only in their
// padding, so the length of the text alone cannot tell the accepted size from the refused one.
TEST(InvitationText, DecodeFailuresNameTheirCodeWord) {
  const std::string prefix(kPrefix);
  std::string lower = prefix;
  // The cast matters because std::tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string text;
    const char* code;
  };
  // Stray low bits are bits of the last character that no payload byte uses. In "aGl=" the l is
  // 37, binary 100101, and its last two bits must be zero; k is 36 and passes. Accepting both
  // would give one payload several texts.
  const Case cases[] = {
      {"nothing", "", "INVITATION_EMPTY"},
      {"only blanks", " \t\r\n\f\x0B\xC2\xA0", "INVITATION_EMPTY"},
      {"only marks and blanks", "  " + kBom + kBom + "\r\n", "INVITATION_EMPTY"},
      {"prefix in lower case", lower + "aGk=", "NOT_AN_TOLLVANE_INVITATION"},
      {"prefix without its colon", prefix.substr(0, 29), "NOT_AN_TOLLVANE_INVITATION"},
      {"other text", "hello there, this is not an invitation", "NOT_AN_TOLLVANE_INVITATION"},
      {"a blank inside the prefix", "SECURE-TOLLVANE -INVITATION-V1:aGk=", "NOT_AN_TOLLVANE_INVITATION"},
      {"raw Base64 without prefix", platform::base64::encode(kIntroduction), "NOT_AN_TOLLVANE_INVITATION"},
      // Marks go only at the very start: one behind a blank is part of the text.
      {"a mark behind a blank behind a mark", kBom + " " + kBom + kText, "NOT_AN_TOLLVANE_INVITATION"},
      {"the prefix alone", prefix, "INVITATION_SIZE_INVALID"},
      {"the prefix and blanks", prefix + " \r\n\t", "INVITATION_SIZE_INVALID"},
      {"65,537 bytes", prefix + platform::base64::encode(bytes_of_size(65537)), "INVITATION_SIZE_INVALID"},
      {"missing padding", prefix + "aGk", "INVITATION_ENCODING_INVALID"},
      {"missing both padding characters", prefix + "YQ", "INVITATION_ENCODING_INVALID"},
      {"too much padding", prefix + "YWJj====", "INVITATION_ENCODING_INVALID"},
      {"padding in the middle", prefix + "YQ==YQ==", "INVITATION_ENCODING_INVALID"},
      {"stray low bits", prefix + "aGl=", "INVITATION_ENCODING_INVALID"},
      {"stray low bits before two pads", prefix + "YR==", "INVITATION_ENCODING_INVALID"},
      {"URL-safe alphabet", prefix + "-_-_", "INVITATION_ENCODING_INVALID"},
      {"a vertical tab inside", prefix + "aG\x0Bk=", "INVITATION_ENCODING_INVALID"},
      {"a no-break space inside", prefix + "aG\xC2\xA0k=", "INVITATION_ENCODING_INVALID"},
      {"a mark inside", prefix + "aG" + kBom + "k=", "INVITATION_ENCODING_INVALID"},
      {"a NUL inside", prefix + std::string("aG\0k=", 5), "INVITATION_ENCODING_INVALID"},
      {"a stray character", prefix + "aGk=*", "INVITATION_ENCODING_INVALID"},
      {"90,001 bytes that would decode", padded_to(kText, 90001), "INVITATION_TOO_LARGE"},
      {"90,001 bytes of blanks", std::string(90001, ' '), "INVITATION_TOO_LARGE"},
  };
  // Some cases also fix the order of the checks: 90,001 blanks are too large rather than empty, so
  // the length is judged before blanks are stripped.
  for (const auto& c : cases) EXPECT_EQ(code(invitation_text::decode(c.text)), c.code) << c.what;
}

// A UTF-16 mark selects the decoding and is dropped, while a UTF-8 mark stays in the text for a
// later step to strip.
TEST(InvitationText, FromBytesDecodesUtf16AfterItsMarkAndOtherwiseWantsUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;  // empty with a code word
    const char* code;
  };
  using namespace std::string_literals;
  // The s suffix keeps embedded NUL bytes that a plain literal would end at. "A" stands in a
  // literal of its own because it is a hex digit and would be read as part of the escape before
  // it.
  const Case cases[] = {
      {"UTF-16 LE surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE" "A\0"s, "\xF0\x9F\x98\x80" "A", "<ok>"},
      {"UTF-16 BE surrogate pair", "\xFE\xFF\xD8\x3D\xDE\x00\0A"s, "\xF0\x9F\x98\x80" "A", "<ok>"},
      {"UTF-16 LE BMP characters", "\xFF\xFE\xE9\x00\xAC\x20"s, "\xC3\xA9\xE2\x82\xAC", "<ok>"},
      {"UTF-16 mark alone", "\xFF\xFE", "", "<ok>"},
      {"UTF-16 LE odd length", "\xFF\xFE" "A\0B"s, "", "INVITATION_FILE_ENCODING"},
      {"UTF-16 BE odd length", "\xFE\xFF\0"s, "", "INVITATION_FILE_ENCODING"},
      {"UTF-16 LE high surrogate at the end", "\xFF\xFE" "A\0\x3D\xD8"s, "", "INVITATION_FILE_ENCODING"},
      {"UTF-16 LE high surrogate before a letter", "\xFF\xFE\x3D\xD8" "A\0"s, "", "INVITATION_FILE_ENCODING"},
      {"UTF-16 BE lone low surrogate", "\xFE\xFF\xDE\x00"s, "", "INVITATION_FILE_ENCODING"},
      {"UTF-16 BE two high surrogates", "\xFE\xFF\xD8\x3D\xD8\x3D"s, "", "INVITATION_FILE_ENCODING"},
      {"UTF-8 with its mark, kept", kBom + "abc", kBom + "abc", "<ok>"},
      {"UTF-16 without a mark reads as UTF-8", "a\0b\0"s, "a\0b\0"s, "<ok>"},
      {"nothing", "", "", "<ok>"},
      {"one byte of a UTF-16 mark", "\xFF", "", "INVITATION_FILE_ENCODING"},
      {"UTF-8 overlong", "ab\xC0\xAF", "", "INVITATION_FILE_ENCODING"},
      {"UTF-8 encoded surrogate", "\xED\xA0\x80", "", "INVITATION_FILE_ENCODING"},
      {"UTF-8 cut short", "a\xE2\x82", "", "INVITATION_FILE_ENCODING"},
      {"Latin-1", "caf\xE9", "", "INVITATION_FILE_ENCODING"},
  };
  for (const auto& c : cases) {
    auto got = invitation_text::from_bytes(c.bytes);
    EXPECT_EQ(code(got), c.code) << c.what;
    if (got) {
      EXPECT_EQ(*got, c.text) << c.what;
    }
  }
}

// UTF-16 code units of UTF-8 text, in the byte order asked for.
std::string utf16(const std::string& text, bool little) {
  std::string out;
  auto unit = [&](unsigned u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  };
  // The loop has no step of its own and relies on next_scalar to move pos forward.
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = unicode::next_scalar(text, pos);
    if (c >= 0x10000) {
      // Characters beyond the BMP become a surrogate pair. For U+1F600 the offset is 0xF600: its
      // upper bits give 0x3D and its lower ten 0x200, so the units are D83D and DE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}
std::string le(const std::string& text) { return "\xFF\xFE" + utf16(text, true); }
std::string be(const std::string& text) { return "\xFE\xFF" + utf16(text, false); }

class InvitationFile : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& bytes) {
    // The counter gives each file a fresh name, so one test can write many files without
    // overwriting an earlier one.
    auto p = dir_ / std::string("f").append(std::to_string(++count_)).append(".tollvane");
    invitation_test::put(p, bytes);
    return p;
  }
  test_support::TempDir dir_;
  int count_ = 0;
};

TEST_F(InvitationFile, ReadsUtf8AndUtf16ToTheSameNormalisedText) {
  using namespace std::string_literals;
  const std::string around = kBom + " \r\n" + wrapped(kText, 76, "\r\n") + "\r\n";
  const std::string lines = wrapped(kText, 76, "\r\n");
  // Drops the final line break, because normalising strips blanks at the ends but leaves those
  // between lines.
  const std::string lines_trimmed = lines.substr(0, lines.size() - 2);
  // The longest UTF-16 file: its mark and 90,000 characters of text.
  const std::string at_limit = le(padded_to(kText, 90000));
  // Every character of the padded text is ASCII and takes one unit, so the size is 2 + 2 * 90,000
  // = 180,002 bytes.
  ASSERT_EQ(at_limit.size(), invitation_text::kMaxFileBytes);
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"UTF-8", kText, kText},
      {"UTF-8 with mark", kBom + kText + "\n", kText},
      {"UTF-16 LE with mark", le(kText), kText},
      {"UTF-16 BE with mark", be(kText), kText},
      {"UTF-16 LE with mark, a second mark and blanks", le("\xEF\xBB\xBF\r\n" + kText + "\r\n"), kText},
      {"UTF-16 BE with Unicode blanks around", be("\xE3\x80\x80" + kText + "\xE2\x80\xA9"), kText},
      {"lines keep their breaks inside", around, lines_trimmed},
      {"UTF-16 LE of exactly the size limit", at_limit, kText},
  };
  for (const auto& c : cases) {
    auto got = invitation_text::read_file(file(c.bytes));
    ASSERT_TRUE(got) << c.what << ": " << code(got);
    EXPECT_EQ(*got, c.text) << c.what;
  }
}

TEST_F(InvitationFile, FailuresNameTheirCodeWord) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string bytes;
    const char* code;
  };
  // Two limits apply, one on the file's bytes and one on its text: 180,002 bytes of UTF-8 pass the
  // first and fail the second. The first case also has an odd length, yet must report its size.
  // Unmarked UTF-16 of ASCII text is valid UTF-8 with NULs in between, so it fails only at the
  // prefix.
  const Case cases[] = {
      {"one byte over the size limit", le(padded_to(kText, 90000)) + " ", "INVITATION_TOO_LARGE"},
      {"far over the size limit", std::string(1 << 20, ' '), "INVITATION_TOO_LARGE"},
      {"UTF-8 of the size limit has too much text", padded_to(kText, invitation_text::kMaxFileBytes),
       "INVITATION_TOO_LARGE"},
      {"UTF-16 LE of odd length", le(kText) + "\n", "INVITATION_FILE_ENCODING"},
      {"UTF-16 BE of odd length", be(kText) + "\n", "INVITATION_FILE_ENCODING"},
      {"UTF-16 LE with an unpaired surrogate", le(kText) + "\x00\xD8"s, "INVITATION_FILE_ENCODING"},
      {"UTF-16 BE with a lone low surrogate", be(kText) + "\xDC\x00"s, "INVITATION_FILE_ENCODING"},
      {"invalid UTF-8", kText + "\n\xFF", "INVITATION_FILE_ENCODING"},
      {"UTF-16 without a mark", utf16(kText, true), "NOT_AN_TOLLVANE_INVITATION"},
      {"empty", "", "INVITATION_EMPTY"},
      {"text that is no invitation", "hello", "NOT_AN_TOLLVANE_INVITATION"},
      {"bad padding", std::string(kPrefix) + "aGk", "INVITATION_ENCODING_INVALID"},
      {"the prefix alone", le(std::string(kPrefix)), "INVITATION_SIZE_INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(invitation_text::read_file(file(c.bytes))), c.code) << c.what;
}

TEST_F(InvitationFile, OnlyRegularFilesAreRead) {
  auto target = file(kText);
  std::filesystem::create_directory(dir_ / "folder");
  std::filesystem::create_directory(dir_ / "folder.tollvane");
  std::filesystem::create_symlink(target, dir_ / "link.tollvane");
  std::filesystem::create_symlink(dir_ / "missing", dir_ / "dangling.tollvane");
  std::filesystem::create_directory_symlink(dir_ / "folder", dir_ / "folder-link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.tollvane").c_str(), 0600), 0);
  // The dangling link must give the same code word as the others, not NotFound, so the link itself
  // is judged and not its target. The FIFO has no writer; a plain blocking open for reading would
  // hang here instead of failing.
  for (const char* name : {"folder", "folder.tollvane", "link.tollvane", "dangling.tollvane", "folder-link",
                           "fifo.tollvane"}) {
    EXPECT_EQ(code(invitation_text::read_file(dir_ / name)), "INVITATION_NOT_A_FILE") << name;
  }
  // A folder link further up the path is an ordinary folder on the way.
  invitation_test::put(dir_ / "folder" / "inside.tollvane", kText);
  EXPECT_EQ(*invitation_text::read_file(dir_ / "folder-link" / "inside.tollvane"), kText);

  auto missing = invitation_text::read_file(dir_ / "nothing-here.tollvane");
  ASSERT_FALSE(missing);
  // A missing file keeps its system error kind instead of getting a code word, so callers can tell
  // it from a path of the wrong type.
  EXPECT_EQ(missing.error().kind(), platform::ErrorKind::NotFound);
  EXPECT_TRUE(missing.error().code().has_value());
}

}  // namespace
