#include "core/local_settings.h"

#include "core/unicode.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace local_settings {

using platform::Error;
namespace fs = platform::fs;

Result<std::filesystem::path> data_directory() {
  auto folder = platform::app_data_folder();
  if (!folder) return Error::other("LOCALAPPDATA_NOT_AVAILABLE");
  return *folder;
}

Result<std::string> load_installation_id() {
  auto dir = data_directory();
  if (!dir) return dir.error();
  auto bytes = fs::read_file(*dir / "Beta" / "installation-id.txt");
  if (!bytes) return bytes.error();
  if (!unicode::is_valid_utf8(*bytes))
    return Error(platform::ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  std::string_view id = unicode::trim(*bytes);
  if (id.empty()) return Error::other("INSTALLATION_ID_EMPTY");
  return std::string(id);
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension(platform::uuid_v4() + ".tmp");
  return tmp;
}

namespace {

// A path whose parent is empty or the path itself (a bare root) has no folder to write into.
bool has_parent(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return !parent.empty() && parent != path;
}

Status write_temporary(const std::filesystem::path& tmp, std::string_view bytes) {
  auto file = fs::File::create_new(tmp);
  if (!file) return file.error();
  if (auto s = file->write_all(bytes); !s) return s;
  if (auto s = file->sync(); !s) return s;
  return file->close();
}

}  // namespace

// Once the temporary file has been moved onto the target, the target holds the new bytes: a failing flush of
// the folder afterwards only leaves that change less certain to survive a power cut, so it does not turn the
// write into a failure (which would tell the caller the previous content is still there).
Status write(const std::filesystem::path& path, std::string_view bytes) {
  if (!has_parent(path)) return Error::other("Settings directory unavailable");
  if (auto s = fs::create_directories(path.parent_path()); !s) return s;
  auto tmp = temporary_path(path);
  if (auto s = write_temporary(tmp, bytes); !s) {
    (void)fs::remove_file(tmp);
    return s;
  }
  auto moved = fs::rename_replace(tmp, path);
  if (!moved) {
    (void)fs::remove_file(tmp);
    return moved.error();
  }
  return {};
}

// Likewise a target that the link created is published, whether or not the folder flush after it succeeded.
Status publish_new(const std::filesystem::path& path, std::string_view bytes) {
  if (!has_parent(path)) return Error::other("State directory missing");
  if (auto s = fs::create_directories(path.parent_path()); !s) return s;
  auto tmp = temporary_path(path);
  Status status = write_temporary(tmp, bytes);
  if (status) {
    auto linked = fs::hard_link(tmp, path);
    if (!linked && linked.error().kind() == platform::ErrorKind::AlreadyExists) {
      auto existing = fs::read_file(path);
      if (!existing) {
        status = existing.error();
      } else if (*existing != bytes) {
        status = Error::other("Existing state differs; recovery is required");
      }
    } else if (!linked) {
      status = linked.error();
    }
  }
  // The target keeps its own link to the bytes; the temporary name goes on every path.
  (void)fs::remove_file(tmp);
  return status;
}

}  // namespace local_settings
