#include "support/ready_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace test_support {

ReadyChild::ReadyChild(const Body& body, std::optional<std::chrono::milliseconds> limit) {
  int ready[2];
  // Close-on-exec: a program another thread starts meanwhile must not keep the write end, or the wait below
  // would outlive a child that has died.
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    body([fd = ready[1]] { return ::write(fd, "R", 1) == 1; });
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  ready_ = pid_ > 0 && ::poll(&p, 1, limit ? static_cast<int>(limit->count()) : -1) == 1 &&
           ::read(ready[0], &c, 1) == 1 && c == 'R';
  ::close(ready[0]);
}

void ReadyChild::wait() {
  if (pid_ <= 0) return;
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void ReadyChild::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  wait();
}

}  // namespace test_support
