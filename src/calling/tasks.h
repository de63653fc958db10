#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/owned_thread.h"
#include "platform/result.h"

namespace voice_call {

// Shared between a task's thread and its handle: the stop request and the end of the task. The stop is the task
// thread's current stop, so every platform wait inside the task ends with a cancel.
class TaskControl {
 public:
  bool stop_requested() const { return stop_.stop_requested(); }
  void request_stop() { stop_.request_stop(); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  void mark_finished();
  bool finished();
  // Tests and benchmarks only: the call itself never waits for its tasks.
  bool wait_finished(std::chrono::milliseconds limit);

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
};

class TaskHandle {
 public:
  void cancel() const { control_->request_stop(); }
  const std::shared_ptr<TaskControl>& control() const { return control_; }

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<TaskControl> control) : control_(std::move(control)) {}
  std::shared_ptr<TaskControl> control_;
};

// Where the tasks of one owner (the call worker) run: each on a thread of its own whose body owns everything it
// uses. Cancelling a task never waits for it, but dropping the runtime cancels every task still running and
// waits for each to end, so no task outlives its owner.
class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // `body(control)` runs on the new thread; it may be move-only.
  template <class Body>
  platform::Result<TaskHandle> spawn(Body body) {
    auto control = std::make_shared<TaskControl>();
    std::lock_guard lock(mutex_);
    reap_finished();
    auto thread = platform::OwnedThread::start([control, body = std::move(body)](std::stop_token stop) mutable {
      // A stop of the thread (the runtime dropped) is a cancel of the task.
      std::stop_callback cancel(stop, [&control] { control->request_stop(); });
      {
        platform::StopScope scope(control->stop_token());
        body(static_cast<const TaskControl&>(*control));
      }
      control->mark_finished();
    });
    if (!thread) return thread.error();
    threads_.push_back({std::move(*thread), control});
    return TaskHandle(control);
  }

  // Tasks whose thread has not been joined yet.
  std::size_t size();

 private:
  struct Running {
    platform::OwnedThread thread;
    std::shared_ptr<TaskControl> control;
  };
  // Lock held. Joins the threads whose body has returned; they are at their very end.
  void reap_finished();

  std::mutex mutex_;
  std::vector<Running> threads_;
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
