/*
 * Runs each invitation role as a chain of steps that stops at the first failure, and returns 0
 * when all succeed. Copying and file creation share the steps that request, check and encode an
 * introduction. The clipboard roles show the failure and return the error itself, while the file
 * roles turn it into an exit code.
 */
#include "roles/invitation_roles.h"

#include <string>

#include "contacts/inbound_introduction.h"
#include "contacts/introduction_client.h"
#include "contacts/invitation_exit.h"
#include "contacts/invitation_text.h"
#include "platform/fs.h"
#include "ui/invitation_clipboard.h"
#include "ui/invitation_clipboard_flows.h"
#include "ui/operator_introduction_box.h"

namespace console_roles {

namespace {

// A fresh introduction of this installation, checked again as a receiver would, as invitation text.
platform::Result<std::string> new_invitation_text() {
  auto persisted = introduction_client::request_secure_introduction();
  if (!persisted) return persisted.error();
  // The check and the read below both use the stored file, so what gets encoded comes from the
  // file that was checked. Only success matters here; the presented value is dropped.
  if (auto presented = inbound_introduction::present_introduction(persisted->json_path); !presented)
    return presented.error();
  auto bytes = platform::fs::read_file(persisted->json_path);
  if (!bytes) return bytes.error();
  return invitation_text::encode(*bytes);
}

platform::Status copy_steps() {
  auto text = new_invitation_text();
  // Leaving here on failure keeps the clipboard as it was.
  if (!text) return text.error();
  return invitation_clipboard::write_text(*text);
}

platform::Status create_file_steps(const std::filesystem::path& path) {
  // The text is complete before path is touched, so a failed request leaves no file there.
  auto text = new_invitation_text();
  if (!text) return text.error();
  // Never over an existing file; one created here stays as written whatever follows.
  return introduction_client::write_new_file(path, *text);
}

}  // namespace

entry::Outcome copy_invitation() {
  if (auto copied = copy_steps(); !copied) {
    // true reports a failed copy; paste_invitation passes false.
    invitation_clipboard::show_error(true);
    return copied.error();
  }
  return 0;
}

entry::Outcome paste_invitation() {
  // The qualified name calls the clipboard flow, not this role again.
  if (auto pasted = invitation_clipboard::paste_invitation(); !pasted) {
    invitation_clipboard::show_error(false);
    return pasted.error();
  }
  return 0;
}

entry::Outcome create_invitation_file(const std::filesystem::path& path) {
  if (auto created = create_file_steps(path); !created) return invitation_exit::code_of(created.error());
  return 0;
}

entry::Outcome review_invitation_file(const std::filesystem::path& path) {
  if (auto reviewed = invitation_clipboard::review_file(path); !reviewed)
    return invitation_exit::code_of(reviewed.error());
  return 0;
}

}  // namespace console_roles
