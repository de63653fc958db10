#pragma once

// The user's choice of speech devices, as the audio library defines it. This stand-in lets the calling
// library build on its own; it gives way to the audio library's header once that is part of the build.
#if __has_include("audio/selection.h")
#include "audio/selection.h"
#else
#include <string>

namespace voice_audio {

struct Endpoint {
  std::string id;
  std::string name;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Selection {
  Endpoint input;
  Endpoint output;
  friend bool operator==(const Selection&, const Selection&) = default;
};

}  // namespace voice_audio
#endif
