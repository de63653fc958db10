#include "core/update_network.h"

#include <chrono>
#include <utility>

#include "core/service_settings.h"
#include "platform/https_client.h"
#include "platform/open_url.h"

namespace update_network {

using platform::Error;
using update_release::CheckResult;

namespace {

// The window shows a failure as one text, so a client error keeps its kind but carries its full text.
Error as_text(const Error& e) { return Error(e.kind(), e.text()); }

}  // namespace

CheckResult check(std::stop_token stop) {
  platform::HttpsSettings settings;
  settings.stop = std::move(stop);
  settings.https_only = true;
  settings.follow_redirects = false;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.total_timeout = std::chrono::seconds(15);
  auto client = platform::HttpsClient::create(service_settings::with_trust(settings));
  if (!client) return as_text(client.error());

  // One reading of the host for both the feed address and the expected installer address.
  const std::string host = service_settings::release_host();
  platform::HttpsRequest request;
  request.method = "GET";
  request.url = "https://" + host + std::string(update_release::kFeedPath);
  request.headers = {{"Cache-Control", "no-cache"}};
  // The status decides before the size: any reply but 200 ends at its head.
  request.body_only_for_status = 200;

  const Error too_large = Error::other(std::string(update_release::kTooLarge));
  platform::BodyLimit limit{update_release::kMaxFeedBytes, too_large, too_large};
  auto response = client->send(request, limit);
  if (!response) return as_text(response.error());
  if (response->status != 200) return Error::other(std::string(kServiceUnavailable));
  return update_release::parse(response->body, update_release::kRunningVersion, host);
}

Started start() {
  auto [sender, receiver] = platform::channel<CheckResult>();
  // The thread holds its own sender; this one stays only to report a thread that could not start.
  auto thread = platform::OwnedThread::start([tx = sender](std::stop_token stop) mutable {
    // The client is gone once check() returns: after the send nothing of the check remains.
    // Closed means the window has stopped waiting; the result is dropped.
    (void)tx.try_send(check(std::move(stop)));
  });
  if (!thread) {
    (void)sender.try_send(Error::other("Update check could not start: " + thread.error().text()));
    return Started{std::move(receiver), {}};
  }
  return Started{std::move(receiver), std::move(*thread)};
}

bool open(const update_release::Release& release) { return platform::open_url(release.url).ok(); }

}  // namespace update_network
