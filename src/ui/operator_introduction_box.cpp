#include "ui/operator_introduction_box.h"

#include <string>
#include <string_view>

#include "ui/message_box.h"

namespace {

namespace winsys = platform::winsys;

}  // namespace

namespace operator_introduction {

int ask_in_box(const Question& question) {
  switch (message_box::show({}, question.caption, question.text, winsys::BoxIcon::Question,
                            winsys::BoxButtons::YesNo)) {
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
