#pragma once

// Two lines pasted into a field of a window, every way a person pastes on this desktop: the paste keys and the
// field's context menu take the clipboard, the middle button and Ctrl+Shift+Insert the primary selection. The text comes from another
// program owning that selection. Include after support/app_window.h and GoogleTest.

#include <string>

#include "support/app_window.h"
#include "clipboard_owner.h"

namespace paste_test {

using namespace std::chrono_literals;

// A name copied from a mail or a chat, with the next line after it.
inline constexpr char kTwoLines[] = "Bo\nCy";

enum class Way { CtrlV, ShiftInsert, ContextMenu, MiddleButton, CtrlShiftInsert };
inline constexpr Way kWays[] = {Way::CtrlV, Way::ShiftInsert, Way::ContextMenu, Way::MiddleButton,
                                Way::CtrlShiftInsert};
inline bool takes_selection(Way way) { return way == Way::MiddleButton || way == Way::CtrlShiftInsert; }

inline const char* name(Way way) {
  switch (way) {
    case Way::CtrlV: return "Ctrl+V";
    case Way::ShiftInsert: return "Shift+Insert";
    case Way::ContextMenu: return "the context menu's Paste";
    case Way::MiddleButton: return "the middle button";
    case Way::CtrlShiftInsert: return "Ctrl+Shift+Insert";
  }
  return "";
}

// Empties the field, pastes kTwoLines into it and returns what the field then holds, as the window report says
// (empty when nothing arrived within the time).
inline std::string paste_two_lines(test_support::AppWindow& w, test_support::XDisplay& x, int field, Way way) {
  if (!w.type_into(field, "")) return "<field not shown>";
  const auto holds = [&] { return test_support::AppWindow::text_of(w.report(), field); };
  if (!test_support::wait_until([&] { return holds().empty(); }, 10s)) return "<not emptied: " + holds() + ">";
  const auto main = w.window();
  if (!main) return "<no window>";
  clipboard_test::FakeOwner owner({{"UTF8_STRING", kTwoLines}}, false,
                                  takes_selection(way) ? "PRIMARY" : "CLIPBOARD");
  if (!owner.ok()) return "<no selection owner>";
  switch (way) {
    case Way::CtrlV: w.keys("ctrl+v"); break;
    case Way::ShiftInsert: w.keys("shift+Insert"); break;
    case Way::CtrlShiftInsert: w.keys("ctrl+shift+Insert"); break;
    case Way::MiddleButton:
      if (!w.press(field, 2)) return "<field not shown>";
      break;
    case Way::ContextMenu: {
      if (!w.press(field, 3)) return "<field not shown>";
      std::optional<test_support::XDisplay::Found> menu;
      test_support::wait_until([&] {
        for (const auto& f : x.windows("", w.pid()))
          if (f.id != main->id) menu = f;
        return menu.has_value();
      }, 10s);
      if (!menu) return "<no context menu>";
      x.keys(menu->id, "p");  // its Paste, by the mnemonic
      break;
    }
  }
  // The owner answers until the window has read the text.
  std::string text;
  test_support::wait_until([&] { return !(text = holds()).empty(); }, 10s);
  return text;
}

}  // namespace paste_test
