#pragma once

// The calling window's page as its window report shows it: by the controls only that page shows.

#include <string>

#include "core/json.h"
#include "ui/voice_desktop.h"

namespace test_support {

inline std::string calling_window_page(const json::Value& report) {
  auto shown = [&](int id) {
    if (report.is_object())
      for (const auto& c : report["controls"])
        if (c["id"] == id) return c["visible"].get<bool>();
    return false;
  };
  namespace id = voice_desktop::id;
  if (shown(id::answer)) return "Incoming";
  if (shown(id::save_continue)) return "Audio";
  if (shown(id::contact_list)) return "Main";
  return "";
}

}  // namespace test_support
