/*
 * Translates between this platform's WebRTC types and GStreamer's, and carries audio packets to
 * and from a connection. Codec parameters become RTP caps, and session descriptions are parsed
 * from SDP text and printed back to it. A local track rewrites each packet's SSRC and payload type
 * to the bound connection's and pushes it on the caller's thread, while a remote track is the
 * reading end of an event channel. The codec registry takes audio only and keeps payload types
 * unique.
 */
#include "platform/webrtc_media.h"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cctype>

namespace platform::webrtc {

namespace detail {

std::string lower(std::string s) {
  // std::tolower is undefined for negative arguments other than EOF, and a plain char above 127
  // may be negative, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only an entry without a parameter matches: "nack" finds plain nack, but not nack with the
// parameter "pli".
bool has_feedback(const CodecParameters& codec, std::string_view type) {
  return std::any_of(codec.rtcp_feedback.begin(), codec.rtcp_feedback.end(),
                     [&](const RtcpFeedback& f) { return f.type == type && f.parameter.empty(); });
}

GOwned<GstCaps> rtp_caps(const CodecParameters& codec, std::uint32_t ssrc) {
  std::string mime = codec.mime_type;
  // "audio/opus" yields "opus". Without a slash, npos + 1 wraps to 0 and the whole string is
  // taken.
  std::string name = mime.substr(mime.find('/') + 1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The variadic call reads each value by the GType before it, so the numbers must be passed as
  // exactly int, and a null pointer ends the list.
  GOwned<GstCaps> caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                      G_TYPE_STRING, name.c_str(), "payload", G_TYPE_INT, int{codec.payload_type},
                                      "clock-rate", G_TYPE_INT, static_cast<int>(codec.clock_rate), nullptr));
  // The channel count travels as text in the caps; zero leaves the field out.
  if (codec.channels > 0) {
    std::string channels = std::to_string(codec.channels);
    gst_caps_set_simple(caps.get(), "encoding-params", G_TYPE_STRING, channels.c_str(), nullptr);
  }
  gst_caps_set_simple(caps.get(), "ssrc", G_TYPE_UINT, static_cast<guint>(ssrc), nullptr);
  return caps;
}

Result<GOwned<GstWebRTCSessionDescription>> to_gst(const SessionDescription& d) {
  GstWebRTCSDPType type;
  switch (d.type) {
    case SdpType::Offer: type = GST_WEBRTC_SDP_TYPE_OFFER; break;
    case SdpType::Pranswer: type = GST_WEBRTC_SDP_TYPE_PRANSWER; break;
    case SdpType::Answer: type = GST_WEBRTC_SDP_TYPE_ANSWER; break;
    case SdpType::Rollback: type = GST_WEBRTC_SDP_TYPE_ROLLBACK; break;
    default: return Error::other("invalid description type");
  }
  GstSDPMessage* parsed = nullptr;
  const bool valid = gst_sdp_message_new_from_text(d.sdp.c_str(), &parsed) == GST_SDP_OK;
  // Ownership is taken before the result is checked, so a message left behind by a failed parse is
  // freed too.
  GOwned<GstSDPMessage> sdp(parsed);
  if (!valid || sdp == nullptr) return Error::other("invalid SDP text");
  // A rollback describes no media, so it alone may come without an m-line.
  if (gst_sdp_message_medias_len(sdp.get()) == 0 && d.type != SdpType::Rollback)
    return Error::other("SDP without media");
  // The description takes the message.
  return GOwned<GstWebRTCSessionDescription>(gst_webrtc_session_description_new(type, sdp.release()));
}

SessionDescription from_gst(const GstWebRTCSessionDescription* d) {
  SessionDescription out;
  switch (d->type) {
    case GST_WEBRTC_SDP_TYPE_OFFER: out.type = SdpType::Offer; break;
    case GST_WEBRTC_SDP_TYPE_PRANSWER: out.type = SdpType::Pranswer; break;
    case GST_WEBRTC_SDP_TYPE_ANSWER: out.type = SdpType::Answer; break;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: out.type = SdpType::Rollback; break;
    default: out.type = SdpType::Unspecified; break;
  }
  // GStreamer hands over a newly allocated string, which GOwned frees after the copy.
  GOwned<gchar> text(gst_sdp_message_as_text(d->sdp));
  out.sdp = text != nullptr ? text.get() : "";
  return out;
}

Status GstLocalTrack::write_rtp(const rtp::Packet& packet) {
  GOwned<GstPad> src;
  GOwned<GstElement> pipeline;
  std::uint32_t wire_ssrc = 0;
  std::uint8_t wire_payload_type = 0;
  {
    // The lock covers only the taking of references. They keep the pad and pipeline alive if
    // unbind runs meanwhile, and a slow push does not hold up bind or unbind.
    std::lock_guard lock(mutex_);
    // An unbound track drops the packet and reports success.
    if (pad_ == nullptr) return {};
    src.reset(GST_PAD(gst_object_ref(pad_.get())));
    pipeline.reset(GST_ELEMENT(gst_object_ref(pipeline_.get())));
    wire_ssrc = wire_ssrc_;
    wire_payload_type = wire_payload_type_;
  }
  std::vector<std::uint8_t> bytes = rtp::serialize(packet);
  // The connection's own SSRC and payload type go on the wire (bytes 8..11 and the low bits of byte 1).
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(wire_ssrc >> (24 - 8 * i));
  // The top bit is the RTP marker and stays: a marked packet with wire type 111 (0x6F) gets 0xEF.
  bytes[1] = static_cast<std::uint8_t>((bytes[1] & 0x80) | wire_payload_type);
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  // Stamped with the pipeline's running time, as a live source stamps what it captures.
  if (GOwned<GstClock> clock{gst_element_get_clock(pipeline.get())}) {
    const GstClockTime now = gst_clock_get_time(clock.get());
    const GstClockTime base = gst_element_get_base_time(pipeline.get());
    // With the clock at 5 s and a base time of 3 s the stamp is 2 s. The difference is unsigned,
    // so a clock behind the base would wrap; such a buffer goes out unstamped.
    if (now >= base) GST_BUFFER_PTS(buffer) = now - base;
  }
  pipeline.reset();
  // The push takes over the buffer whatever it returns, so a failure needs no unref here.
  const GstFlowReturn flow = gst_pad_push(src.get(), buffer);
  if (flow != GST_FLOW_OK) return Error::other(std::string("RTP write failed: ") + gst_flow_get_name(flow));
  return {};
}

namespace {

class GstRemoteTrack final : public RemoteTrack {
 public:
  explicit GstRemoteTrack(Receiver<RemoteEvent> events) : events_(std::move(events)) {}
  RemoteEvent next_event(std::chrono::milliseconds timeout) override {
    RemoteEvent event;
    // A closed channel reads as Ended and a wait that ran out as TimedOut, so the reader can tell
    // the end of a track from a pause.
    switch (events_.recv_for(event, timeout)) {
      case RecvResult::Received: return event;
      case RecvResult::Closed: return RemoteEvent{RemoteEvent::Kind::Ended, {}};
      case RecvResult::Empty: break;
    }
    return RemoteEvent{RemoteEvent::Kind::TimedOut, {}};
  }

