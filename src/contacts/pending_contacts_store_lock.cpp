#include "contacts/pending_contacts_store_lock.h"

#include <chrono>

#include "core/local_settings.h"

namespace pending_contacts {

namespace {

// This thread's hold on the named mutex: the outermost guard owns it, inner guards only count.
struct Hold {
  int depth = 0;
  std::optional<platform::NamedMutex> mutex;
};
thread_local Hold hold;

}  // namespace

platform::Result<StoreLock> StoreLock::acquire() {
  if (hold.depth > 0) {
    ++hold.depth;
    return StoreLock();
  }
  // In the data folder it guards, not the session's folder: every process that reaches these files finds the same
  // lock there, however its environment names the folder, and another data folder has its own.
  auto data = local_settings::data_directory();
  if (!data) {
    // No data folder, no files to guard: the operation itself reports the missing folder in its own words.
    hold.depth = 1;
    return StoreLock();
  }
  auto mutex = platform::NamedMutex::acquire_for_in(platform::NamedMutex::data_folder_locks(*data), kName,
                                                    std::chrono::milliseconds(kWaitMs));
  if (!mutex) return mutex.error();
  if (!*mutex) return platform::Error::other("Invitation storage busy; retry");
  hold.mutex = std::move(**mutex);
  hold.depth = 1;
  return StoreLock();
}

StoreLock::~StoreLock() {
  if (!active_) return;
  if (--hold.depth == 0) hold.mutex.reset();
}

}  // namespace pending_contacts
