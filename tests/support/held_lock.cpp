#include "support/held_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace test_support {

HeldLock::HeldLock(const Take& take, std::optional<std::chrono::milliseconds> hold) : hold_(hold) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    const std::shared_ptr<void> held = take();
    if (held == nullptr || ::write(ready[1], "L", 1) != 1) ::_exit(1);
    if (hold) std::this_thread::sleep_for(*hold);
    else ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
}

HeldLock::~HeldLock() { wait(); }

void HeldLock::wait() {
  if (pid_ <= 0) return;
  if (!hold_) ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace test_support