 private:
  Receiver<RemoteEvent> events_;
};

}  // namespace

std::shared_ptr<RemoteTrack> make_remote_track(Receiver<RemoteEvent> events) {
  return std::make_shared<GstRemoteTrack>(std::move(events));
}

}  // namespace detail

using namespace detail;

std::string_view sdp_type_name(SdpType type) {
  switch (type) {
    case SdpType::Offer: return "offer";
    case SdpType::Pranswer: return "pranswer";
    case SdpType::Answer: return "answer";
    case SdpType::Rollback: return "rollback";
    case SdpType::Unspecified: break;
  }
  return "Unspecified";
}

// Searches through sdp_type_name, so both directions share one table. The match is case-sensitive:
// "Offer" gives nullopt.
std::optional<SdpType> sdp_type_from_name(std::string_view name) {
  for (SdpType t : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback, SdpType::Unspecified})
    if (sdp_type_name(t) == name) return t;
  return std::nullopt;
}

Status MediaEngine::register_codec(CodecParameters codec, MediaKind kind) {
  if (kind != MediaKind::Audio) return Error::other("only audio codecs are supported");
  const std::string mime = lower(codec.mime_type);
  // The length of "audio/" is 6, so a bare prefix without a subtype is refused.
  if (mime.rfind("audio/", 0) != 0 || mime.size() == 6) return Error::other("invalid codec MIME type");
  // RTP has seven bits for the payload type, so 127 is the highest.
  if (codec.clock_rate == 0 || codec.payload_type > 127) return Error::other("invalid codec parameters");
  for (const auto& c : audio_codecs_)
    if (c.payload_type == codec.payload_type) return Error::other("payload type already registered");
  audio_codecs_.push_back(std::move(codec));
  return {};
}

MediaEngine default_media_engine() { return MediaEngine{}; }

Status register_default_interceptors(InterceptorRegistry& registry, const MediaEngine&) {
  registry.nack_generator = true;
  registry.nack_responder = true;
  registry.receiver_reports = true;
  registry.sender_reports = true;
  registry.congestion_feedback = true;
  return {};
}

std::shared_ptr<LocalTrack> make_local_track(TrackSettings settings) {
  return std::make_shared<GstLocalTrack>(std::move(settings));
}

}  // namespace platform::webrtc
