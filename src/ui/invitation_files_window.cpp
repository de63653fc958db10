/*
 * Gets invitation file paths from the Open and Save dialogs or from a drop on the window. Both
 * routes end in checked_path, so callers receive a path that passed the same tests or an error
 * with one code word; the file itself is not read here.
 */
#include "ui/invitation_files_window.h"

#include "core/unicode.h"

namespace invitation_files {

namespace ws = platform::winsys;
using platform::Error;

namespace {

// A path the system can name: 1 to 32,767 UTF-16 units, no zero byte, and a parent folder.
platform::Result<std::filesystem::path> checked_path(const std::string& path) {
  // The limit counts UTF-16 units, not the bytes of the UTF-8 string.
  const std::size_t units = unicode::to_utf16(path).size();
  if (units == 0 || units > kMaxPathUnits || path.find('\0') != std::string::npos)
    return Error::other("FILE_PATH_INVALID");
  std::filesystem::path p(path);
  // Refuses a bare root such as "/" and a name without a folder such as "a.txt"; "/a.txt" passes.
  if (!p.has_relative_path() || !p.has_parent_path()) return Error::other("FILE_PATH_INVALID");
  return p;
}

ws::FileDialogRequest dialog_request(ws::Handle owner, bool save) {
  ws::FileDialogRequest request;
  request.owner = owner;
  request.save = save;
  request.title = std::u16string(save ? kSaveTitle : kOpenTitle);
  if (save) request.default_name = std::u16string(kDefaultName);
  request.default_extension = u"tollvane";
  request.filters = {{u"Tollvane invitation (*.tollvane; *.txt)", u"*.tollvane;*.txt"}, {u"All files", u"*.*"}};
  return request;
}

}  // namespace

platform::Result<std::optional<std::filesystem::path>> choose(ws::Handle owner, bool save) {
  auto chosen = ws::file_dialog(dialog_request(owner, save));
  if (!chosen) return Error::other("FILE_DIALOG_FAILED");
  // Cancelling is a success that holds no path, which keeps it apart from a dialog that failed.
  if (!*chosen) return std::optional<std::filesystem::path>();
  auto path = checked_path(**chosen);
  if (!path) return path.error();
  return std::optional<std::filesystem::path>(std::move(*path));
}

void accept_drops(ws::Handle window) { ws::accept_files(window, true); }

platform::Result<std::filesystem::path> dropped_file(const std::vector<std::string>& paths) {
  // An empty drop is refused with the same code word as a drop of several files.
  if (paths.size() != 1) return Error::other("DROP_ONE_INVITATION");
  return checked_path(paths.front());
}

}  // namespace invitation_files
