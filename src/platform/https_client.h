#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

// The HTTPS client: one libcurl handle per client, so the requests of one client reuse its connection.
// Settings are fixed per client (each use has its own); limits are per request.
namespace platform {

struct HttpsSettings {
  // Redirects are followed only when asked, and then at most `max_redirects` in a row.
  bool follow_redirects = false;
  long max_redirects = 10;
  // Refuse any scheme but HTTPS (also for redirects).
  bool https_only = false;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  // Trusted in addition to the system's roots (test builds only hand one in).
  std::optional<std::filesystem::path> extra_ca_file;
  // Once a stop is asked, a transfer under way ends at once and none starts; both fail as Interrupted. The
  // owner of the thread that sends can so end it without waiting for a slow or silent server, or for a name
  // that never resolves. Without a token here each request follows the sending thread's `current_stop()`.
  std::stop_token stop;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, only a final reply with this status has its body read; a reply with any other status ends at
  // its head (status and declared length, no body) and no body limit applies to it.
  std::optional<long> body_only_for_status;
};

// Body limits: a declared length of more than `max_bytes` fails with `declared_too_large` before the body is
// read; a body that would grow past `max_bytes` fails with `received_too_large` before the chunk is kept.
struct BodyLimit {
  std::size_t max_bytes = 0;
  Error declared_too_large;
  Error received_too_large;
};

struct HttpsResponse {
  long status = 0;
  std::optional<std::uint64_t> declared_length;
  std::string body;
};

class HttpsClient {
 public:
  static Result<HttpsClient> create(const HttpsSettings& settings);

  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  ~HttpsClient();

  // One exchange, no retry. Transport failures (connection, TLS, time-out, a broken body) are the client's
  // error; any status is a response.
  Result<HttpsResponse> send(const HttpsRequest& request, const std::optional<BodyLimit>& limit = std::nullopt);

 private:
  struct Impl;
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
