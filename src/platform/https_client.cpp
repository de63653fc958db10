#include "platform/https_client.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/owned_thread.h"

namespace platform {

namespace {

void global_init() {
  // Clients may be created on several threads; call_once runs the process-wide setup once and
  // makes the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Several libcurl codes share one kind, and those not listed, such as a failed certificate check,
// become Other; the message then carries the detail.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::TimedOut;
    case CURLE_COULDNT_CONNECT: return ErrorKind::ConnectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::NotConnected;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return ErrorKind::ConnectionReset;
    case CURLE_PARTIAL_FILE: return ErrorKind::UnexpectedEof;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return ErrorKind::InvalidInput;
    case CURLE_OUT_OF_MEMORY: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
  }
}

}  // namespace

struct HttpsClient::Impl {
  CURL* curl = nullptr;
  // The transfer runs on a multi handle so that a stop can wake its wait; the multi keeps the connection
  // cache between the client's requests.
  CURLM* multi = nullptr;
  HttpsSettings settings;
  std::mutex busy;  // one exchange at a time on the handle

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    if (curl) curl_easy_cleanup(curl);
  }
};

// What one exchange collects while libcurl runs its callbacks.
namespace {
struct Exchange {
  CURL* curl = nullptr;
  // Points at send()'s own parameter, so the pointer is set before the callbacks run; the optional
  // behind it may be empty, meaning no limit.
  const std::optional<BodyLimit>* limit = nullptr;
  bool follow_redirects = false;
  std::string body;
  std::optional<long> body_only_for_status;
  std::optional<Error> failure;  // a limit broken inside a callback
  bool head_only = false;        // the final status is not the one whose body is wanted
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  // The blank line ends one header block; the final block (not 1xx, not a followed redirect) decides.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl passes the headers of each response in turn. With redirects followed, a 302 and then
    // a 200 end two blocks, and only the 200 is judged.
    bool interim = status >= 100 && status < 200;
    bool followed = x->follow_redirects && status >= 300 && status < 400;
    if (!interim && !followed && x->body_only_for_status && status != *x->body_only_for_status) {
      // If 200 is wanted and 404 arrives, the caller gets status 404 with an empty body. Returning
      // n lets a response without a body finish normally; otherwise on_body() stops it. The size
      // limit is not applied on this path, since no body is kept.
      x->head_only = true;
      return n;
    }
    if (!interim && !followed && x->limit->has_value()) {
      curl_off_t declared = -1;
      curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      // With a maximum of 1000, a declared 1000 passes and 1001 fails before any of the body is
      // stored. A negative value means that no length was declared.
      if (declared >= 0 && static_cast<std::uint64_t>(declared) > (*x->limit)->max_bytes) {
        x->failure = (*x->limit)->declared_too_large;
        return 0;
      }
    }
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (x->head_only) return 0;  // ends the transfer; send() reports the head
  if (x->limit->has_value() && x->body.size() + n > (*x->limit)->max_bytes) {
    x->failure = (*x->limit)->received_too_large;
    return 0;
  }
  x->body.append(data, n);
  return n;
}
// Runs the transfer of `c` to its end, as curl_easy_perform would, but wakes at once when `stop` is asked; none
// when it was stopped. The handle leaves the multi again, so its options may be reset for the next request.
std::optional<CURLcode> perform(CURLM* m, CURL* c, const std::stop_token& stop) {
  if (stop.stop_requested()) return std::nullopt;
  if (CURLMcode added = curl_multi_add_handle(m, c); added != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> rc;
  {
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (stop.stop_requested()) break;
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        rc = CURLE_FAILED_INIT;  // replaced by the transfer's own result below
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
        }
        break;
      }
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(m, c);
  return rc;
}

}  // namespace

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because deleting through the unique_ptr
// needs the complete Impl.
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

Result<HttpsClient> HttpsClient::create(const HttpsSettings& settings) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  impl->multi = curl_multi_init();
  if (impl->curl == nullptr || impl->multi == nullptr) return Error::other("HTTPS client could not be created");
  impl->settings = settings;
  return HttpsClient(std::move(impl));
}

Result<HttpsResponse> HttpsClient::send(const HttpsRequest& request, const std::optional<BodyLimit>& limit) {
  std::lock_guard lock(impl_->busy);
  CURL* c = impl_->curl;
  const HttpsSettings& s = impl_->settings;
  // Options are set afresh for every exchange; the handle keeps its connection cache across them.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange x;
  x.curl = c;
  x.limit = &limit;
  x.follow_redirects = s.follow_redirects;
  x.body_only_for_status = request.body_only_for_status;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A transfer stopped while its host name is being resolved leaves the resolver's thread to finish on its own
  // instead of waiting for it: a resolver that never answers would hold the stop for its whole time-out.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, s.follow_redirects ? 1L : 0L);
  if (s.follow_redirects) curl_easy_setopt(c, CURLOPT_MAXREDIRS, s.max_redirects);
  if (s.https_only) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (s.connect_timeout) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout->count()));
  if (s.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout->count()));
  if (s.extra_ca_file) {
    // The system's roots stay trusted through the CA folder; the file adds the test service's certificate.
    curl_easy_setopt(c, CURLOPT_CAINFO, s.extra_ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") curl_easy_setopt(c, CURLOPT_POST, 1L);
    else curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  // Only the caller's headers go out: libcurl's own Accept and Expect are removed.
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  // Settings without a token of their own follow the sending thread's stop.
  auto outcome = perform(impl_->multi, c, s.stop.stop_possible() ? s.stop : current_stop());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (!outcome) return Error(ErrorKind::Interrupted, "HTTPS request to " + request.url + " was stopped");
  const CURLcode rc = *outcome;
  if (x.failure) return *x.failure;
  if (rc != CURLE_OK && !(x.head_only && rc == CURLE_WRITE_ERROR)) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error(kind_of(rc), "HTTPS request to " + request.url + " failed: " + text);
  }
  HttpsResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  curl_off_t declared = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared >= 0) response.declared_length = static_cast<std::uint64_t>(declared);
  response.body = std::move(x.body);
  return response;
}

}  // namespace platform
