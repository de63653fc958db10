/*
 * Gathers seat ids from two sources, the relationship files in the contacts directory and the
 * paired names, and merges them into one sorted list. contacts loads this installation's id first,
 * because add_relationship_seats needs it to pick the other side of each record; without it the
 * result is empty, even if paired names exist. A source or file that cannot be read just adds
 * nothing.
 */
#include "contacts/voice_call_contacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "contacts/inbound_introduction_relationship.h"
#include "contacts/pairing.h"
#include "core/local_settings.h"

namespace voice_call {

namespace {

// The bytes of a regular file of at most `limit` bytes; anything else (a folder, a pipe, a longer file) is no
// record. The size is taken from the opened file, so a file that grows meanwhile is still bounded.
std::optional<std::string> read_small_file(int dir_fd, const char* name, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; fstat then rejects both.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= limit) {
    // The spare byte lets the end of the file show without growing the buffer: a 10-byte file
    // fills 10 of 11 bytes, and the next read returns 0.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    bool failed = false;
    for (;;) {
      if (used == bytes.size()) {
        // The buffer stops at limit + 1 bytes. Filling it proves the file is too long, and the
        // test after the loop then drops it.
        if (bytes.size() > limit) break;
        bytes.resize(std::min(bytes.size() * 2, limit + 1));
      }
      ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    if (!failed && used <= limit) {
      bytes.resize(used);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

void add_relationship_seats(const std::string& own_id, std::vector<std::string>& out) {
  auto dir_path = inbound_introduction::contacts_directory();
  if (!dir_path) return;
  DIR* dir = ::opendir(dir_path->c_str());
  if (dir == nullptr) return;
  // This descriptor belongs to `dir` and is closed by closedir, so it must not be closed on its
  // own.
  const int dir_fd = ::dirfd(dir);
  std::size_t examined = 0;
  while (examined < kMaxContactEntries) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Counts files with unrelated names too, so the limit bounds the whole scan and not just the
    // records found.
    ++examined;
    if (!inbound_introduction::relationship_file_name(entry->d_name)) continue;
    auto bytes = read_small_file(dir_fd, entry->d_name, kMaxRelationshipBytes);
    if (!bytes) continue;
    auto record = inbound_introduction::read_relationship(*bytes);
    if (!record) continue;
    if (auto other = inbound_introduction::other_seat(*record, own_id)) out.push_back(std::move(*other));
  }
  ::closedir(dir);
}

}  // namespace

std::vector<std::string> contacts() {
  std::vector<std::string> out;
  auto own_id = local_settings::load_installation_id();
  if (!own_id) return out;
  add_relationship_seats(*own_id, out);
  if (auto paired = pairing::names()) {
    for (const auto& [seat, name] : *paired) out.push_back(seat);
  }
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> saved_contacts() { return contacts(); }

}  // namespace voice_call
