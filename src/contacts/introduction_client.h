#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "contacts/introduction_client_public_key.h"
#include "contacts/qr_code.h"
#include "contacts/zel_introduction.h"
#include "platform/result.h"

// Asks the calling service for a signed introduction of this installation's own seat, checks it with the
// issuer key and keeps it as two new files in "Introductions/Outbound": the reply as received and its QR code.
namespace introduction_client {

inline constexpr std::string_view kCreatePath = "/v1/introduction/create";
// The most a version-40 code holds at level Medium in byte mode.
inline constexpr std::size_t kMaxQrBytes = 2331;

struct PersistedIntroduction {
  zel_introduction::ZelAuthorizedIntroduction introduction;
  std::filesystem::path json_path;
  std::filesystem::path qr_path;
};

// One plain HTTPS POST (not a signed request), verified for this installation, then persisted. Blocks the
// calling thread for the network exchange, which has no time-out.
platform::Result<PersistedIntroduction> request_secure_introduction();

// Whole seconds since 1970 from the system clock; a clock before 1970 is an error.
platform::Result<std::uint64_t> unix_now();

// Writes the reply bytes to "<id>.json" and their QR code to "<id>.svg" in the outbound folder, both
// create-new. A failure after the JSON file was written leaves it in place.
platform::Result<PersistedIntroduction> persist_verified_introduction(
    std::string_view reply, zel_introduction::ZelAuthorizedIntroduction introduction);

// The create-new write: fails with "already exists" rather than touching an existing file; flushed to disk.
platform::Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// The outbound folder: "Introductions/Outbound" in the application-data folder.
platform::Result<std::filesystem::path> outbound_directory();

// The five-line SVG of a code: a 4-module quiet zone, drawn at 768 by 768, one square per dark module.
std::string qr_svg(const qr_code::Matrix& matrix);

// The body as text: invalid UTF-8 sequences become U+FFFD, one for each maximal invalid part.
std::string utf8_lossy(std::string_view bytes);

}  // namespace introduction_client
