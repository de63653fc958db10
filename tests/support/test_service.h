#pragma once

// Starts the calling service for tests (tests/service) on a free loopback port, waits until it answers and
// stops it when dropped. Targets that use it call tollvane_uses_test_service(<target>) in CMake and link
// tollvane_core.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/fs.h"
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
                       const std::filesystem::path& state_dir = {}, int port = 0) {
    std::vector<std::string> args = {TOLLVANE_TEST_SERVICE_EXE};
    for (const auto& f : data_folders) {
      args.push_back("--data-folder");
      args.push_back(f.string());
    }
    if (!state_dir.empty()) {
      args.push_back("--state-dir");
      args.push_back(state_dir.string());
    }
    if (port != 0) {
      args.push_back("--port");
      args.push_back(std::to_string(port));
    }
    process_ = std::make_unique<Process>(args, std::map<std::string, std::optional<std::string>>{},
                                         std::filesystem::path(), Process::Output::Pipe);
    if (!process_->started()) return;
    std::string line = process_->read_line(std::chrono::seconds(10));
    process_->close_pipe();
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      if (key == "port") port_ = std::stoi(value);
      else if (key == "origin") origin_ = value;
      else if (key == "ca_file") ca_file_ = value;
      else if (key == "issuer_public_key") issuer_public_key_ = value;
      else if (key == "control_token_file") control_token_file_ = value;
    }
    if (port_ == 0 || control_token_file_.empty()) return;
    auto token = platform::fs::read_file(control_token_file_);
    if (!token || token->empty()) return;
    control_token_ = std::move(*token);
    platform::HttpsSettings settings;
    settings.extra_ca_file = ca_file_;
    settings.total_timeout = std::chrono::seconds(5);
    auto client = platform::HttpsClient::create(settings);
    if (!client) return;
    client_ = std::make_unique<platform::HttpsClient>(std::move(*client));
    // Ready once a request with the token is answered: the service listens and the token is its own.
    ready_ = wait_until([&] { return static_cast<bool>(control("/control/settings", json::Value::object(), "GET")); },
                        std::chrono::seconds(10), std::chrono::milliseconds(20));
  }

  ~TestService() { client_.reset(); }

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
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE", origin_},
            {"SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE", host()},
            {"SECURE_TOLLVANE_CA_FILE", ca_file_.string()},
            {"SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", issuer_public_key_}};
  }

  // A control request (tests/service/README.md); a status outside 2xx is an error carrying the reply.
  platform::Result<json::Value> control(const std::string& path, const json::Value& body = json::Value::object(),
                                        const std::string& method = "POST") {
    auto r = raw(method, path, method == "GET" ? std::string() : json::compact(body));
    if (!r) return r.error();
    auto v = json::parse(r->body);
    if (!v) return v.error();
    if (r->status < 200 || r->status > 299) return platform::Error::other("control " + path + ": " + r->body);
    return v;
  }

  // Any request to the service, as it answers it; one under /control/ carries the control token.
  platform::Result<platform::HttpsResponse> raw(const std::string& method, const std::string& path,
                                                const std::string& body) {
    if (!client_) return platform::Error::other("test service not running");
    platform::HttpsRequest request;
    request.method = method;
    request.url = origin_ + path;
    request.body = body;
    if (method != "GET") request.headers.emplace_back("Content-Type", "application/json");
    if (path.starts_with("/control/")) request.headers.emplace_back("Authorization", "Bearer " + control_token_);
    return client_->send(request);
  }

  // The reply text of an introduction the service signs for `seat`; a status other than 200 is an error.
  platform::Result<std::string> introduction_text(const std::string& seat) {
    auto reply = raw("POST", "/v1/introduction/create", json::compact(json::Value{{"installation_id", seat}}));
    if (!reply) return reply.error();
    if (reply->status != 200) return platform::Error::other("introduction: " + reply->body);
    return std::move(reply->body);
  }

  platform::Result<json::Value> serve(const std::filesystem::path& folder) {
    return control("/control/serve", json::Value{{"folder", folder.string()}});
  }
  // Schedules a misbehaviour (see the README), for example {"route":"/v2/poll","action":"respond","status":500}.
  platform::Result<json::Value> fault(const json::Value& fault) { return control("/control/fault", fault); }
  // The request log, oldest first.
  json::Value requests() {
    auto r = control("/control/log", json::Value::object(), "GET");
    return r ? (*r)["requests"] : json::Value::array();
  }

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
  explicit ServiceEnvironment(const TestService& service) {
    for (const auto& [name, value] : service.environment())
      guards_.push_back(std::make_unique<EnvGuard>(name.c_str(), value));
  }
  ~ServiceEnvironment() {
    while (!guards_.empty()) guards_.pop_back();
  }
  ServiceEnvironment(const ServiceEnvironment&) = delete;
  ServiceEnvironment& operator=(const ServiceEnvironment&) = delete;

 private:
  std::vector<std::unique_ptr<EnvGuard>> guards_;
};

}  // namespace test_support
