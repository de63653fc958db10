#pragma once

#include <filesystem>

#include "platform/result.h"

// operator_introduction's QR display; in the ui library because it opens a window.
namespace operator_introduction {

// Shows the introduction stored at json_path as a QR code in a window of its own and returns once the
// window has been closed. The code's bitmap is written beside the file ("<name>.native-qr.bmp") and kept.
platform::Status display_qr_native(const std::filesystem::path& json_path);

}  // namespace operator_introduction
