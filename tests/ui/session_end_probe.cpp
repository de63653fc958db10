// One window whose process goes on after its loop has ended, as a window's process does while its threads end:
// prints "looping" once the loop runs and "ended" once it has returned, then waits 30 s before it exits with 0.
#include <time.h>

#include <chrono>
#include <cstdio>

#include "platform/winsys.h"

namespace ws = platform::winsys;

namespace {

class Owner final : public ws::Owner {
 public:
  void timer(ws::Handle window, int timer_id) override {
    (void)timer_id;
    ws::kill_timer(window, 1);
    std::printf("looping\n");
    std::fflush(stdout);
  }
  void destroy(ws::Handle window) override {
    (void)window;
    ws::post_quit(0);
  }
};

}  // namespace

int main() {
  if (!ws::register_class("SessionEndProbe")) return 2;
  Owner owner;
  ws::WindowSpec spec;
  spec.class_name = "SessionEndProbe";
  spec.title = u"Session end probe";
  spec.client = ws::Size{200, 100};
  auto window = ws::create_window(spec, &owner);
  if (!window || !ws::set_timer(*window, 1, 50)) return 2;
  (void)ws::run_loop();
  std::printf("ended\n");
  std::fflush(stdout);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    timespec slice{0, 10'000'000};
    ::nanosleep(&slice, nullptr);
  }
  return 0;
}
