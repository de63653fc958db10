/*
 * Plays a Recording back through the Camera interface. The opener moves the recording into shared
 * read-only storage; each camera it makes reads from there with a position of its own, while all
 * of them write to the one log. A camera gives frames only after its start_stream has succeeded.
 */
#include "platform/camera_recorded.h"

namespace platform::camera {

namespace {

class RecordedCamera final : public Camera {
 public:
  RecordedCamera(std::shared_ptr<const Recording> recording, std::shared_ptr<RecordedLog> log)
      : recording_(std::move(recording)), log_(std::move(log)) {}
  ~RecordedCamera() override { log_->closed = true; }

  const Format& format() const override { return recording_->format; }

  Status start_stream() override {
    if (recording_->stream_error) return *recording_->stream_error;
    ++log_->streams_started;
    streaming_ = true;
    return {};
  }

  Result<Frame> next_frame() override {
    if (!streaming_) return Error::other("CAMERA_STREAM_NOT_STARTED");
    const auto& frames = recording_->frames;
    // Tested before the empty check, so an empty recording with an end_error reports that error.
    if (next_ >= frames.size() && recording_->end_error) return *recording_->end_error;
    if (frames.empty()) return Error::other("CAMERA_RECORDING_EMPTY");
    ++log_->frames_taken;
    // The position only grows and the modulo wraps it: with 3 frames, the fourth call returns
    // frame 0.
    return frames[next_++ % frames.size()];
  }

 private:
  std::shared_ptr<const Recording> recording_;
  std::shared_ptr<RecordedLog> log_;
  std::size_t next_ = 0;
  bool streaming_ = false;
};

}  // namespace

Opener recorded_opener(Recording recording, std::shared_ptr<RecordedLog> log) {
  auto shared = std::make_shared<const Recording>(std::move(recording));
  return [shared, log](int index) -> Result<std::unique_ptr<Camera>> {
    if (index != 0) return Error(ErrorKind::NotFound, "CAMERA_NOT_FOUND");
    if (shared->open_error) return *shared->open_error;
    ++log->opened;
    log->closed = false;
    return std::unique_ptr<Camera>(std::make_unique<RecordedCamera>(shared, log));
  };
}

}  // namespace platform::camera
