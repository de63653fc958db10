/*
 * Turns a pipeline's bus messages into latency passes and error callbacks on one thread. Stop and
 * latency requests are posted as named application messages on that same bus, so they are handled
 * in queue order with the pipeline's own.
 */
#include "platform/webrtc_bus.h"

#include <utility>

#include "platform/g_owned_gst.h"

namespace platform::webrtc::detail {

namespace {

constexpr const char* kStopBusThread = "tollvane-stop";
constexpr const char* kRecalculateLatency = "tollvane-recalculate-latency";

}  // namespace

Status BusWatch::start(GstElement* pipeline, std::function<void()> on_error) {
  // Set before the thread starts, which reads both fields without a lock. No reference is taken,
  // so the pipeline must outlive the watch.
  pipeline_ = pipeline;
  on_error_ = std::move(on_error);
  TRY_ASSIGN(thread_, OwnedThread::start([this](std::stop_token stop) {
    // If stop was already requested, this posts at once and the message stays queued until watch()
    // pops it.
    std::stop_callback wake(stop, [this] { post(kStopBusThread); });
    watch();
  }));
  return {};
}

void BusWatch::recalculate_latency() { post(kRecalculateLatency); }

void BusWatch::post(const char* what) {
  gst_element_post_message(pipeline_,
                           gst_message_new_application(GST_OBJECT(pipeline_), gst_structure_new_empty(what)));
}

void BusWatch::watch() {
  GOwned<GstBus> bus(gst_element_get_bus(pipeline_));
  for (bool stop = false; !stop;) {
    // Messages outside the mask are discarded while waiting.
    GOwned<GstMessage> msg(gst_bus_timed_pop_filtered(
        bus.get(), GST_CLOCK_TIME_NONE,
        static_cast<GstMessageType>(GST_MESSAGE_LATENCY | GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION)));
    if (msg == nullptr) continue;
    if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_LATENCY) {
      gst_bin_recalculate_latency(GST_BIN(pipeline_));
    } else if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) {
      // An element of the connection failed: the call cannot go on.
      on_error_();
    } else if (const GstStructure* what = gst_message_get_structure(msg.get())) {
      // Only this ends the loop; after an error it keeps running, so on_error_ can be called
      // again.
      if (gst_structure_has_name(what, kStopBusThread)) stop = true;
      else if (gst_structure_has_name(what, kRecalculateLatency)) gst_bin_recalculate_latency(GST_BIN(pipeline_));
    }
  }
}

}  // namespace platform::webrtc::detail
