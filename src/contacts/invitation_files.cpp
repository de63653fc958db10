#include "contacts/invitation_files.h"

#include "contacts/invitation_text.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace invitation_files {

using platform::Error;
namespace fs = platform::fs;

Status save(const std::filesystem::path& target, std::string_view text) {
  if (auto payload = invitation_text::decode(text); !payload) return payload.error();
  // The folder is not created: the target names a place the user chose. A bare name means the current folder.
  const auto& native = target.native();
  if (target.empty() || !target.has_relative_path() || native.find('\0') != native.npos)
    return Error::other("FILE_PATH_INVALID");
  auto tmp = target.parent_path() / (".tollvane-" + platform::uuid_v4() + ".tmp");

  auto file = fs::File::create_new(tmp);
  // Nothing of ours exists yet; a name that was taken is someone else's file and stays.
  if (!file) return file.error();
  Status status = file->write_all(text);
  if (status) status = file->sync();
  if (status) status = file->close();
  if (status) {
    // Once moved, the target holds the invitation, even if flushing its folder afterwards failed.
    auto moved = fs::rename_replace(tmp, target);
    if (!moved) status = moved.error();
  }
  if (!status) (void)fs::remove_file(tmp);
  return status;
}

}  // namespace invitation_files
