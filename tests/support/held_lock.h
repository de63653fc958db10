#pragma once

// A lock held by another process of ours, as another of our programs would hold it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/ready_child.h"

namespace test_support {

// A forked child takes the lock with `take` (what it returns keeps the lock; null: not taken) and holds it for
// `hold`, or until this is dropped when no hold is given. Dropping it waits for a child with a hold to end and
// kills one without.
class HeldLock {
 public:
  using Take = std::function<std::shared_ptr<void>()>;
  explicit HeldLock(const Take& take, std::optional<std::chrono::milliseconds> hold = std::nullopt);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Whether the child holds it (or held it, once it has ended).
  bool ok() const { return child_.ready(); }
  // Until the child has ended (at once for a child without a hold: it is ended).
  void wait();

 private:
  std::optional<std::chrono::milliseconds> hold_;
  ReadyChild child_;
};

// A Take from a try_lock-shaped function: Result<std::optional<Lock>>, the lock when it was free.
template <class TryLock>
HeldLock::Take taking(TryLock try_lock) {
  return [try_lock]() -> std::shared_ptr<void> {
    auto lock = try_lock();
    if (!lock || !*lock) return nullptr;
    return std::make_shared<std::decay_t<decltype(**lock)>>(std::move(**lock));
  };
}

}  // namespace test_support
