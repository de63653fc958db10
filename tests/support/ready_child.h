#pragma once

// A forked child of the test that says once it is ready: what stands in for another program of ours, or
// another program on the display, while the test looks at what the product does beside it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace test_support {

class ReadyChild {
 public:
  // Runs in the child; tells the parent it is ready (false when the parent is gone). The child ends with 0
  // when the body returns.
  using Ready = std::function<bool()>;
  using Body = std::function<void(const Ready& ready)>;

  // Forks and waits for the child to say it is ready, at most `limit` (none: until it says so or ends).
  explicit ReadyChild(const Body& body, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Kills a child that still runs.
  ~ReadyChild() { kill(); }
  ReadyChild(const ReadyChild&) = delete;
  ReadyChild& operator=(const ReadyChild&) = delete;

  // Whether the child said it was ready in time.
  bool ready() const { return ready_; }
  // Until the child has ended of itself.
  void wait();
  // Ends the child at once and waits for it.
  void kill();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test_support
