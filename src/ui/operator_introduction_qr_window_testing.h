#pragma once

#include <functional>

#include "platform/winsys.h"

// Test-only: lets a test see operator_introduction's QR window. Linked from the tollvane_ui_testing target; the
// product never includes it.
namespace operator_introduction::testing {

// Called with the QR window once it shows, before its message loop runs (an empty function: nobody).
void set_qr_window_observer(std::function<void(platform::winsys::Handle)> observer);

}  // namespace operator_introduction::testing
