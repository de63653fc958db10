#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace voice_call {

// Shared between a task's thread and its handle: the stop request and the end of the task.
class TaskControl {
 public:
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }
  void request_stop() { stop_.store(true, std::memory_order_relaxed); }
  void mark_finished();
  // Tests and benchmarks only: the call itself never waits for its tasks.
  bool wait_finished(std::chrono::milliseconds limit);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
};

// A task runs on its own detached thread; its body owns everything it uses, so it may outlive its handle.
class TaskHandle {
 public:
  // `body(control)` runs on the new thread; it may be move-only.
  template <class Body>
  static platform::Result<TaskHandle> spawn(Body body) {
    auto control = std::make_shared<TaskControl>();
    try {
      std::thread([control, body = std::move(body)]() mutable {
        body(static_cast<const TaskControl&>(*control));
        control->mark_finished();
      }).detach();
    } catch (const std::system_error& e) {
      return platform::Error::other(e.what());
    }
    return TaskHandle(control);
  }
  void cancel() const { control_->request_stop(); }
  const std::shared_ptr<TaskControl>& control() const { return control_; }

 private:
  explicit TaskHandle(std::shared_ptr<TaskControl> control) : control_(std::move(control)) {}
  std::shared_ptr<TaskControl> control_;
};

// The tasks of one call. Dropping the list requests cancellation of each, in list order, without waiting.
class Tasks {
 public:
  Tasks() = default;
  Tasks(Tasks&&) = default;
  Tasks& operator=(Tasks&&) = delete;
  Tasks(const Tasks&) = delete;
  ~Tasks() {
    for (const TaskHandle& t : handles_) t.cancel();
  }
  void push(TaskHandle handle) { handles_.push_back(std::move(handle)); }
  std::size_t size() const { return handles_.size(); }

 private:
  std::vector<TaskHandle> handles_;
};

}  // namespace voice_call
