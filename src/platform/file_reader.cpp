#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::fs {

Result<Reader> Reader::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int e = errno;
    // O_NOFOLLOW refuses a link with ELOOP; tell that apart from a loop further up the path.
    struct stat st {};
    if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Reader(-1);
    return Error::from_errno(e);
  }
  // Non-blocking only mattered for the open; reads of what was opened block as usual.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::from_errno(errno);
  return Reader(fd.release());
}

Result<Metadata> Reader::metadata() const {
  if (!fd_.valid()) return Metadata{FileType::Link, 0};
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Error::from_errno(errno);
  Metadata m;
  m.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISREG(st.st_mode)) m.type = FileType::Regular;
  else if (S_ISDIR(st.st_mode)) m.type = FileType::Directory;
  else m.type = FileType::Other;
  return m;
}

Result<std::string> Reader::read_up_to(std::size_t limit) {
  if (!fd_.valid()) return Error::from_errno(ELOOP);
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd_.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace platform::fs
