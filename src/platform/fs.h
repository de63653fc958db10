#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

// File-system operations with the guarantees the state files rely on: create-new, flush to the disk,
// replace in one step, publish by hard link.
namespace platform::fs {

// An open file descriptor, closed when dropped.
class File {
 public:
  // Opens a file that must not exist yet (O_CREAT | O_EXCL), for writing.
  static Result<File> create_new(const std::filesystem::path& path);
  // Opens a regular file for writing, created if missing and emptied; a link in its place is not followed and
  // anything but a regular file is refused without blocking.
  static Result<File> open_emptied(const std::filesystem::path& path);

  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() = default;

  Status write_all(std::string_view bytes);
  // Data and metadata to the disk.
  Status sync();
  Status close();

 private:
  explicit File(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// Creates the folder and all missing ancestors, each private to the user (0700).
Status create_directories(const std::filesystem::path& dir);

// Far above any file the application reads whole; a larger one is refused before it is read.
inline constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;

// Reads the whole of a regular file as bytes. A folder, a FIFO or a device is refused without blocking, and a
// file longer than kMaxReadBytes fails with "File too large: ...".
Result<std::string> read_file(const std::filesystem::path& path);

// The same, with a file that does not exist read as none (state files that were never written).
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// A folder entry that was changed. The change is in place whatever `flushed` says: that is the outcome of
// writing the folder through to the disk afterwards, which can fail once the rename or link has happened.
struct EntryChange {
  Status flushed;
};

// Replaces `to` by `from` in one step and flushes the folder entry (the move is written through). An error
// means nothing moved: `to` keeps what it held.
Result<EntryChange> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `link` as a second name of `target`; fails with "already exists" when `link` exists. An error means
// no link was made.
Result<EntryChange> hard_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Flushes a folder's entries to the disk.
Status sync_directory(const std::filesystem::path& dir);

// Removes a file; the result is for callers that care, most ignore it.
Status remove_file(const std::filesystem::path& path);

// Writes `bytes` into the file that File::open_emptied opens (a plain write, not a replacement), so a link in
// the file's place never takes the write elsewhere.
Status overwrite_file(const std::filesystem::path& path, std::string_view bytes);

// Creates a new file holding exactly `bytes`, flushed to the disk. The file must not exist yet.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

Error error_from(const std::error_code& ec);

}  // namespace platform::fs
