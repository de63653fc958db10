#include "contacts/pending_contacts_store_lock.h"

#include <chrono>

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
  auto mutex = platform::NamedMutex::acquire_for(kName, std::chrono::milliseconds(kWaitMs));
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
