#pragma once

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "calling/call_audio.h"
#include "platform/owned_thread.h"

namespace calls_test {

// What the fake engine heard and whether it ran; shared with the test, outlives the engine.
struct AudioLog {
  // Guards the fields below. Hold it when reading them directly, but not when calling copy(),
  // which locks it itself.
  std::mutex mutex;
  std::vector<float> played;
  int starts = 0;
  int stops = 0;
  std::optional<std::string> error;  // set by the test: the audio thread's terminal error
  std::vector<float> copy() {
    std::lock_guard lock(mutex);
    return played;
  }
};

// An audio engine without devices: a paced tone as microphone, a collector as speaker.
class ToneAudio : public voice_call::CallAudio {
 public:
  ToneAudio(double hz, std::shared_ptr<AudioLog> log) : log_(std::move(log)) {
    auto [cs, cr] = platform::channel<std::vector<float>>(8);
    auto [ps, pr] = platform::channel<std::vector<float>>(12);
    capture_ = std::move(cr);
    playback_ = std::move(ps);
    microphone_ = started(platform::OwnedThread::start([hz, cs = std::move(cs)](std::stop_token stop) mutable {
      auto next = std::chrono::steady_clock::now();
      for (long f = 0; !stop.stop_requested(); ++f) {
        std::vector<float> frame(960);
        for (int i = 0; i < 960; ++i)
          frame[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(f * 960 + i) / 48000.0));
        cs.try_send(std::move(frame));
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    }));
    speaker_ = started(platform::OwnedThread::start([this, pr = std::move(pr)](std::stop_token stop) mutable {
      std::vector<float> frame;
      while (!stop.stop_requested()) {
        if (pr.recv_for(frame, std::chrono::milliseconds(20)) == platform::RecvResult::Received) {
          std::lock_guard lock(log_->mutex);
          log_->played.insert(log_->played.end(), frame.begin(), frame.end());
        }
      }
    }));
    std::lock_guard lock(log_->mutex);
    ++log_->starts;
  }
  ~ToneAudio() override {
    microphone_.join();
    speaker_.join();
    std::lock_guard lock(log_->mutex);
    ++log_->stops;
  }

  std::optional<platform::Receiver<std::vector<float>>> take_capture() override {
    if (!capture_) return std::nullopt;
    auto out = std::move(capture_);
    // A moved-from optional still holds a value, so without the reset a second call would hand out
    // an empty receiver instead of nullopt.
    capture_.reset();
    return out;
  }
  platform::Sender<std::vector<float>> playback() override { return playback_; }
  std::shared_ptr<std::atomic<bool>> mute() override { return mute_; }
  platform::Status status() override {
    std::lock_guard lock(log_->mutex);
    if (log_->error) return platform::Error::other(*log_->error);
    return {};
  }

 private:
  // A thread the system refused is the engine's failure.
  platform::OwnedThread started(platform::Result<platform::OwnedThread> thread) {
    if (thread) return std::move(*thread);
    std::lock_guard lock(log_->mutex);
    log_->error = thread.error().text();
    return {};
  }

  std::shared_ptr<AudioLog> log_;
  std::optional<platform::Receiver<std::vector<float>>> capture_;
  platform::Sender<std::vector<float>> playback_;
  std::shared_ptr<std::atomic<bool>> mute_ = std::make_shared<std::atomic<bool>>(false);
  platform::OwnedThread microphone_, speaker_;
};

}  // namespace calls_test
