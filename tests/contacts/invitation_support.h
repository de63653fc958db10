#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/fs.h"
#include "platform/result.h"
#include "support/files.h"

namespace invitation_test {

// The JSON of a signed introduction, as invitations carry in practice.
inline const std::string kIntroduction =
    R"({"introduction":"eyJ2IjoxfQ","seat_entitlement_id":"install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd",)"
    R"("signature_b64":"c2lnbmF0dXJl","zel_issuer_id":"issuer-1"})";

// The code word of a failure, "<ok>" for success; any failure not of the kind "other" shows its kind.
template <class T>
std::string code(const platform::Result<T>& r) {
  if (r) return "<ok>";
  if (r.error().kind() != platform::ErrorKind::Other)
    return std::string("<").append(platform::kind_name(r.error().kind())).append("> ").append(r.error().message());
  return r.error().message();
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

using test_support::slurp;

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace invitation_test
