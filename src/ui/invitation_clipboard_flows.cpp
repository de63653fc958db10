#include "ui/invitation_clipboard_flows.h"

#include "contacts/invitation_text.h"
#include "ui/invitation_clipboard.h"

namespace invitation_clipboard {

platform::Status review_file(const std::filesystem::path& path, const operator_introduction::AskYesNo& ask,
                             std::ostream& out) {
  auto text = invitation_text::read_file(path);
  if (!text) return text.error();
  auto payload = invitation_text::decode(*text);
  if (!payload) return payload.error();
  return operator_introduction::receive_invitation_payload(*payload, ask, out);
}

platform::Status paste_invitation(const operator_introduction::AskYesNo& ask, std::ostream& out) {
  auto text = read_text();
  if (!text) return text.error();
  auto payload = invitation_text::decode(*text);
  if (!payload) return payload.error();
  return operator_introduction::receive_invitation_payload(*payload, ask, out);
}

}  // namespace invitation_clipboard
