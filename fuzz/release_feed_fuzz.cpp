// The release feed as the update check receives it, and version texts.
#include <cstdint>

#include "core/update_release.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::text(data, size);
  auto result = update_release::parse(text, update_release::kRunningVersion, "127.0.0.1:8443");
  if (result && *result) {
    // A release offered is newer than the running one and its address is the expected installer's.
    auto offered = update_release::version((*result)->version);
    auto running = update_release::version(update_release::kRunningVersion);
    fuzz_support::check(offered && running && *offered > *running, "an offered release that is not newer",
                        (*result)->version);
    fuzz_support::check((*result)->url == update_release::installer_url("127.0.0.1:8443", (*result)->version),
                        "an offered release at another address", (*result)->url);
  }
  (void)update_release::version(text);
  return 0;
}
