#include "contacts/desktop_contacts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "contacts/inbound_introduction_relationship.h"
#include "contacts/voice_call_contacts.h"
#include "core/local_settings.h"
#include "platform/file_reader.h"
#include "platform/plain_id.h"

namespace desktop {

namespace {

// The same bounds as the callable contacts'.
constexpr std::size_t kMaxEntries = voice_call::kMaxContactEntries;
constexpr std::size_t kMaxRecordBytes = voice_call::kMaxRelationshipBytes;
constexpr std::size_t kMaxSeatChars = 160;

bool plain_seat_id(std::string_view seat) {
  return seat.size() <= kMaxSeatChars && platform::is_plain_id(seat);
}

// The bytes of a regular file of at most the record limit, looked at and opened without following a link and
// without opening a FIFO or device; none for anything else.
std::optional<std::string> read_record_file(const std::filesystem::path& folder, const char* name) {
  struct stat entry {};
  const auto path = folder / name;
  if (::lstat(path.c_str(), &entry) != 0) return std::nullopt;
  if (!S_ISREG(entry.st_mode) || static_cast<std::uintmax_t>(entry.st_size) > kMaxRecordBytes) return std::nullopt;
  auto file = platform::fs::Reader::open(path);
  if (!file) return std::nullopt;
  auto meta = file->metadata();
  if (!meta || meta->type != platform::fs::FileType::Regular) return std::nullopt;
  // One byte more than allowed is asked for, so a file that grew since it was looked at is caught.
  auto bytes = file->read_up_to(kMaxRecordBytes + 1);
  if (!bytes || bytes->size() > kMaxRecordBytes) return std::nullopt;
  return std::move(*bytes);
}

// The other seat of a record file, or none when the file is not a valid record of this installation.
std::optional<std::string> other_seat(const std::filesystem::path& folder, const char* name,
                                      const std::string& own_id) {
  auto bytes = read_record_file(folder, name);
  if (!bytes) return std::nullopt;
  auto record = inbound_introduction::read_relationship(*bytes);
  if (!record) return std::nullopt;
  auto other = inbound_introduction::other_seat(*record, own_id);
  if (!other || !plain_seat_id(*other)) return std::nullopt;
  return other;
}

}  // namespace

SavedContacts read_saved_contacts() {
  SavedContacts out;
  auto folder = inbound_introduction::contacts_directory();
  auto own_id = local_settings::load_installation_id();
  if (!folder || !own_id) return out;
  DIR* dir = ::opendir(folder->c_str());
  if (dir == nullptr) {
    out.problem = errno != ENOENT;
    return out;
  }
  std::size_t examined = 0;
  while (examined < kMaxEntries) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) out.problem = true;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ++examined;
    if (!inbound_introduction::relationship_file_name(entry->d_name)) continue;
    if (auto seat = other_seat(*folder, entry->d_name, *own_id)) out.seats.push_back(std::move(*seat));
    else out.problem = true;
  }
  ::closedir(dir);
  std::sort(out.seats.begin(), out.seats.end());
  out.seats.erase(std::unique(out.seats.begin(), out.seats.end()), out.seats.end());
  return out;
}

}  // namespace desktop
