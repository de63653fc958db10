// Development builds only: the window describes what it shows (page, controls, texts, places) in a JSON file
// named by SECURE_TOLLVANE_WINDOW_REPORT, so tests that drive the real executable with X input know where the
// controls are and what they say. Release builds have none of this.
#include <time.h>
#include <unistd.h>

#include "core/build_settings.h"
#include "core/json.h"
#include "core/local_settings.h"
#include "platform/env.h"
#include "ui/voice_desktop.h"

namespace voice_desktop {

namespace ws = platform::winsys;

#if SECURE_TOLLVANE_DEV_OVERRIDES

namespace {

// Builds a JSON picture of the window from its live controls and writes it to the file named by
// the environment variable, skipping the write when the text equals the last one. report() reads
// the controls through winsys and keeps its paint count, first paint time and last text in the
// State between calls. Without development overrides it is an empty function, so callers need no
// condition of their own.
std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // Widened to 64 bits before multiplying, so the product is not computed in a narrower type: 2 s
  // and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

void State::report(bool painted) {
  // Read once per process; a later change of the variable has no effect, and without it each call
  // returns at once.
  static const std::optional<std::string> target = platform::env("SECURE_TOLLVANE_WINDOW_REPORT");
  if (!target) return;
  if (painted) {
    ++paints;
    // Zero means not painted yet, so only the first painted call sets the time.
    if (first_paint_ns == 0) first_paint_ns = monotonic_ns();
  }
  json::Value controls_json = json::Value::array();
  for (const auto& [control_id, handle] : controls.all()) {
    ws::Rect r = ws::control_rect(handle);
    json::Value c = {{"id", control_id},
                     {"visible", ws::visible(handle)},
                     {"enabled", ws::enabled(handle)},
                     {"text", brand::value(handle)},
                     {"rect", {r.left, r.top, r.right, r.bottom}}};
    auto kind = ws::kind(handle);
    // Only lists carry rows and a selection. Row rectangles are added for list boxes alone, not
    // for drop-down lists.
    if (kind == ws::ControlKind::ListBox || kind == ws::ControlKind::ComboBox) {
      json::Value rows = json::Value::array();
      for (int i = 0; i < ws::list_count(handle); ++i) rows.push_back(brand::narrow(ws::list_row(handle, i)));
      c["rows"] = rows;
      if (kind == ws::ControlKind::ListBox) {
        json::Value places = json::Value::array();
        for (int i = 0; i < ws::list_count(handle); ++i) {
          ws::Rect row = ws::list_row_rect(handle, i);
          places.push_back({row.left, row.top, row.right, row.bottom});
        }
        c["row_rects"] = places;
      }
      auto sel = ws::list_selection(handle);
      // No selection is written as null, which keeps it apart from row 0.
      c["selected"] = sel ? json::Value(*sel) : json::Value(nullptr);
    }
    controls_json.push_back(c);
  }
  ws::Rect outer = ws::window_rect(hwnd);
  ws::Size client = ws::client_size(hwnd);
  json::Value doc = {{"pid", static_cast<std::int64_t>(::getpid())},
                     {"page", std::string(page_name(page()))},
                     {"dpi", ui->dpi},
                     {"client", {client.width, client.height}},
                     {"window", {outer.left, outer.top, outer.right, outer.bottom}},
                     {"scroll", scroll},
                     {"paints", paints},
                     {"first_paint_ns", first_paint_ns},
                     {"controls", controls_json}};
  std::string text = doc.dump();
  // The paint count is part of the text, so a painted call always differs from the last report; an
  // unpainted call with nothing changed stops here.
  if (text == last_report) return;
  last_report = text;
  (void)local_settings::write(*target, text);
}

#else

void State::report(bool) {}

#endif

}  // namespace voice_desktop
