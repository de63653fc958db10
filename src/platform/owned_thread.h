#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/result.h"

// A thread that belongs to whoever started it. Dropping or replacing it asks the thread to stop and waits until
// it has ended, so no thread outlives its owner and none is still running when the process exits. The body gets
// the stop token and must end soon once a stop is asked. The token is also the thread's current stop
// (`current_stop`) while the body runs: every wait of the platform layer that takes no token of its own (a named
// lock, the keyring, HTTPS, the sound server, a host lookup) ends with an Interrupted error once it is stopped, so
// no body has to hand the token down to each of them.
namespace platform {

// The stop of the calling thread: its OwnedThread's token, the one a StopScope set, else none (never stopped).
std::stop_token current_stop();

// Makes `stop` the calling thread's current stop until the scope ends (then the previous one is back). For
// threads that are not OwnedThreads, and for steps that must not be stopped (an empty token).
class StopScope {
 public:
  explicit StopScope(std::stop_token stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};

// The failure of a wait that a stop ended: `what` was stopped.
Error stopped(std::string_view what);

class OwnedThread {
 public:
  OwnedThread() = default;

  // Runs `body(std::stop_token)` on a new thread; a failure when the system refuses one.
  template <class Body>
  static Result<OwnedThread> start(Body body) {
    OwnedThread t;
    t.done_ = std::make_shared<Done>();
    try {
      t.thread_ = std::jthread([done = t.done_, body = std::move(body)](std::stop_token stop) mutable {
        {
          StopScope scope(stop);
          body(std::move(stop));
        }
        done->finish();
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
  bool finished() const { return !done_ || done_->finished(); }

  // Waits up to `limit` for the body to return by itself, without asking it to stop; whether it did.
  bool wait_for(std::chrono::milliseconds limit) const { return !done_ || done_->wait_for(limit); }

  // Waits for the body to return by itself, without asking it to stop: for a body that ends on its own signal
  // (a closed queue, the end of its input).
  void wait() const {
    if (done_) done_->wait();
  }

  // Asks without waiting; for owners that stop several threads before joining them.
  void request_stop() { thread_.request_stop(); }

  // Asks the thread to stop and waits until it has ended.
  void join() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished_ = false;
    void finish() {
      {
        std::lock_guard lock(mutex);
        finished_ = true;
      }
      cv.notify_all();
    }
    bool finished() {
      std::lock_guard lock(mutex);
      return finished_;
    }
    bool wait_for(std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, limit, [this] { return finished_; });
    }
    void wait() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [this] { return finished_; });
    }
  };
  std::shared_ptr<Done> done_;
  std::jthread thread_;  // after done_: destroyed (joined) first
};

}  // namespace platform
