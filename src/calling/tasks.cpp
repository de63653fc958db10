#include "calling/tasks.h"

#include <algorithm>

namespace voice_call {

void TaskControl::mark_finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  finished_cv_.notify_all();
}

bool TaskControl::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool TaskControl::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return finished_cv_.wait_for(lock, limit, [&] { return finished_; });
}

Runtime::~Runtime() {
  std::vector<Running> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(threads_);
  }
  for (auto& r : running) r.thread.request_stop();
  for (auto& r : running) r.thread.join();
}

std::size_t Runtime::size() {
  std::lock_guard lock(mutex_);
  reap_finished();
  return threads_.size();
}

void Runtime::reap_finished() {
  auto done = std::stable_partition(threads_.begin(), threads_.end(),
                                    [](Running& r) { return !r.control->finished(); });
  for (auto it = done; it != threads_.end(); ++it) it->thread.join();
  threads_.erase(done, threads_.end());
}

}  // namespace voice_call
