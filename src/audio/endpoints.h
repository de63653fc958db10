#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/audio_device.h"
#include "platform/result.h"

// The audio endpoints the user chooses from, and the saved choice of microphone and speech output.
namespace voice_audio {

using platform::Result;
using platform::Status;

struct Endpoint {
  std::string id;    // the key by which the endpoint is opened again
  std::string name;  // the friendly name shown to the user

  static constexpr std::string_view json_name = "Endpoint";
  static auto json_fields() {
    return std::tuple{json::field("id", &Endpoint::id), json::field("name", &Endpoint::name)};
  }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Selection {
  Endpoint input;   // the microphone
  Endpoint output;  // the speech output

  static constexpr std::string_view json_name = "Selection";
  static auto json_fields() {
    return std::tuple{json::field("input", &Selection::input), json::field("output", &Selection::output)};
  }
  friend bool operator==(const Selection&, const Selection&) = default;
};

// Prepares the calling thread for audio; a thread that succeeded calls `uninitialize` when done.
Status initialize();
void uninitialize();

Result<std::unique_ptr<platform::audio_device::Enumerator>> enumerator();

// The device's id: "GET_ENDPOINT_ID_ERROR=" or "ENDPOINT_ID_UTF16_ERROR=" and the cause on failure.
Result<std::string> endpoint_id(platform::audio_device::Device& device);

// The active microphones and outputs, in the order the system lists them.
Result<std::pair<std::vector<Endpoint>, std::vector<Endpoint>>> devices();

// "Voice/audio.json" in the application-data folder; "LOCALAPPDATA missing" when there is none.
Result<std::filesystem::path> selection_path();

Status save(const Selection& selection);
// The saved selection; none for every problem.
std::optional<Selection> saved();

}  // namespace voice_audio
