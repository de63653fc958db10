#pragma once

#include "core/update_release.h"
#include "platform/channel.h"

// The update check on a short-lived thread of its own, and the hand-over of a release's installer address
// to the browser.
namespace update_network {

inline constexpr std::string_view kServiceUnavailable = "Update service unavailable";

// Starts one check and returns at once. The queue carries exactly one result; a failure's message is its
// text (the HTTPS client's own error text for transport failures). A result nobody receives is dropped.
platform::Receiver<update_release::CheckResult> start();

// The check itself, on the calling thread: fetch the feed from the configured release host and judge it.
update_release::CheckResult check();

// Opens the release's installer address in the default browser; true when the browser launcher started.
bool open(const update_release::Release& release);

}  // namespace update_network
