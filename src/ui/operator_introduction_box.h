#pragma once

#include "contacts/operator_introduction.h"

// operator_introduction's Yes/No box; in the ui library because it reaches the desktop. It has no owner window:
// the roles run without one.
namespace operator_introduction {

// The receiving sink's Yes/No question in a real box: kAnswerYes or kAnswerNo.
int ask_in_box(const Question& question);

}  // namespace operator_introduction
