/*
 * Builds a SelectionNotify event from the request's own requestor, selection, target and time, so
 * the asking client can match the answer to its request.
 */
#include "support/x_selection.h"

namespace test_support {

XEvent selection_notify(const XSelectionRequestEvent& request) {
  XEvent answer{};
  answer.xselection.type = SelectionNotify;
  answer.xselection.requestor = request.requestor;
  answer.xselection.selection = request.selection;
  answer.xselection.target = request.target;
  answer.xselection.time = request.time;
  answer.xselection.property = None;
  return answer;
}

}  // namespace test_support
