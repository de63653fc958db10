#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winsys.h"

// Test-only: stands in for the screen and the user, and drives controls as a person would. Linked from the
// tollvane_platform_desktop_testing target; the product never includes it.
namespace platform::winsys::testing {

// Message boxes go to this handler instead of the screen; an empty function restores the real boxes.
void set_box_handler(std::function<Answer(const BoxRequest&)> handler);
void set_file_dialog_handler(std::function<Result<std::optional<std::string>>(const FileDialogRequest&)> handler);
// Makes every window report this dpi (none: the screen's).
void set_dpi(std::optional<int> dpi);
// Tells the window its dpi changed to the current set_dpi value, as a screen change would.
void notify_dpi_change(Handle window);
Image render(Handle handle);
void mouse_move(Handle control, int x, int y);
void mouse_leave(Handle control);
void press(Handle control);
void release(Handle control);
void click(Handle control);
void choose_row(Handle control, int index);  // as the user would
void type_text(Handle control, std::u16string_view text);
void scroll_action(Handle window, ScrollRequest request);
void wheel(Handle window, int delta);
void request_close(Handle window);
void key(Handle handle, int qt_key);  // a key press at a control or window (Qt key code)
// Destroys every window without telling its owner (the owners of a finished test may be gone).
void destroy_all();
// Called as every message loop starts, before it runs (an empty function: nobody).
void set_loop_observer(std::function<void()> observer);
// The top-level windows that exist, oldest first.
std::vector<Handle> windows();

}  // namespace platform::winsys::testing
