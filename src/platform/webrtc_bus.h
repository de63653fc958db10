#pragma once

// The bus part of platform::webrtc: one connection's pipeline bus, watched on a thread of its own. Only the webrtc
// files include this header.

#include <gst/gst.h>

#include <functional>

#include "platform/owned_thread.h"
#include "platform/result.h"

namespace platform::webrtc::detail {

// Latency changes are redistributed here, never on a streaming thread, and an element's failure is reported. The
// thread sleeps until a message comes: no wake-ups of its own during a call.
class BusWatch {
 public:
  BusWatch() = default;
  ~BusWatch() { stop(); }
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  // Watches `pipeline`'s bus until stop; `on_error` runs on the watching thread.
  Status start(GstElement* pipeline, std::function<void()> on_error);
  // Asks for a latency pass, as after the transport's sink was linked.
  void recalculate_latency();
  // Ends the watch and waits for it. Before the pipeline goes to NULL, which drops what is posted on its bus.
  void stop() { thread_.join(); }

 private:
  void post(const char* what);
  void watch();

  GstElement* pipeline_ = nullptr;
  std::function<void()> on_error_;
  // The thread's stop posts the message that ends the watch, so the wait for the next message sees it.
  OwnedThread thread_;
};

}  // namespace platform::webrtc::detail
