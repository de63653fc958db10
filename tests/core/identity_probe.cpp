// Prepares the device identity in its own process (tests run several at once, or under another keyring).
// Prints "OK <installation id> <public key>" or "ERROR <text>".
#include <cstdio>

#include "core/voice_identity.h"

int main() {
  auto identity = voice_identity::Identity::prepare();
  if (!identity) {
    std::printf("ERROR %s\n", identity.error().text().c_str());
    return 1;
  }
  std::printf("OK %s %s\n", identity->installation_id().c_str(), identity->public_key().c_str());
  return 0;
}
