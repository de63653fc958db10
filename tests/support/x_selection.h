#pragma once

// Serving a selection (the clipboard, a drag's data) as another program on the test display would.

#include <X11/Xlib.h>

namespace test_support {

// The answer to a selection request: a refusal (no property) until the caller sets the request's property and
// names it in the answer.
XEvent selection_notify(const XSelectionRequestEvent& request);

}  // namespace test_support
