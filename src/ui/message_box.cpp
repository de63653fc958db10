#include "ui/message_box.h"

#include "core/unicode.h"

namespace message_box {

Answer show(Handle owner, std::string_view caption, std::string_view text, BoxIcon icon, BoxButtons buttons,
            bool no_is_default) {
  platform::winsys::BoxRequest request;
  request.owner = owner;
  request.caption = unicode::to_utf16(caption);
  request.text = unicode::to_utf16(text);
  request.buttons = buttons;
  request.icon = icon;
  request.no_is_default = no_is_default;
  return platform::winsys::message_box(request);
}

}  // namespace message_box
