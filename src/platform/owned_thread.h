#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/result.h"

// A thread that belongs to whoever started it. Dropping or replacing it asks the thread to stop and waits until
// it has ended, so no thread outlives its owner and none is still running when the process exits. The body gets
// the stop token and must end soon once a stop is asked (an HTTPS client built with the token aborts its
// transfer at once).
namespace platform {

class OwnedThread {
 public:
  OwnedThread() = default;

  // Runs `body(std::stop_token)` on a new thread; a failure when the system refuses one.
  template <class Body>
  static Result<OwnedThread> start(Body body) {
    OwnedThread t;
    t.finished_ = std::make_shared<std::atomic<bool>>(false);
    try {
      t.thread_ = std::jthread([done = t.finished_, body = std::move(body)](std::stop_token stop) mutable {
        body(std::move(stop));
        done->store(true, std::memory_order_release);
      });
    } catch (const std::system_error& e) {
      return Error::other(e.what());
    }
    return t;
  }

  OwnedThread(OwnedThread&&) noexcept = default;
  // Stops and joins the thread held so far first.
  OwnedThread& operator=(OwnedThread&&) noexcept = default;
  ~OwnedThread() = default;

  // True once the body has returned, and when nothing was started: dropping it then waits for nothing but the
  // thread's last instructions. An owner that must not wait drops it only then.
  bool finished() const { return !finished_ || finished_->load(std::memory_order_acquire); }

  // Asks without waiting; for owners that stop several threads before joining them.
  void request_stop() { thread_.request_stop(); }

  // Asks the thread to stop and waits until it has ended.
  void join() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
  std::jthread thread_;  // after finished_: destroyed (joined) first
};

}  // namespace platform
