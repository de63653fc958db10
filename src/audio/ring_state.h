#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Whether to start or stop ringing for the incoming call the ring thread sees.
namespace ring_state {

enum class Change : std::uint8_t { Keep = 0, Start = 1, Stop = 2 };

struct RingGate {
  std::optional<std::string> current;   // the incoming call id now ringing
  std::optional<std::string> silenced;  // the last call id the user silenced

  // `key`: the id of the incoming call waiting now, if any.
  Change update(const std::optional<std::string>& key);
  void silence(const std::optional<std::string>& id);
};

}  // namespace ring_state
