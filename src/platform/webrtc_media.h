#pragma once

// The media part of platform::webrtc: our RTP caps, descriptions to and from the stack's, and the tracks. Only
// the webrtc files include this header.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/channel.h"
#include "platform/g_owned_gst.h"
#include "platform/webrtc.h"

namespace platform::webrtc::detail {

std::string lower(std::string s);
bool has_feedback(const CodecParameters& codec, std::string_view type);
// Caps of our own RTP: webrtcbin builds the m-line from them (payload type, rtpmap, ssrc).
GOwned<GstCaps> rtp_caps(const CodecParameters& codec, std::uint32_t ssrc);
Result<GOwned<GstWebRTCSessionDescription>> to_gst(const SessionDescription& d);
SessionDescription from_gst(const GstWebRTCSessionDescription* d);

// ------------------------------------------------------------------------------------------- tracks --

// A track's packets enter the connection on a source pad of our own that the writer's thread pushes
// through the send path (RTP session, SRTP, ICE) itself: no queue and no streaming thread of its own, so a
// packet costs no hand-over between threads.
class GstLocalTrack final : public LocalTrack {
 public:
  explicit GstLocalTrack(TrackSettings settings) : settings_(std::move(settings)) {}
  ~GstLocalTrack() override { unbind(); }

  Status write_rtp(const rtp::Packet& packet) override;

  const TrackSettings& settings() const override { return settings_; }

  // The pad feeding one connection's pipeline; a track belongs to one connection at a time.
  void bind(GstPad* pad, GstElement* pipeline, std::uint32_t wire_ssrc) {
    unbind();
    std::lock_guard lock(mutex_);
    pad_.reset(GST_PAD(gst_object_ref(pad)));
    pipeline_.reset(GST_ELEMENT(gst_object_ref(pipeline)));
    wire_ssrc_ = wire_ssrc;
    wire_payload_type_ = settings_.codec.payload_type;
  }
  std::uint8_t wire_payload_type() {
    std::lock_guard lock(mutex_);
    return wire_payload_type_;
  }
  void set_wire_payload_type(std::uint8_t payload_type) {
    std::lock_guard lock(mutex_);
    wire_payload_type_ = payload_type;
  }
  void unbind() {
    std::lock_guard lock(mutex_);
    pad_.reset();
    pipeline_.reset();
  }

 private:
  TrackSettings settings_;
  std::mutex mutex_;
  GOwned<GstPad> pad_;
  GOwned<GstElement> pipeline_;
  std::uint32_t wire_ssrc_ = 0;
  std::uint8_t wire_payload_type_ = 0;
};

std::shared_ptr<RemoteTrack> make_remote_track(Receiver<RemoteEvent> events);

// The appsink side of one remote track: lives with the connection, ends the track when it closes.
struct RemoteFeed {
  std::mutex mutex;
  Sender<RemoteEvent> events;
  void push(RemoteEvent event) {
    std::lock_guard lock(mutex);
    events.try_send(std::move(event));  // a full queue drops the event, as a lossy network would
  }
  void end() {
    std::lock_guard lock(mutex);
    events.reset();
  }
};

}  // namespace platform::webrtc::detail
