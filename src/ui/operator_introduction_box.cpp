#include "ui/operator_introduction_box.h"

#include <string>
#include <string_view>

#include "core/unicode.h"
#include "platform/winsys.h"

namespace {

namespace winsys = platform::winsys;

}  // namespace

namespace operator_introduction {

int ask_in_box(const Question& question) {
  winsys::BoxRequest request;
  request.text = unicode::to_utf16(question.text);
  request.caption = unicode::to_utf16(question.caption);
  request.buttons = winsys::BoxButtons::YesNo;
  request.icon = winsys::BoxIcon::Question;
  switch (winsys::message_box(request)) {
    case winsys::Answer::Yes:
      return kAnswerYes;
    case winsys::Answer::No:
      return kAnswerNo;
    case winsys::Answer::Ok:
    case winsys::Answer::NotShown:
      break;
  }
  // A box that could not be shown answers 0; a Yes/No box never answers Ok. The sink reports either.
  return 0;
}

}  // namespace operator_introduction
