#pragma once

// GOwned for the GStreamer objects of platform::webrtc.

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/nice.h>

#include "platform/g_owned.h"

namespace platform {

TOLLVANE_G_RELEASE(GstElement, gst_object_unref);
TOLLVANE_G_RELEASE(GstElementFactory, gst_object_unref);
TOLLVANE_G_RELEASE(GstPad, gst_object_unref);
TOLLVANE_G_RELEASE(GstBus, gst_object_unref);
TOLLVANE_G_RELEASE(GstClock, gst_object_unref);
TOLLVANE_G_RELEASE(GstWebRTCRTPTransceiver, gst_object_unref);
TOLLVANE_G_RELEASE(NiceAgent, g_object_unref);
TOLLVANE_G_RELEASE(GstCaps, gst_caps_unref);
TOLLVANE_G_RELEASE(GstPromise, gst_promise_unref);
TOLLVANE_G_RELEASE(GstMessage, gst_message_unref);
TOLLVANE_G_RELEASE(GstSample, gst_sample_unref);
TOLLVANE_G_RELEASE(GstStructure, gst_structure_free);
TOLLVANE_G_RELEASE(GstSDPMessage, gst_sdp_message_free);
TOLLVANE_G_RELEASE(GstWebRTCSessionDescription, gst_webrtc_session_description_free);
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
TOLLVANE_G_RELEASE(GValueArray, g_value_array_free);
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace platform
