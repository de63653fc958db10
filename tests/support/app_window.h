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
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/fs.h"
#include "support/closed_port.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
// Xlib's macros come after every header that uses their words.
#include "support/x_display.h"

#ifndef SECURE_TOLLVANE_EXE
#error "a target that starts the application's windows defines SECURE_TOLLVANE_EXE"
#endif

namespace test_support {

class AppWindow {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  AppWindow(XDisplay& x, const std::vector<std::string>& args, Env env, const std::filesystem::path& data,
            const std::filesystem::path& runtime)
      : x_(x), reports_(data / "window-reports") {
    env["LOCALAPPDATA"] = data.string();
    // An empty runtime folder: a process outside a desktop session, without XDG_RUNTIME_DIR.
    env["XDG_RUNTIME_DIR"] = runtime.empty() ? std::nullopt : std::optional(runtime.string());
    // The file dialogs keep their visited folders under the configuration folder: the test's, not the user's.
    env.emplace("XDG_CONFIG_HOME", (data / "config").string());
    env["QT_QPA_PLATFORM"] = std::nullopt;
    // A window pointed at no service of the test's reaches nothing: its update check and its calls are refused.
    for (const auto& [name, value] : no_service_.environment()) env.emplace(name, value);
    env.emplace("SECURE_TOLLVANE_WINDOW_REPORT_DIR", reports_.string());  // an empty value given turns it off
    std::vector<std::string> argv{SECURE_TOLLVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::filesystem::create_directories(data);
    static int started = 0;
    process_ = std::make_unique<Process>(argv, env, data / ("window-" + std::to_string(++started) + ".log"));
  }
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
  json::Value report_of(pid_t process) const {
    auto text = platform::fs::read_file(reports_ / (std::to_string(process) + ".json"));
    if (!text) return json::Value();
    auto doc = json::parse(*text);
    if (!doc || !(*doc)["windows"].is_array() || (*doc)["windows"].empty()) return json::Value();
    return (*doc)["windows"][0];
  }
  // Waits until the report satisfies the condition; returns it (null when the time ran out or the process ended).
  json::Value wait_report(const std::function<bool(const json::Value&)>& ok,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    json::Value seen;
    wait_until([&] {
      json::Value r = report();
      if (r.is_object() && ok(r)) return seen = r, true;
      return !running();
    }, limit);
    return seen;
  }
  json::Value wait_painted(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_report(painted, limit);
  }
  static bool painted(const json::Value& r) { return r["paints"].get<int>() > 0; }
  static json::Value control(const json::Value& report, int id) {
    if (report.is_object())
      for (const auto& c : report["controls"])
        if (c["id"] == id) return c;
    return json::Value();
  }
  static std::string text_of(const json::Value& report, int id) {
    json::Value c = control(report, id);
    return c.is_object() ? c["text"].get<std::string>() : std::string();
  }
  // Every text the program gave the control, oldest first.
  std::vector<std::string> shown(int id) const {
    json::Value c = control(report(), id);
    if (!c.is_object() || !c.contains("shown")) return {};
    return c["shown"].get<std::vector<std::string>>();
  }
  // Whether the control was ever given a text that starts so.
  bool said(int id, const std::string& start) const {
    for (const auto& s : shown(id))
      if (s.starts_with(start)) return true;
    return false;
  }
  // Waits until the control was given such a text.
  bool wait_said(int id, const std::string& start, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_until([&] { return said(id, start); }, limit);
  }

  // The window on the screen: the process's top-level window that the report describes.
  std::optional<XDisplay::Found> window(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<XDisplay::Found> found;
    wait_until([&] {
      const json::Value r = report();
      if (!r.is_object()) return false;
      const std::string title = r["title"].get<std::string>();
      const json::Value outer = r["window"];
      for (const auto& f : x_.windows("", pid()))
        if (f.title == title && f.width == outer[2].get<int>() - outer[0].get<int>() &&
            f.height == outer[3].get<int>() - outer[1].get<int>())
          return found = f, true;
      return false;
    }, limit);
    return found;
  }

  // Clicks the middle of a control where the window shows it, as a person does with the mouse, once the report
  // shows it; false when the window or a shown control is missing.
  bool click(int id, std::chrono::milliseconds limit = std::chrono::seconds(10)) { return press(id, 1, limit); }
  // The same with another button (2: the middle one, which pastes the selection; 4 and 5: the wheel).
  bool press(int id, unsigned button, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    json::Value r;
    wait_until([&] {
      const json::Value c = control(report(), id);
      if (c.is_object() && c["visible"].get<bool>()) r = c["rect"];
      return r.is_array();
    }, limit);
    if (!r.is_array()) return false;
    return click_at((r[0].get<int>() + r[2].get<int>()) / 2, (r[1].get<int>() + r[3].get<int>()) / 2, button);
  }
  // One notch of the wheel with the pointer over the middle of a control: positive away from the user (up).
  bool wheel(int id, int notch) { return press(id, notch > 0 ? 4 : 5); }
  // Clicks the middle of a row of a list where the list shows it, once the report shows it there.
  bool click_row(int id, int row, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    json::Value r;
    wait_until([&] {
      const json::Value c = control(report(), id);
      if (!c.is_object() || !c.contains("row_rects") || row >= static_cast<int>(c["row_rects"].size())) return false;
      const json::Value place = c["row_rects"][row];
      if (place[3].get<int>() > place[1].get<int>()) r = place;  // else scrolled out of sight
      return r.is_array();
    }, limit);
    if (!r.is_array()) return false;
    return click_at((r[0].get<int>() + r[2].get<int>()) / 2, (r[1].get<int>() + r[3].get<int>()) / 2);
  }
  // A click at a point of the client area.
  bool click_at(int x, int y, unsigned button = 1) {
    auto w = window();
    if (!w) return false;
    x_.raise(w->id);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    x_.click(w->x + x, w->y + y, button);
    return true;
  }
  // Clicks into a field, selects what it holds and types the text over it (an empty text clears the field).
  bool type_into(int id, const std::string& text) {
    if (!click(id)) return false;
    keys("ctrl+a BackSpace");
    if (!text.empty()) x_.type(window()->id, text);
    return true;
  }
  // Keys by their xdotool names, to the window.
  void keys(const std::string& names) {
    if (auto w = window()) x_.keys(w->id, names);
  }
  // The colour of a pixel of the window (client coordinates) as the screen shows it, 0xRRGGBB.
  std::uint32_t pixel(int x, int y) {
    auto w = window();
    if (!w) return 0xFFFFFFFFu;
    x_.raise(w->id);
    return x_.pixel(w->x + x, w->y + y);
  }
  // What a window manager sends when the user clicks the window's close button.
  bool request_close() {
    auto w = window();
    if (w) x_.request_close(w->id);
    return w.has_value();
  }

 private:
  XDisplay& x_;
  ClosedPort no_service_;
  std::filesystem::path reports_;
  std::unique_ptr<Process> process_;
};

}  // namespace test_support
