#pragma once

#include <memory>
#include <string>

#include "calling/service_client.h"
#include "core/voice_identity.h"

namespace voice_call {

// The device identity as the calls see the calling service: every request signed by it.
class IdentityService : public ServiceClient {
 public:
  explicit IdentityService(voice_identity::Identity identity) : identity_(std::move(identity)) {}
  platform::Result<json::Value> send(const std::string& route, const json::Value& body) override {
    return identity_.send(route, body);
  }
  const std::string& installation_id() const { return identity_.installation_id(); }

 private:
  voice_identity::Identity identity_;
};

}  // namespace voice_call
