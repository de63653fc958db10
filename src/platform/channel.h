#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// Thread-safe FIFO queues between threads: bounded (a value that finds the queue full is refused) or unbounded.
// The receiving side learns when every sender is gone; senders learn when the receiver is gone.
namespace platform {

enum class SendResult { Sent, Full, Closed };
enum class RecvResult { Received, Empty, Closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Never blocks.
  SendResult try_send(T value) {
    if (!s_) return SendResult::Closed;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return SendResult::Closed;
      if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return SendResult::Full;
      s_->items.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return SendResult::Sent;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

  // Drops this sender; the receiver sees Closed once the last one is gone and the queue is empty.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      --s_->senders;
    }
    s_->ready.notify_all();
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Never blocks.
  RecvResult try_recv(T& out) {
    if (!s_) return RecvResult::Closed;
    std::lock_guard lock(s_->mutex);
    return take(out);
  }

  std::optional<T> try_recv() {
    T out{};
    if (try_recv(out) == RecvResult::Received) return out;
    return std::nullopt;
  }

  // Waits up to `timeout` for a value.
  template <class Rep, class Period>
  RecvResult recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return RecvResult::Closed;
    std::unique_lock lock(s_->mutex);
    s_->ready.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(out);
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->items.size();
  }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      s_->items.clear();
    }
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  RecvResult take(T& out) {
    if (!s_->items.empty()) {
      out = std::move(s_->items.front());
      s_->items.pop_front();
      return RecvResult::Received;
    }
    return s_->senders == 0 ? RecvResult::Closed : RecvResult::Empty;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A new queue; capacity 0 makes it unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace platform
