#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

// Standard Base64 (A-Z, a-z, 0-9, "+", "/") with "=" padding, strict: no white space, canonical padding,
// no stray bits.
namespace platform::base64 {

std::string encode(std::string_view bytes);
Result<std::string> decode(std::string_view text);

}  // namespace platform::base64
