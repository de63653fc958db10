#include "contacts/qr_display.h"

namespace operator_introduction {

// The QR window is not part of this build yet: say so rather than pretend it was shown.
platform::Status display_qr_native(const std::filesystem::path& json_path) {
  (void)json_path;
  return platform::Error::other("QR_DISPLAY_NOT_AVAILABLE");
}

}  // namespace operator_introduction
