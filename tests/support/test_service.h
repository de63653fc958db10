#pragma once

// Starts the calling service for tests (tests/service) on a free loopback port, waits until it answers and
// stops it when dropped. Targets that use it call tollvane_uses_test_service(<target>) in CMake, which links
// tollvane_test_support_service.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/https_client.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace test_support {

class TestService {
 public:
  // Serves the signed requests of the installations whose data folders (the LOCALAPPDATA values, or the
  // "SecureTollvane" folders themselves) are given; more can be added later with `serve`. With a state folder
  // the service keeps its world there (a later service on that folder finds it), else in a temporary one; with
  // a port it listens there, else on a free one.
  explicit TestService(const std::vector<std::filesystem::path>& data_folders = {},
                       const std::filesystem::path& state_dir = {}, int port = 0);
  ~TestService();

  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& origin() const { return origin_; }
  // "127.0.0.1:<port>": the release host that points at this service.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::string& issuer_public_key() const { return issuer_public_key_; }
  // The file in the state folder holding the token that every /control/ request but health carries.
  const std::filesystem::path& control_token_file() const { return control_token_file_; }

  // The environment that points a development build at this service.
  std::map<std::string, std::optional<std::string>> environment() const;

  // A control request (tests/service/README.md); a status outside 2xx is an error carrying the reply.
  platform::Result<json::Value> control(const std::string& path, const json::Value& body = json::Value::object(),
                                        const std::string& method = "POST");

  // Any request to the service, as it answers it; one under /control/ carries the control token.
  platform::Result<platform::HttpsResponse> raw(const std::string& method, const std::string& path,
                                                const std::string& body);

  // The reply text of an introduction the service signs for `seat`; a status other than 200 is an error.
  platform::Result<std::string> introduction_text(const std::string& seat);

  platform::Result<json::Value> serve(const std::filesystem::path& folder);
  // Schedules a misbehaviour (see the README), for example {"route":"/v2/poll","action":"respond","status":500}.
  platform::Result<json::Value> fault(const json::Value& fault);
  // The request log, oldest first.
  json::Value requests();

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
  bool ready_ = false;
  std::string origin_;
  std::filesystem::path ca_file_;
  std::string issuer_public_key_;
  std::filesystem::path control_token_file_;
  std::string control_token_;
  std::unique_ptr<platform::HttpsClient> client_;
};

// Every variable of a service's `environment()` set in this process while it lives, the old values back after.
class ServiceEnvironment {
 public:
  explicit ServiceEnvironment(const TestService& service);
  ~ServiceEnvironment();
  ServiceEnvironment(const ServiceEnvironment&) = delete;
  ServiceEnvironment& operator=(const ServiceEnvironment&) = delete;

 private:
  std::vector<std::unique_ptr<EnvGuard>> guards_;
};

}  // namespace test_support
