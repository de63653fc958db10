/*
 * Publishes call state to the shared view, tells live call entries from others and builds errors;
 * show() takes the view's lock itself, so a caller must not hold it.
 */
#include "calling/view.h"

namespace voice_call {

// Leaves online, muted, ready and ring_problem as they are.
void show(View& view, std::string status, bool busy, bool incoming, std::string peer) {
  std::lock_guard lock(view.mutex);
  view.status = std::move(status);
  view.busy = busy;
  view.incoming = incoming;
  if (!incoming) view.call_id.clear();
  view.peer = std::move(peer);
}

bool active(const json::Value& entry) {
  if (!entry.is_object()) return false;
  auto state = entry.find("state");
  if (state == entry.end() || !state->is_string()) return false;
  const auto& s = state->get_ref<const std::string&>();
  return s == "ringing" || s == "connected" || s == "connecting";
}

platform::Error fail(std::string message) { return platform::Error::other(std::move(message)); }

}  // namespace voice_call
