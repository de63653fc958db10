#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "platform/owned_thread.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

// A lock named like "Local\Name", shared by every process that looks in the same lock folder (the session's by
// default, a data folder's on request). Held while the object lives; the kernel releases it when its owner dies, so
// an abandoned lock is simply free again. Each acquisition opens its own handle, so two acquisitions conflict even
// inside one process (re-entrancy is the caller's business).
class NamedMutex {
 public:
  // Takes the lock if nobody holds it; nullopt when another handle holds it.
  static Result<std::optional<NamedMutex>> try_acquire(std::string_view name);
  // Waits up to `timeout` for the lock; nullopt when it stayed taken. A stop of `stop` (the thread's current one
  // unless given) ends the wait at once with an Interrupted error; a lock that is free is still taken.
  static Result<std::optional<NamedMutex>> acquire_for(std::string_view name, std::chrono::milliseconds timeout,
                                                       std::stop_token stop = current_stop());

  // The same in `folder` (session_folder() or data_folder_locks()) instead of the session's folder.
  static Result<std::optional<NamedMutex>> acquire_for_in(const std::filesystem::path& folder, std::string_view name,
                                                          std::chrono::milliseconds timeout,
                                                          std::stop_token stop = current_stop());

  // The session's lock folder, where the locks above live: "secure-tollvane" in $XDG_RUNTIME_DIR; without one,
  // the application-data folder's lock folder. Never the shared /tmp. Empty when neither folder is known.
  static std::filesystem::path session_folder();
  // The lock folder of a data folder ("Locks" in it), for locks that guard that folder's files: they depend on the
  // data folder alone, and only its owner can write there.
  static std::filesystem::path data_folder_locks(const std::filesystem::path& data_folder);
  // The lock file that stands for `name` in the session's folder (created on first use; it must be private).
  static Result<std::filesystem::path> lock_path(std::string_view name);
  // The same in another folder.
  static Result<std::filesystem::path> lock_path_in(const std::filesystem::path& folder, std::string_view name);

  NamedMutex(NamedMutex&&) noexcept = default;
  NamedMutex& operator=(NamedMutex&&) noexcept = default;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  // Closing the only handle of the open file drops the lock; the file stays for the next user.
  ~NamedMutex() = default;

 private:
  explicit NamedMutex(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace platform
