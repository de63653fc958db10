#include "support/private_display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_support {

PrivateDisplay::PrivateDisplay() {
  // Xvfb writes the number on this pipe once it accepts connections; only the writing end reaches it.
  int number_pipe[2];
  if (::pipe2(number_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(number_pipe[1], F_SETFD, 0);
  // -noreset: the server would reset whenever its last client leaves and refuse a client meanwhile.
  server_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd",
                                                               std::to_string(number_pipe[1]), "-nolisten", "tcp",
                                                               "-noreset", "-screen", "0", "1280x1024x24"});
  ::close(number_pipe[1]);
  std::string number;
  pollfd p{number_pipe[0], POLLIN, 0};
  char c = 0;
  while (server_->started() && ::poll(&p, 1, 30000) == 1 && ::read(number_pipe[0], &c, 1) == 1 && c != '\n')
    number.push_back(c);
  ::close(number_pipe[0]);
  if (!number.empty()) guard_ = std::make_unique<EnvGuard>("DISPLAY", ":" + number);
}

PrivateDisplay::~PrivateDisplay() { guard_.reset(); }

void PrivateDisplayEnvironment::SetUp() {
  display_ = std::make_unique<PrivateDisplay>();
  ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
}

void PrivateDisplayEnvironment::TearDown() { display_.reset(); }

}  // namespace test_support
