// Signed introductions as they arrive from outside (a file, a QR code, a reply): reading, the signing payload
// and every verification step against the trusted issuer key.
#include <cstdint>
#include <string>

#include "contacts/secure_introduction.h"
#include "contacts/zel_introduction.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = zel_introduction::read(fuzz_support::text(data, size));
  if (!read) return 0;
  const auto& key = fuzz_support::issuer().public_key;
  auto payload = zel_introduction::signing_payload(*read);
  auto plain = zel_introduction::verify_zel_introduction(*read, fuzz_support::kNow, key);
  auto bound =
      zel_introduction::verify_zel_authorized_introduction(*read, fuzz_support::kOwnSeat, fuzz_support::kNow, key);
  // The seat binding is checked last: it can only add a failure to a document that verified.
  fuzz_support::check(!plain || bound == plain, "the seat check changed an earlier failure", zel_introduction::text(*plain));
  if (!plain) fuzz_support::check(payload.has_value(), "verified without a signing payload");
  if (payload) {
    // The payload is compact JSON that reads back as the same three members.
    auto again = json::parse(*payload);
    fuzz_support::check(again.ok(), "the signing payload is not JSON", *payload);
  }
  (void)secure_introduction::check(read->introduction, fuzz_support::kNow);
  std::string compact;
  (void)secure_introduction::write_compact(read->introduction, compact);
  return 0;
}
