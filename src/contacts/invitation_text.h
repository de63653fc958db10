#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

// Invitation text: a fixed prefix and the Base64 of a signed introduction, and invitation files holding it in
// UTF-8 or UTF-16. Every failure of its own is an "other" error whose message is one upper-case code word.
namespace invitation_text {

using platform::Result;

inline constexpr std::string_view kPrefix = "SECURE-TOLLVANE-INVITATION-V1:";
inline constexpr std::size_t kMaxPayloadBytes = 65536;
inline constexpr std::size_t kMaxTextBytes = 90000;
// A UTF-16 file of the longest text: its byte-order mark and two bytes per character.
inline constexpr std::size_t kMaxFileBytes = 180002;

// The prefix and the padded Base64 of 1 to 65,536 payload bytes, in one line.
Result<std::string> encode(std::string_view payload);

// The payload of an invitation text. White space around the text, byte-order marks at its start and ASCII
// white space inside the Base64 body are accepted.
Result<std::string> decode(std::string_view text);

// The invitation text of a file, trimmed and without leading byte-order marks; the text is proven to decode.
Result<std::string> read_file(const std::filesystem::path& path);

// The text of an invitation file's bytes: UTF-16 after its byte-order mark, otherwise UTF-8.
Result<std::string> from_bytes(std::string_view bytes);

}  // namespace invitation_text
