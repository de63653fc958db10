#pragma once

#include <string_view>

#include "contacts/zel_introduction.h"
#include "platform/result.h"

// The issuer public key built into the program (service_settings::issuer_public_key), decoded anew wherever
// it is needed.
namespace introduction_client {

// Standard Base64 of exactly 32 bytes: the decoder's error, or "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID".
platform::Result<zel_introduction::PublicKey> decode_public_key(std::string_view base64_text);

// The built-in key, decoded.
platform::Result<zel_introduction::PublicKey> introduction_public_key();

}  // namespace introduction_client
