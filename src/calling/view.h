#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
#include "platform/error.h"

namespace voice_call {

// What the calling window shows of calling; copied whole under the lock by readers that need several fields.
struct ViewFields {
  std::string status;
  std::string peer;          // seat id of the other party, empty when none
  std::string call_id;       // id of the pending incoming call, empty otherwise
  std::string ring_problem;  // last error of the ring output
  bool incoming = false;
  bool busy = false;
  bool online = false;
  bool muted = false;
  bool ready = false;
};

// Shared by the calling window, the ring thread and the call worker; every access takes `mutex`,
// never across a wait and never together with another lock.
struct View : ViewFields {
  mutable std::mutex mutex;

  ViewFields copy() const {
    std::lock_guard lock(mutex);
    return static_cast<const ViewFields&>(*this);
  }
};

using SharedView = std::shared_ptr<View>;

// Publishes the worker's or the session's state. Clearing `incoming` also forgets the incoming call's id.
void show(View& view, std::string status, bool busy, bool incoming, std::string peer);

// True for a call entry whose "state" is exactly "ringing", "connected" or "connecting".
bool active(const json::Value& entry);

// The error form of the worker's and the session's own messages.
platform::Error fail(std::string message);

}  // namespace voice_call
