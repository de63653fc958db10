#pragma once

// The application's executable (SECURE_TOLLVANE_EXE) running a window as a child process on the test's own display,
// with its own data and session folders, pointed at no service unless the test gives it one. Development builds
// describe their windows in the window report (SECURE_TOLLVANE_WINDOW_REPORT_DIR, one <pid>.json per process): per
// window its title, places, dpi, scroll position and paints, per control its id, class, text, every text it was
// given ("shown"), rectangle, visibility, enabling, focus and list rows with their places and selection. Tests read
// it to know where to click and what the window says, and drive the window with real X input.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/closed_port.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
// Xlib's macros come after every header that uses their words.
#include "support/x_display.h"

namespace test_support {

class AppWindow {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  AppWindow(XDisplay& x, const std::vector<std::string>& args, Env env, const std::filesystem::path& data,
            const std::filesystem::path& runtime);
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  pid_t pid() const { return process_->pid(); }
  bool started() const { return process_->started(); }
  bool running() { return process_->running(); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return process_->wait_exit(limit);
  }
  void stop() { process_->stop(); }
  std::string log() const { return process_->output(); }

  // The process's first window as the report last described it (null before the first report).
  json::Value report() const { return report_of(pid()); }
  json::Value report_of(pid_t process) const;
  // Waits until the report satisfies the condition; returns it (null when the time ran out or the process ended).
  json::Value wait_report(const std::function<bool(const json::Value&)>& ok,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));
  json::Value wait_painted(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_report(painted, limit);
  }
  static bool painted(const json::Value& r) { return r["paints"].get<int>() > 0; }
  static json::Value control(const json::Value& report, int id);
  static std::string text_of(const json::Value& report, int id);
  // Every text the program gave the control, oldest first.
  std::vector<std::string> shown(int id) const;
  // Whether the control was ever given a text that starts so.
  bool said(int id, const std::string& start) const;
  // Waits until the control was given such a text.
  bool wait_said(int id, const std::string& start, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // The window on the screen: the process's top-level window that the report describes.
  std::optional<XDisplay::Found> window(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Clicks the middle of a control where the window shows it, as a person does with the mouse, once the report
  // shows it; false when the window or a shown control is missing.
  bool click(int id, std::chrono::milliseconds limit = std::chrono::seconds(10)) { return press(id, 1, limit); }
  // The same with another button (2: the middle one, which pastes the selection; 4 and 5: the wheel).
  bool press(int id, unsigned button, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // One notch of the wheel with the pointer over the middle of a control: positive away from the user (up).
  bool wheel(int id, int notch) { return press(id, notch > 0 ? 4 : 5); }
  // Clicks the middle of a row of a list where the list shows it, once the report shows it there.
  bool click_row(int id, int row, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // A click at a point of the client area.
  bool click_at(int x, int y, unsigned button = 1);
  // Clicks into a field, selects what it holds and types the text over it (an empty text clears the field).
  bool type_into(int id, const std::string& text);
  // Keys by their xdotool names, to the window.
  void keys(const std::string& names);
  // The colour of a pixel of the window (client coordinates) as the screen shows it, 0xRRGGBB.
  std::uint32_t pixel(int x, int y);
  // What a window manager sends when the user clicks the window's close button.
  bool request_close();

 private:
  XDisplay& x_;
  ClosedPort no_service_;
  std::filesystem::path reports_;
  std::unique_ptr<Process> process_;
};

// A test of the windows on a display of its own, speaking to services of the test's own through the service
// overrides: skipped in a build without them. A fixture's SetUp calls this one first and returns when it
// skipped or failed.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;

  XDisplay x_;  // first: everything the fixture holds meets this display
};

}  // namespace test_support
