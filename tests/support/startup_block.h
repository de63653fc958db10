/*
 * Builds the text that the executable's output can be compared with, taking the STUN host from the
 * build settings.
 */
#pragma once

// What the executable prints first, whatever its role.

#include <string>

#include "core/build_settings.h"

namespace test_support {

// The block ends with an empty line, so both closing newlines are part of the text.
inline const std::string kStartupBlock = std::string(
                                             "SECURE_TOLLVANE_K47_Q8_T5W_F_SEAT_CONTACT=RUNNING\n"
                                             "IMPLEMENTATION_STATE=EXPERIMENTAL\n"
                                             "REAL_AUDIO_ENDPOINT_USED=FALSE\n"
                                             "TURN_CONFIGURED=FALSE\n"
                                             "STUN_SERVER=") +
                                         SECURE_TOLLVANE_STUN_HOST + ":19302\n\n";

}  // namespace test_support
