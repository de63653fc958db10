#pragma once

// The controls of a window as one declarative table, created by one loop. Every window of the application
// declares its controls as rows (in tab order) and keeps the handles the loop returns; the row, not the drawing
// kit, says how a control looks.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/winsys.h"

namespace control_table {

using platform::winsys::Handle;
using platform::winsys::Rect;

// How an owner-drawn button is painted.
enum class Look : std::uint8_t { Plain, Primary, RedText };

// A bit per page of a window with pages; every_page for controls that are always there.
inline constexpr std::uint32_t every_page = 0xFFFFFFFFu;

struct Row {
  int id = 0;
  std::string_view class_name;  // "BUTTON", "EDIT", "LISTBOX", "COMBOBOX", "STATIC"
  std::string_view text;        // UTF-8
  std::uint32_t style = 0;      // extra style bits (child and visible are added by the maker)
  Rect rect;                    // where the window puts it (pixels or logical units: the window's rule)
  std::uint32_t pages = every_page;
  Look look = Look::Plain;
};

// The handles of a window's controls, by id, in table order.
class Controls {
 public:
  Handle at(int id) const;  // a null handle for an id not in the table
  const std::vector<std::pair<int, Handle>>& all() const { return handles_; }
  void add(int id, Handle h) { handles_.emplace_back(id, h); }

 private:
  std::vector<std::pair<int, Handle>> handles_;
};

// What a window's enabling rule decides: each control it decides, once, with whether it is enabled.
struct Enabled {
  int id = 0;
  bool enabled = false;
};
using Enabling = std::vector<Enabled>;

// Creates one control for a row.
using Maker = std::function<platform::Result<Handle>(Handle parent, const Row& row)>;

// Creates every row's control in order with make; the first failure stops the loop and is returned.
platform::Result<Controls> create(Handle parent, std::span<const Row> rows, const Maker& make);

// A plain control at the row's rectangle in pixels, visible, with the desktop's default GUI font.
platform::Result<Handle> plain_control(Handle parent, const Row& row);

}  // namespace control_table
