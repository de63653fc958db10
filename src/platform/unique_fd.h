#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/error.h"
#include "platform/result.h"

namespace platform {

// A file descriptor that belongs to its holder: closed when the holder drops it or takes another. The one owner of
// a descriptor in the platform layer; a negative value holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held, if any, and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, for a caller that must know whether the close failed (a late write error shows there).
  Status close() {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return Error::from_errno(errno);
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace platform
