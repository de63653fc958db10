/*
 * Starts the application as a child process and works its window from outside. What the window
 * shows is read from a JSON report, polled until a condition holds or time runs out. Control ids
 * are turned into rectangles from that report and then into screen positions, using the matching X
 * window's origin. Each action looks the window up afresh, so it may move or resize between two
 * actions.
 */
#include <thread>

#include "core/build_settings.h"
#include "platform/fs.h"
// Xlib's macros come after every header that uses their words.
#include "support/app_window.h"

#ifndef SECURE_TOLLVANE_EXE
#error "the library that starts the application's windows defines SECURE_TOLLVANE_EXE"
#endif

namespace test_support {

AppWindow::AppWindow(XDisplay& x, const std::vector<std::string>& args, Env env, const std::filesystem::path& data,
                     const std::filesystem::path& runtime)
    : x_(x), reports_(data / "window-reports") {
  // Names set by assignment override what the test passed in; those added with `emplace` are
  // defaults that give way to the test's value.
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
  // The log file is placed in this folder, so it has to exist before the process starts.
  std::filesystem::create_directories(data);
  // Shared by all windows of this test program, so a second start on the same data folder writes
  // window-2.log beside window-1.log.
  static int started = 0;
  process_ = std::make_unique<Process>(argv, env, data / ("window-" + std::to_string(++started) + ".log"));
}

json::Value AppWindow::report_of(pid_t process) const {
  auto text = platform::fs::read_file(reports_ / (std::to_string(process) + ".json"));
  // A report that is missing, does not parse or lists no window gives null alike, which the
  // waiting methods take as "not yet".
  if (!text) return json::Value();
  auto doc = json::parse(*text);
  if (!doc || !(*doc)["windows"].is_array() || (*doc)["windows"].empty()) return json::Value();
  return (*doc)["windows"][0];
}

json::Value AppWindow::wait_report(const std::function<bool(const json::Value&)>& ok, std::chrono::milliseconds limit) {
  json::Value seen;
  wait_until([&] {
    // The report is read before the process is checked, so a last report that fits still counts if
    // the process has just ended. An end without one stops the wait and leaves the result null.
    json::Value r = report();
    if (r.is_object() && ok(r)) return seen = r, true;
    return !running();
  }, limit);
  return seen;
}

json::Value AppWindow::control(const json::Value& report, int id) {
  if (report.is_object())
    for (const auto& c : report["controls"])
      if (c["id"] == id) return c;
  return json::Value();
}

// A missing control and an empty text look the same here; `control` tells them apart.
std::string AppWindow::text_of(const json::Value& report, int id) {
  json::Value c = control(report, id);
  return c.is_object() ? c["text"].get<std::string>() : std::string();
}

std::vector<std::string> AppWindow::shown(int id) const {
  json::Value c = control(report(), id);
  if (!c.is_object() || !c.contains("shown")) return {};
  return c["shown"].get<std::vector<std::string>>();
}

// Searches all texts the control was given, so a message that has since been replaced is still
// found.
bool AppWindow::said(int id, const std::string& start) const {
  for (const auto& s : shown(id))
    if (s.starts_with(start)) return true;
  return false;
}

bool AppWindow::wait_said(int id, const std::string& start, std::chrono::milliseconds limit) {
  // Unlike `wait_report`, this does not stop early when the process ends.
  return wait_until([&] { return said(id, start); }, limit);
}

std::optional<XDisplay::Found> AppWindow::window(std::chrono::milliseconds limit) {
  std::optional<XDisplay::Found> found;
  wait_until([&] {
    const json::Value r = report();
    if (!r.is_object()) return false;
    const std::string title = r["title"].get<std::string>();
    // Left, top, right, bottom: [100, 50, 740, 530] has to match a window of 640 by 480. Title and
    // size together pick the described window among others of the same process.
    const json::Value outer = r["window"];
    for (const auto& f : x_.windows("", pid()))
      if (f.title == title && f.width == outer[2].get<int>() - outer[0].get<int>() &&
          f.height == outer[3].get<int>() - outer[1].get<int>())
        return found = f, true;
    return false;
  }, limit);
  return found;
}

bool AppWindow::press(int id, unsigned button, std::chrono::milliseconds limit) {
  json::Value r;
  wait_until([&] {
    const json::Value c = control(report(), id);
    // A control that exists but is hidden keeps the wait going, since a click at its place would
    // hit something else.
    if (c.is_object() && c["visible"].get<bool>()) r = c["rect"];
    return r.is_array();
  }, limit);
  if (!r.is_array()) return false;
  return click_at((r[0].get<int>() + r[2].get<int>()) / 2, (r[1].get<int>() + r[3].get<int>()) / 2, button);
}

bool AppWindow::click_row(int id, int row, std::chrono::milliseconds limit) {
  json::Value r;
  wait_until([&] {
    const json::Value c = control(report(), id);
    // Rows count from 0. A row not in the list yet is waited for like one that is out of sight.
    if (!c.is_object() || !c.contains("row_rects") || row >= static_cast<int>(c["row_rects"].size())) return false;
    const json::Value place = c["row_rects"][row];
    if (place[3].get<int>() > place[1].get<int>()) r = place;  // else scrolled out of sight
    return r.is_array();
  }, limit);
  if (!r.is_array()) return false;
  return click_at((r[0].get<int>() + r[2].get<int>()) / 2, (r[1].get<int>() + r[3].get<int>()) / 2);
}

bool AppWindow::click_at(int x, int y, unsigned button) {
  auto w = window();
  if (!w) return false;
  // Another window may cover this one and would take the click; the pause gives the raise time to
  // take effect.
  x_.raise(w->id);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  x_.click(w->x + x, w->y + y, button);
  return true;
}

bool AppWindow::type_into(int id, const std::string& text) {
  if (!click(id)) return false;
  // The click only sets the focus; the old text has to go first or the new one would be added to
  // it.
  keys("ctrl+a BackSpace");
  if (!text.empty()) x_.type(window()->id, text);
  return true;
}

void AppWindow::keys(const std::string& names) {
  // Without a window the keys are dropped silently.
  if (auto w = window()) x_.keys(w->id, names);
}

std::uint32_t AppWindow::pixel(int x, int y) {
  auto w = window();
  // Lies outside 0xRRGGBB, so no real colour can be mistaken for a missing window.
  if (!w) return 0xFFFFFFFFu;
  x_.raise(w->id);
  return x_.pixel(w->x + x, w->y + y);
}

bool AppWindow::request_close() {
  auto w = window();
  // Only asks: true means that the request was sent, and `wait_exit` shows whether the process
  // ended.
  if (w) x_.request_close(w->id);
  return w.has_value();
}

void WindowTest::SetUp() {
#if !SECURE_TOLLVANE_DEV_OVERRIDES
  // Leaves before the display is checked, so a build without overrides skips its tests even where
  // there is no display.
  GTEST_SKIP() << "needs the service overrides";
#endif
  ASSERT_TRUE(x_) << "no display of the test's own (Xvfb)";
}

}  // namespace test_support
