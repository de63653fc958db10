/*
 * Compares the waiting call's id with the one last started to decide when ringing changes.
 */
#include "audio/ring_state.h"

namespace ring_state {

Change RingGate::update(const std::optional<std::string>& key) {
  std::optional<std::string> k = key;
  // A silenced call never rings again.
  if (k && k == silenced) k.reset();
  if (!current) {
    if (!k) return Change::Keep;
    current = std::move(k);
    return Change::Start;
  }
  if (k == current) return Change::Keep;
  // Another call took over: Start alone, without a Stop before it.
  if (k) {
    current = std::move(k);
    return Change::Start;
  }
  current.reset();
  return Change::Stop;
}

void RingGate::silence(const std::optional<std::string>& id) {
  if (id) silenced = *id;
}

}  // namespace ring_state
