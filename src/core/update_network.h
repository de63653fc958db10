#pragma once

#include <stop_token>

#include "core/update_release.h"
#include "platform/channel.h"
#include "platform/owned_thread.h"

// The update check on a short-lived thread of its own, and the hand-over of a release's installer address
// to the browser.
namespace update_network {

inline constexpr std::string_view kServiceUnavailable = "Update service unavailable";

// One check under way: its result queue and the thread that runs it.
struct Started {
  // Carries exactly one result; a failure's message is its text (the HTTPS client's own error text for
  // transport failures). A result nobody receives is dropped.
  platform::Receiver<update_release::CheckResult> results;
  // Dropping it aborts the check's transfer and waits for the thread, which then ends at once. Once the result
  // has arrived the thread has nothing left to do, so dropping it costs the owner no wait.
  platform::OwnedThread thread;
};

// Starts one check and returns at once.
Started start();

// The check itself, on the calling thread: fetch the feed from the configured release host and judge it. A
// stop ends the transfer at once; the check then fails.
update_release::CheckResult check(std::stop_token stop = {});

// Opens the release's installer address in the default browser; true when the browser launcher started.
bool open(const update_release::Release& release);

}  // namespace update_network
