/*
 * The forked child signals readiness once it has the lock, then sleeps or pauses; hold_ decides
 * how wait() ends it.
 */
#include "support/held_lock.h"

#include <unistd.h>

#include <thread>

namespace test_support {

HeldLock::HeldLock(const Take& take, std::optional<std::chrono::milliseconds> hold)
    : hold_(hold), child_([&take, hold](const ReadyChild::Ready& ready) {
        // This local keeps the lock through the sleep or pause below.
        const std::shared_ptr<void> held = take();
        if (held == nullptr || !ready()) ::_exit(1);
        if (hold) std::this_thread::sleep_for(*hold);
        else ::pause();
      }) {}

HeldLock::~HeldLock() { wait(); }

void HeldLock::wait() {
  if (hold_) child_.wait();
  else child_.kill();
}

}  // namespace test_support
