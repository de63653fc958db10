#pragma once

#include <string_view>

#include "platform/result.h"

namespace platform {

// Hands an https address to the desktop's default browser ("xdg-open", found on PATH) without a shell: the
// address is the launcher's only argument. Anything that is not an "https://" address without control
// characters is refused before a process starts, so outside text can become neither an option nor a local
// path. Succeeds when the launcher started; it is not waited for (a thread reaps it).
Status open_url(std::string_view url);

}  // namespace platform
