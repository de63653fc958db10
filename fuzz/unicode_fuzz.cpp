// The UTF-8 and UTF-16 helpers every text passes through, and the lossy decoding of a reply body.
#include <cstdint>
#include <string>

#include "contacts/introduction_client.h"
#include "core/unicode.h"
#include "fuzz_support.h"

// Runs the helpers on arbitrary bytes; broken text must be survived, and the stricter equalities
// are required of valid text alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::text(data, size);
  const bool valid = unicode::is_valid_utf8(text);

  const std::string lossy = introduction_client::utf8_lossy(text);
  fuzz_support::check(unicode::is_valid_utf8(lossy), "lossy text is not UTF-8", text);
  fuzz_support::check(!valid || lossy == text, "lossy decoding changed valid text", text);

  std::size_t scalars = 0;
  // Counts scalars in broken text too. The check inside also guards the loop itself, which would
  // not end if pos stood still.
  for (std::size_t pos = 0; pos < text.size(); ++scalars) {
    const std::size_t before = pos;
    (void)unicode::next_scalar(text, pos);
    fuzz_support::check(pos > before && pos <= text.size(), "next_scalar did not advance within the text");
  }
  const auto units = unicode::to_utf16(text);
  if (valid) {
    fuzz_support::check(unicode::count_scalars(text) == scalars, "scalar counts differ", text);
    auto back = unicode::utf16_to_utf8(units);
    fuzz_support::check(back && *back == text, "UTF-16 does not round-trip", text);
    fuzz_support::check(unicode::is_valid_utf8(unicode::to_lower(text)), "lower case is not UTF-8", text);
  }
  const auto trimmed = unicode::trim(text);
  // Trimming must give a view into the same memory, so pointers are compared rather than contents.
  fuzz_support::check(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
                      "trim left the text");
  (void)unicode::contains_control(text);

  // The same bytes as UTF-16 code units: strict decoding either fails or gives text that encodes back to them.
  std::u16string raw(size / 2, u'\0');
  // Joins pairs with the low byte first, so 41 00 becomes U+0041; an odd last byte is left out.
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  if (auto decoded = unicode::utf16_to_utf8(raw)) {
    fuzz_support::check(unicode::is_valid_utf8(*decoded), "UTF-16 decoded to invalid UTF-8");
    // Equality holds only if unpaired surrogates are refused above, since UTF-8 has no form for
    // them.
    fuzz_support::check(unicode::to_utf16(*decoded) == raw, "UTF-16 decoding does not round-trip");
  }
  return 0;
}
