/*
 * Gives window tests a common base. RecordingOwner turns the callbacks it overrides into lines of
 * text, so comparing one vector checks which messages came and in what order. Settings that tests
 * change through ws::testing are put back in TearDown, and fresh_class keeps class names from
 * colliding.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/winsys.h"
#include "platform/winsys_testing.h"

namespace ui_test {

namespace ws = platform::winsys;

// Records what a window's owner is told, one line per message.
class RecordingOwner : public ws::Owner {
 public:
  std::vector<std::string> log;
  bool quit_on_timer = false;

  void command(ws::Handle, int id, int notification) override {
    log.push_back("command " + std::to_string(id) + " " + std::to_string(notification));
  }
  void timer(ws::Handle, int id) override {
    log.push_back("timer " + std::to_string(id));
    // The timer id becomes the loop's return value, so a test can tell which timer ended it.
    if (quit_on_timer) ws::post_quit(id);
  }
  void scroll(ws::Handle, ws::ScrollRequest r, int) override {
    log.push_back("scroll " + std::to_string(static_cast<int>(r)));
  }
  void wheel(ws::Handle, int delta) override { log.push_back("wheel " + std::to_string(delta)); }
  void close(ws::Handle w) override {
    // Logged before the base call, which can destroy the window, so "close" comes before
    // "destroy".
    log.push_back("close");
    ws::Owner::close(w);
  }
  void destroy(ws::Handle) override { log.push_back("destroy"); }
  void dpi_changed(ws::Handle, int dpi, ws::Rect suggested) override {
    log.push_back("dpi " + std::to_string(dpi) + " " + std::to_string(suggested.width()));
  }
};

// Each test registers its own class: a class name may be registered once per process.
inline std::string fresh_class() {
  static int n = 0;
  return "TollvaneTest" + std::to_string(++n);
}

class WindowTest : public ::testing::Test {
 protected:
  // The last argument 0 keeps a platform already set in the environment.
  void SetUp() override { setenv("QT_QPA_PLATFORM", "offscreen", 0); }
  void TearDown() override {
    ws::testing::set_dpi(std::nullopt);
    ws::testing::set_box_handler({});
    ws::testing::set_file_dialog_handler({});
    ws::testing::destroy_all();
  }
};

}  // namespace ui_test
