#pragma once

#include <filesystem>
#include <iostream>

#include "contacts/operator_introduction.h"
#include "platform/result.h"
#include "ui/operator_introduction_box.h"

// invitation_clipboard's console flows that end in the receiving sink; in the ui library with the clipboard and
// the boxes they use. Their failures end a role with the codes of contacts/invitation_exit.h.
namespace invitation_clipboard {

// Reads the invitation file, decodes it and hands the payload to the receiving sink.
platform::Status review_file(const std::filesystem::path& path,
                             const operator_introduction::AskYesNo& ask = operator_introduction::ask_in_box,
                             std::ostream& out = std::cout);

// Reads the clipboard's invitation text, decodes it and hands the payload to the receiving sink.
platform::Status paste_invitation(const operator_introduction::AskYesNo& ask = operator_introduction::ask_in_box,
                                  std::ostream& out = std::cout);

}  // namespace invitation_clipboard
