#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_device.h"
#include "platform/result.h"

// Pieces shared by the long-lived audio threads.
namespace voice_audio {

// The terminal error of an audio thread, under its own lock.
class ErrorSlot {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Success while the thread runs; its error once it has reported one.
  platform::Status status() const {
    std::lock_guard lock(mutex_);
    if (text_) return platform::Error::other(*text_);
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// Stops a started client when the thread ends, whatever the result.
class Started {
 public:
  explicit Started(platform::audio_device::Client* client) : client_(client) {}
  ~Started() {
    if (client_ != nullptr) (void)client_->stop();
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

 private:
  platform::audio_device::Client* client_;
};

}  // namespace voice_audio
