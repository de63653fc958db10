#pragma once

#include <filesystem>

#include "platform/result.h"

namespace operator_introduction {

// Shows the introduction stored at `json_path` as a QR code in a window of its own; returns once the user
// has closed it.
platform::Status display_qr_native(const std::filesystem::path& json_path);

}  // namespace operator_introduction
