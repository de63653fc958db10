#include "calling/tasks.h"

namespace voice_call {

void TaskControl::mark_finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  finished_cv_.notify_all();
}

bool TaskControl::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return finished_cv_.wait_for(lock, limit, [&] { return finished_; });
}

}  // namespace voice_call
