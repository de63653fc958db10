/*
 * Lists the capture and render endpoints and keeps the user's choice of one of each in a JSON
 * file. A listing runs between initialize and uninitialize on the calling thread: one enumerator
 * is asked for both flows, and each device becomes an id and name pair. Saving and reading back
 * share one path helper, so they meet at the same file.
 */
#include "audio/endpoints.h"

#include "core/local_settings.h"
#include "core/unicode.h"
#include "platform/fs.h"

namespace voice_audio {

namespace ad = platform::audio_device;
using platform::Error;

Status initialize() { return ad::initialize_thread(); }
void uninitialize() { ad::uninitialize_thread(); }

Result<std::unique_ptr<ad::Enumerator>> enumerator() { return ad::create_enumerator(); }

Result<std::string> endpoint_id(ad::Device& device) {
  auto id = device.id();
  if (!id) return Error::other("GET_ENDPOINT_ID_ERROR=" + id.error().text());
  if (!unicode::is_valid_utf8(*id)) return Error::other("ENDPOINT_ID_UTF16_ERROR=invalid utf-16: lone surrogate found");
  return std::move(*id);
}

namespace {

// One device whose id or name cannot be read fails the whole list; no partial list is returned.
Result<std::vector<Endpoint>> list_flow(ad::Enumerator& e, ad::Flow flow) {
  auto found = e.endpoints(flow);
  if (!found) return found.error();
  std::vector<Endpoint> out;
  for (auto& device : *found) {
    auto id = endpoint_id(*device);
    if (!id) return id.error();
    auto name = device->friendly_name();
    if (!name) return name.error();
    if (!unicode::is_valid_utf8(*name)) return Error::other("invalid utf-16: lone surrogate found");
    out.push_back(Endpoint{std::move(*id), std::move(*name)});
  }
  return out;
}

Result<std::pair<std::vector<Endpoint>, std::vector<Endpoint>>> list_all() {
  auto e = enumerator();
  if (!e) return e.error();
  auto capture = list_flow(**e, ad::Flow::Capture);
  if (!capture) return capture.error();
  auto render = list_flow(**e, ad::Flow::Render);
  if (!render) return render.error();
  return std::pair{std::move(*capture), std::move(*render)};
}

}  // namespace

Result<std::pair<std::vector<Endpoint>, std::vector<Endpoint>>> devices() {
  // A failed initialize returns at once, without the matching uninitialize.
  if (auto s = initialize(); !s) return s.error();
  auto result = list_all();
  // The enumerator and its devices are locals of list_all, so they are already destroyed when the
  // thread's audio setup is undone here.
  uninitialize();
  return result;
}

Result<std::filesystem::path> selection_path() {
  auto dir = local_settings::data_directory();
  if (!dir) return Error::other("LOCALAPPDATA missing");
  return *dir / "Voice" / "audio.json";
}

Status save(const Selection& selection) {
  auto path = selection_path();
  if (!path) return path.error();
  return local_settings::write(*path, json::pretty(json::encode(selection)));
}

std::optional<Selection> saved() {
  auto path = selection_path();
  // Each failed step, from the folder to the JSON, becomes nullopt, so callers cannot tell a first
  // run from a damaged file.
  if (!path) return std::nullopt;
  auto text = platform::fs::read_file(*path);
  if (!text) return std::nullopt;
  auto selection = json::read<Selection>(*text);
  if (!selection) return std::nullopt;
  return std::move(*selection);
}

}  // namespace voice_audio
