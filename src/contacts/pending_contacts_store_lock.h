#pragma once

#include <optional>

#include "platform/named_mutex.h"
#include "platform/result.h"

namespace pending_contacts {

// The cross-process lock around every read-modify-write of the pending invitations and the contact names.
// The thread that holds it may take it again (each guard releases its own acquisition); other threads and
// processes wait for it. A guard is released on the thread that acquired it. The lock belongs to the data folder:
// its file lies in the folder's lock folder.
class StoreLock {
 public:
  static constexpr const char* kName = "Local\\SecureTollvanePendingStore";
  static constexpr int kWaitMs = 3000;

  // Waits up to 3000 ms; "Invitation storage busy; retry" when the lock stayed taken.
  static platform::Result<StoreLock> acquire();

  StoreLock(StoreLock&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  StoreLock() : active_(true) {}
  bool active_ = false;
};

}  // namespace pending_contacts
