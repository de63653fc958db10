// One window whose process goes on after its loop has ended, as a window's process does while its threads end:
// prints "looping" once the loop runs and "ended" once it has returned, then waits 30 s before it exits with 0.
#include <chrono>
#include <cstdio>
#include <thread>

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
  // Goes on through a signal: sleep_for sleeps again for what is left when one interrupts it.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
