/*
 * Tests UTF-8 validity first, so trimming, counting and the control-character check work only on
 * well-formed text.
 */
#include "contacts/name_rules.h"

#include "core/unicode.h"

namespace name_rules {

bool is_valid_name(std::string_view name) {
  return unicode::is_valid_utf8(name) && !unicode::trim(name).empty() && unicode::count_scalars(name) <= kMaxNameChars &&
         !unicode::contains_control(name);
}

}  // namespace name_rules
