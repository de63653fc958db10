/*
 * Runs the test service as a child process and talks to it over HTTPS. The constructor starts the
 * program, reads the one line it announces itself with, loads the token from the file named there,
 * builds the client and then polls a control request until one succeeds. Requests go through raw,
 * which control and introduction_text build on; serve, fault and requests build on control in
 * turn. When a step of the start fails, the constructor returns early with ready_ still false, so
 * a test checks ready() first.
 */
#include "support/test_service.h"

#include <chrono>
#include <sstream>
#include <utility>

#include "platform/fs.h"

namespace test_support {

TestService::TestService(const std::vector<std::filesystem::path>& data_folders, const std::filesystem::path& state_dir,
                         int port) {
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
  // Words are split at white space and then at their first '=', so "port=4100" sets port_ to 4100,
  // a value may itself contain '=', and a word without one is skipped.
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
  // The readiness check below needs client_ in place, since raw answers with an error as long as
  // it is null.
  client_ = std::make_unique<platform::HttpsClient>(std::move(*client));
  // Ready once a request with the token is answered: the service listens and the token is its own.
  ready_ = wait_until([&] { return static_cast<bool>(control("/control/settings", json::Value::object(), "GET")); },
                      std::chrono::seconds(10), std::chrono::milliseconds(20));
}

// Drops the client while the service still runs; process_ is destroyed after this body, which ends
// the program.
TestService::~TestService() { client_.reset(); }

std::map<std::string, std::optional<std::string>> TestService::environment() const {
  return {{"SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE", origin_},
          {"SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE", host()},
          {"SECURE_TOLLVANE_CA_FILE", ca_file_.string()},
          {"SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", issuer_public_key_}};
}

platform::Result<json::Value> TestService::control(const std::string& path, const json::Value& body,
                                                   const std::string& method) {
  auto r = raw(method, path, method == "GET" ? std::string() : json::compact(body));
  if (!r) return r.error();
  // The body is parsed before the status is looked at, so a reply that is not JSON gives the parse
  // error whatever its status, while a JSON reply with status 404 gives the "control" error with
  // the reply's text.
  auto v = json::parse(r->body);
  if (!v) return v.error();
  if (r->status < 200 || r->status > 299) return platform::Error::other("control " + path + ": " + r->body);
  return v;
}

platform::Result<platform::HttpsResponse> TestService::raw(const std::string& method, const std::string& path,
                                                           const std::string& body) {
  if (!client_) return platform::Error::other("test service not running");
  platform::HttpsRequest request;
  request.method = method;
  request.url = origin_ + path;
  request.body = body;
  if (method != "GET") request.headers.emplace_back("Content-Type", "application/json");
  // The token is attached by path alone: "/control/log" carries it, "/v1/introduction/create" does
  // not.
  if (path.starts_with("/control/")) request.headers.emplace_back("Authorization", "Bearer " + control_token_);
  return client_->send(request);
}

platform::Result<std::string> TestService::introduction_text(const std::string& seat) {
  auto reply = raw("POST", "/v1/introduction/create", json::compact(json::Value{{"installation_id", seat}}));
  if (!reply) return reply.error();
  if (reply->status != 200) return platform::Error::other("introduction: " + reply->body);
  return std::move(reply->body);
}

platform::Result<json::Value> TestService::serve(const std::filesystem::path& folder) {
  return control("/control/serve", json::Value{{"folder", folder.string()}});
}
platform::Result<json::Value> TestService::fault(const json::Value& fault) { return control("/control/fault", fault); }
json::Value TestService::requests() {
  auto r = control("/control/log", json::Value::object(), "GET");
  // A failed request gives an empty array, the same as an empty log.
  return r ? (*r)["requests"] : json::Value::array();
}

ServiceEnvironment::ServiceEnvironment(const TestService& service) {
  for (const auto& [name, value] : service.environment())
    guards_.push_back(std::make_unique<EnvGuard>(name.c_str(), value));
}

// Restores the variables in the reverse order of their setting, an order the vector's own
// destructor does not promise.
ServiceEnvironment::~ServiceEnvironment() {
  while (!guards_.empty()) guards_.pop_back();
}

}  // namespace test_support
