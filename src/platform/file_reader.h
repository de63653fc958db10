#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform::fs {

enum class FileType { Regular, Directory, Link, Other };

struct Metadata {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
};

// A file opened for reading by name without following a link in the last component: a link is reported as a
// link, never as what it points to, so callers can refuse it. A FIFO or device does not block the open.
class Reader {
 public:
  static Result<Reader> open(const std::filesystem::path& path);

  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() = default;

  Result<Metadata> metadata() const;
  // Reads until the end of the file or until `limit` bytes arrived, whichever is first.
  Result<std::string> read_up_to(std::size_t limit);

 private:
  explicit Reader(int fd) : fd_(fd) {}
  UniqueFd fd_;  // none for a link, which is never opened itself
};

}  // namespace platform::fs
