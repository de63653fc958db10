#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::fs {

namespace {

Error too_large() {
  return Error(ErrorKind::FileTooLarge, "File too large: more than " + std::to_string(kMaxReadBytes) + " bytes");
}

}  // namespace

Result<File> File::create_new(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno);
  return File(fd);
}

Status File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return Error(ErrorKind::WriteZero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status File::sync() {
  if (::fsync(fd_.get()) != 0) return Error::from_errno(errno);
  return {};
}

Status File::close() { return fd_.close(); }

Error error_from(const std::error_code& ec) {
  // Only these two categories carry errno numbers on POSIX; a number from another category would
  // be misread, so just its message is kept.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return Error::from_errno(ec.value());
  return Error::other(ec.message());
}

// Each missing folder is made 0700 from the start (never a wider mode tightened later): what the data folder holds,
// even the names of its files, is the user's alone. Folders that exist keep their mode.
Status create_directories(const std::filesystem::path& dir) {
  std::filesystem::path path;
  for (const auto& part : dir) {
    path /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO in the file's place cannot stall the open; what is read must be a regular file.
  UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!owned.valid()) return Error::from_errno(errno);
  const int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::InvalidInput, "Not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxReadBytes) return too_large();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::from_errno(errno);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    // The file may grow while it is read; the bound holds for what is read, not only for the size seen first.
    if (out.size() + static_cast<std::size_t>(n) > kMaxReadBytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only a missing file becomes an empty optional. Other failures, such as a denied permission,
  // stay errors, so an unreadable file is not taken for one that was never written.
  if (bytes.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
  return bytes.error();
}

Status sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::from_errno(errno);
  if (::fsync(fd.get()) != 0) return Error::from_errno(errno);
  return {};
}

Result<EntryChange> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::from_errno(errno);
  return EntryChange{sync_directory(to.parent_path())};
}

Result<EntryChange> hard_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (::link(target.c_str(), link.c_str()) != 0) return Error::from_errno(errno);
  return EntryChange{sync_directory(link.parent_path())};
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return Error::from_errno(errno);
  return {};
}

// O_NONBLOCK makes a FIFO without a reader fail in open() itself; one that has a reader opens and
// is then refused by the type check.
Result<File> File::open_emptied(const std::filesystem::path& path) {
  // Not truncated on open: a FIFO or device must be refused before anything is done to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return Error::from_errno(errno);
  // From here on the File owns the descriptor, so the error returns below close it.
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::InvalidInput, "Not a regular file");
  if (::ftruncate(fd, 0) != 0) return Error::from_errno(errno);
  return file;
}

Status overwrite_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = File::open_emptied(path);
  if (!file) return file.error();
  if (auto s = file->write_all(bytes); !s) return s;
  return file->close();
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = File::create_new(path);
  if (!file) return file.error();
  // Nothing here removes the file when this or a later step fails, so a second attempt at the same
  // path gets AlreadyExists.
  if (auto s = file->write_all(bytes); !s) return s;
  if (auto s = file->sync(); !s) return s;
  return file->close();
}

}  // namespace platform::fs
