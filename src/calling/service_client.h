#pragma once

#include <string>

#include "core/json.h"
#include "platform/result.h"

namespace voice_call {

// The calling service as a call sees it: one signed request per call, awaited. A reply outside 2xx is an
// error of kind Service whose message is the reply's error code.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  virtual platform::Result<json::Value> send(const std::string& route, const json::Value& body) = 0;
};

}  // namespace voice_call
