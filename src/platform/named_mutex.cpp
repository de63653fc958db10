#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/plain_id.h"


namespace platform {

namespace {

constexpr std::size_t kMaxFileName = 200;
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// The lock folder must be ours alone: a folder that someone else made, or can write, could hold their lock files.
// Missing folders above it are made private too (a data folder that does not exist yet).
Status ensure_private_directory(const std::filesystem::path& dir) {
  if (dir.empty())
    return Error(ErrorKind::NotFound, "No lock folder: neither XDG_RUNTIME_DIR nor the data folder is known");
  int made = ::mkdir(dir.c_str(), 0700);
  if (made != 0 && errno == ENOENT) {
    if (auto s = fs::create_directories(dir.parent_path()); !s) return s;
    made = ::mkdir(dir.c_str(), 0700);
  }
  if (made != 0 && errno != EEXIST) return Error::from_errno(errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Error(ErrorKind::PermissionDenied, "Lock folder is not private: " + dir.string());
  return {};
}

// Letters, digits, "_" and "-" stay; the namespace separator becomes "."; every other byte is escaped, so two
// names never share a file.
Result<std::string> file_name_for(std::string_view name) {
  if (name.empty()) return Error(ErrorKind::InvalidInput, "Lock name is empty");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (is_plain_id_char(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\\') {
      out.push_back('.');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out += ".lock";
  if (out.size() > kMaxFileName) return Error(ErrorKind::InvalidInput, "Lock name is too long");
  return out;
}

Result<int> open_lock_file(const std::filesystem::path& folder, std::string_view name) {
  auto path = NamedMutex::lock_path_in(folder, name);
  if (!path) return path.error();
  for (;;) {
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

// True when the lock was taken, false when another handle holds it.
Result<bool> try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

}  // namespace

// A session's locks (one window per session, the clipboard, the first wrapping key) live in the session's
// runtime folder. Without one (a shell outside a desktop session, su), the data folder stands for the session: it
// is the user's own, where nobody else can make the folder first, as anyone can in /tmp.
std::filesystem::path NamedMutex::session_folder() {
  if (auto runtime = env("XDG_RUNTIME_DIR")) return std::filesystem::path(*runtime) / "secure-tollvane";
  if (auto data = app_data_folder()) return data_folder_locks(*data);
  return {};
}

std::filesystem::path NamedMutex::data_folder_locks(const std::filesystem::path& data_folder) {
  return data_folder / "Locks";
}

Result<std::filesystem::path> NamedMutex::lock_path(std::string_view name) { return lock_path_in(session_folder(), name); }

Result<std::filesystem::path> NamedMutex::lock_path_in(const std::filesystem::path& folder, std::string_view name) {
  auto file = file_name_for(name);
  if (!file) return file.error();
  if (auto s = ensure_private_directory(folder); !s) return s.error();
  return folder / *file;
}

Result<std::optional<NamedMutex>> NamedMutex::try_acquire(std::string_view name) {
  return acquire_for(name, std::chrono::milliseconds(0));
}

Result<std::optional<NamedMutex>> NamedMutex::acquire_for(std::string_view name, std::chrono::milliseconds timeout,
                                                          std::stop_token stop) {
  return acquire_for_in(session_folder(), name, timeout, std::move(stop));
}

Result<std::optional<NamedMutex>> NamedMutex::acquire_for_in(const std::filesystem::path& folder, std::string_view name,
                                                             std::chrono::milliseconds timeout, std::stop_token stop) {
  auto fd = open_lock_file(folder, name);
  if (!fd) return fd.error();
  NamedMutex handle(*fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto taken = try_lock(handle.fd_.get());
    if (!taken) return taken.error();
    if (*taken) return std::optional<NamedMutex>(std::move(handle));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<NamedMutex>();
    // Looked at between tries, so a stop ends the wait within one poll interval.
    if (stop.stop_requested()) return stopped("Waiting for the lock " + std::string(name));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

}  // namespace platform
