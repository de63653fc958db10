#include "platform/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting lookup looks at its stop.
constexpr auto kSlice = std::chrono::milliseconds(20);

// One asynchronous lookup: glibc's resolver thread writes into `cb` until the lookup has ended.
struct Request {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
};

// Lookups whose caller gave up while glibc still worked on them: they must stay alive until it is done with
// them. Kept where they stay reachable, and freed by a later lookup once ended; never destroyed at exit, when
// a resolver thread may still be writing into one.
struct Abandoned {
  std::mutex mutex;
  std::vector<std::unique_ptr<Request>> requests;

  static void free_result(Request& r) {
    if (gai_error(&r.cb) == 0 && r.cb.ar_result != nullptr) {
      freeaddrinfo(r.cb.ar_result);
      r.cb.ar_result = nullptr;
    }
  }
  void reap() {
    std::lock_guard lock(mutex);
    std::erase_if(requests, [](const std::unique_ptr<Request>& r) {
      if (gai_error(&r->cb) == EAI_INPROGRESS) return false;
      free_result(*r);
      return true;
    });
  }
  void keep(std::unique_ptr<Request> r) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
  }
};

Abandoned& abandoned() {
  static auto* list = new Abandoned();
  return *list;
}

// Gives up on a lookup under way: cancelled when glibc has not started it, else left to finish on its own.
void give_up(std::unique_ptr<Request> r) {
  const int cancelled = gai_cancel(&r->cb);
  if (cancelled == EAI_CANCELED) return;
  if (cancelled == EAI_ALLDONE) {
    Abandoned::free_result(*r);
    return;
  }
  abandoned().keep(std::move(r));
}

}  // namespace

Result<std::vector<std::string>> lookup_ipv4(const std::string& host, std::chrono::milliseconds limit,
                                             std::stop_token stop) {
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return std::vector<std::string>{host};
  if (stop.stop_requested()) return stopped("The lookup of " + host);
  abandoned().reap();

  auto r = std::make_unique<Request>();
  r->host = host;
  r->hints.ai_family = AF_UNSPEC;  // AF_INET with AI_ADDRCONFIG fails where only loopback exists
  r->hints.ai_socktype = SOCK_DGRAM;
  r->cb.ar_name = r->host.c_str();
  r->cb.ar_request = &r->hints;
  gaicb* list[] = {&r->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    return Error::other("The lookup of " + host + " could not start: " + gai_strerror(rc));

  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (gai_error(&r->cb) != EAI_INPROGRESS) break;
    const auto now = Clock::now();
    if (stop.stop_requested()) {
      give_up(std::move(r));
      return stopped("The lookup of " + host);
    }
    if (now >= deadline) {
      give_up(std::move(r));
      return Error(ErrorKind::TimedOut, "The lookup of " + host + " timed out");
    }
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<Clock::duration>(kSlice, deadline - now));
    timespec slice{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    (void)gai_suspend(list, 1, &slice);  // ends early when the lookup has
  }

  const int rc = gai_error(&r->cb);
  if (rc != 0) return Error(ErrorKind::NotFound, "The lookup of " + host + " failed: " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = r->cb.ar_result; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    in_addr v4{};
    std::memcpy(&v4, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, sizeof v4);
    if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr &&
        std::find(out.begin(), out.end(), text) == out.end())
      out.emplace_back(text);
  }
  freeaddrinfo(r->cb.ar_result);
  if (out.empty()) return Error(ErrorKind::NotFound, "The lookup of " + host + " found no IPv4 address");
  return out;
}

}  // namespace platform
