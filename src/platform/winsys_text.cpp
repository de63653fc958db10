// Texts in UTF-8 for every window: the toolkit decodes them, so no window converts on its own.
#include <QString>

#include "platform/winsys.h"

namespace platform::winsys {

void set_text(Handle handle, std::string_view utf8) {
  const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  set_text(handle, std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                       static_cast<std::size_t>(text.size())));
}

}  // namespace platform::winsys
