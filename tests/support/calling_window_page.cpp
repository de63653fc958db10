/*
 * Derives a page name from a window report by testing one telltale control per page, in a fixed
 * order.
 */
#include "support/calling_window_page.h"

#include "ui/voice_desktop.h"

namespace test_support {

std::string calling_window_page(const json::Value& report) {
  auto shown = [&](int id) {
    if (report.is_object())
      for (const auto& c : report["controls"])
        if (c["id"] == id) return c["visible"].get<bool>();
    return false;
  };
  namespace id = voice_desktop::id;
  // The first match wins, so a report showing both answer and contact_list gives "Incoming".
  if (shown(id::answer)) return "Incoming";
  if (shown(id::save_continue)) return "Audio";
  if (shown(id::contact_list)) return "Main";
  return "";
}

}  // namespace test_support
