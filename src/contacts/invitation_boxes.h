#pragma once

#include "contacts/operator_introduction.h"

// The message boxes of the console invitation flows. They have no owner window: the roles run without one.
namespace operator_introduction {

// The receiving sink's Yes/No question in a real box: kAnswerYes or kAnswerNo.
int ask_in_box(const Question& question);

}  // namespace operator_introduction

namespace invitation_clipboard {

inline constexpr char kErrorCaption[] = "Secure Tollvane invitation";
inline constexpr char kCopyErrorText[] =
    "Could not copy an invitation. Check your connection, then retry. If another app is using the clipboard, "
    "close it first.";
inline constexpr char kPasteErrorText[] =
    "Could not use this invitation. Copy the complete invitation text and try again. It may be invalid or "
    "expired; ask the sender for a new one.";

// The error box of the copy role (copy true) or the paste role (copy false); waits for the user.
void show_error(bool copy);

}  // namespace invitation_clipboard
