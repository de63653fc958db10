#pragma once

#include <string_view>

#include "platform/winsys.h"

// Every message box of the application: UTF-8 texts, and the answer once the person has closed it.
namespace message_box {

using platform::winsys::Answer;
using platform::winsys::BoxButtons;
using platform::winsys::BoxIcon;
using platform::winsys::Handle;

// A box over the owner window; a null owner gives a box of its own, as the console roles show them.
Answer show(Handle owner, std::string_view caption, std::string_view text, BoxIcon icon,
            BoxButtons buttons = BoxButtons::Ok, bool no_is_default = false);

}  // namespace message_box
