/*
 * Builds a window's controls from its rows through the maker it is given, and finds their handles
 * again by id.
 */
#include "ui/control_table.h"

#include "core/unicode.h"

namespace control_table {

namespace ws = platform::winsys;

Handle Controls::at(int id) const {
  // With a repeated id the first row added wins.
  for (const auto& [i, h] : handles_)
    if (i == id) return h;
  return Handle{};
}

platform::Result<Controls> create(Handle parent, std::span<const Row> rows, const Maker& make) {
  Controls controls;
  for (const Row& row : rows) {
    auto h = make(parent, row);
    if (!h) return h.error();
    controls.add(row.id, *h);
  }
  return controls;
}

platform::Result<Handle> plain_control(Handle parent, const Row& row) {
  ws::ControlSpec spec;
  spec.class_name = std::string(row.class_name);
  spec.text = unicode::to_utf16(row.text);
  spec.style = row.style | ws::style::child | ws::style::visible;
  spec.id = row.id;
  spec.client_edge = row.class_name == "EDIT" || row.class_name == "LISTBOX";
  spec.rect = row.rect;
  auto h = ws::create_control(parent, spec);
  if (!h) return h;
  // Static, so one font serves every control made here and outlives them all.
  static const ws::Font gui_font(ws::FontSpec{});
  ws::set_font(*h, gui_font);
  return h;
}

}  // namespace control_table
