/*
 * Supplies the service's endpoints, issuer key and extra CA file as fresh values on each call,
 * keeping no state of its own. Four getters go through one macro whose meaning is fixed at build
 * time, while the CA file has no compiled default.
 */
#include "core/service_settings.h"

#include "core/build_settings.h"

#if SECURE_TOLLVANE_DEV_OVERRIDES
#include "platform/env.h"
#endif

namespace service_settings {

// Development builds let the environment replace a compiled setting; release builds do not even carry the
// variable names.
#if SECURE_TOLLVANE_DEV_OVERRIDES
namespace {
std::string overridable(const char* compiled, const char* variable) {
  if (auto v = platform::env(variable)) return *v;
  return compiled;
}
}  // namespace
#define TOLLVANE_SETTING(compiled, variable) overridable(compiled, variable)
#else
// The second argument is dropped during preprocessing, which is how the name literals at the call
// sites vanish; an ordinary function would still receive them.
#define TOLLVANE_SETTING(compiled, variable) std::string(compiled)
#endif

std::string service_origin() {
  return TOLLVANE_SETTING(SECURE_TOLLVANE_SERVICE_ORIGIN, "SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE");
}
std::string release_host() {
  return TOLLVANE_SETTING(SECURE_TOLLVANE_RELEASE_HOST, "SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE");
}
std::string stun_host() { return TOLLVANE_SETTING(SECURE_TOLLVANE_STUN_HOST, "SECURE_TOLLVANE_STUN_HOST_OVERRIDE"); }
std::string issuer_public_key() {
  return TOLLVANE_SETTING(SECURE_TOLLVANE_ISSUER_PUBLIC_KEY, "SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE");
}

std::optional<std::filesystem::path> extra_ca_file() {
#if SECURE_TOLLVANE_DEV_OVERRIDES
  if (auto v = platform::env("SECURE_TOLLVANE_CA_FILE")) return std::filesystem::path(*v);
#endif
  return std::nullopt;
}

// Overwrites any extra_ca_file the caller had set, even with nullopt; the other fields pass
// through unchanged.
platform::HttpsSettings with_trust(platform::HttpsSettings settings) {
  settings.extra_ca_file = extra_ca_file();
  return settings;
}

}  // namespace service_settings
