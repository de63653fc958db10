#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/camera.h"

// A camera that plays back recorded frames: these machines have no camera, and tests need frames in every
// pixel format.
namespace platform::camera {

// What happened to a recorded camera, kept after the camera itself is gone.
struct RecordedLog {
  int opened = 0;
  int streams_started = 0;
  int frames_taken = 0;
  bool closed = false;
};

struct Recording {
  Format format;
  // Played in order; after the last one the recording starts again, unless it is empty.
  std::vector<Frame> frames;
  std::optional<Error> open_error;
  std::optional<Error> stream_error;
  // Returned instead of a frame once every frame has been played once.
  std::optional<Error> end_error;
};

// An opener for one recorded camera at index 0; any other index fails like a missing device.
Opener recorded_opener(Recording recording, std::shared_ptr<RecordedLog> log);

}  // namespace platform::camera
