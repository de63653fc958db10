/*
 * Keeps the level in two places, a small JSON file beside the selection file and the SIDETONE
 * atomic, and carries it between them. Both directions cap it at kMaxSidetone. SIDETONE changes
 * only after the file step has succeeded, so a failed read, parse or write leaves the level in
 * force as it was.
 */
#include "audio/sidetone_level.h"

#include <algorithm>
#include <string>

#include "audio/endpoints.h"
#include "core/json.h"
#include "core/local_settings.h"
#include "platform/fs.h"

namespace voice_audio {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

Result<std::filesystem::path> sidetone_path() {
  auto path = selection_path();
  if (!path) return path.error();
  return path->parent_path() / "sidetone.json";
}

}  // namespace

Result<std::uint8_t> load_sidetone() {
  auto path = sidetone_path();
  if (!path) return path.error();
  auto text = platform::fs::read_file_if_exists(*path);
  if (!text) return text.error();
  if (!*text) {
    SIDETONE.store(0, std::memory_order_relaxed);
    return std::uint8_t{0};
  }
  auto value = json::read<std::uint8_t>(**text);
  if (!value) return value.error();
  std::uint8_t level = std::min(*value, kMaxSidetone);
  SIDETONE.store(level, std::memory_order_relaxed);
  return level;
}

Status save_sidetone(std::uint8_t level) {
  auto path = sidetone_path();
  if (!path) return path.error();
  // Capped before both uses, so file and atomic agree: 45 is written as the JSON number 30 and
  // stored as 30.
  level = std::min(level, kMaxSidetone);
  if (auto s = local_settings::write(*path, std::to_string(level)); !s) return s;
  SIDETONE.store(level, std::memory_order_relaxed);
  return {};
}

}  // namespace voice_audio
