#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/rtp.h"

// WebRTC peer connections for one audio track whose RTP packets the application builds and reads itself.
// ICE (UDP only), DTLS-SRTP, RTCP and the SDP text are the stack's business. Descriptions are complete:
// every candidate gathered is inside them, none travels on its own.
namespace platform::webrtc {

enum class ConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
enum class GatheringState { Unspecified, New, Gathering, Complete };
enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };
enum class MediaKind { Audio, Video };

// "offer", "pranswer", "answer", "rollback"; "Unspecified" for the value no description should carry.
std::string_view sdp_type_name(SdpType type);
std::optional<SdpType> sdp_type_from_name(std::string_view name);

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
};

struct RtcpFeedback {
  std::string type;
  std::string parameter;
};

struct CodecParameters {
  std::string mime_type;  // "audio/opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::uint8_t payload_type = 0;
};

class MediaEngine {
 public:
  // Only audio codecs that the stack can carry as RTP are accepted.
  Status register_codec(CodecParameters codec, MediaKind kind);
  const std::vector<CodecParameters>& audio_codecs() const { return audio_codecs_; }

 private:
  std::vector<CodecParameters> audio_codecs_;
};

MediaEngine default_media_engine();

// Which of the stack's RTP/RTCP helpers run for a connection.
struct InterceptorRegistry {
  bool nack_generator = false;
  bool nack_responder = false;
  bool receiver_reports = false;
  bool sender_reports = false;
  bool congestion_feedback = false;
};

Status register_default_interceptors(InterceptorRegistry& registry, const MediaEngine& engine);

// Initialises the stack and makes this process's DTLS certificate, which every connection shares: its key
// takes from a fraction of a second to well over one to generate, so it is made ahead of the first call.
Status prepare();

// RTCP resend requests (NACK) that this process's closed connections sent and received, for measurements.
struct FeedbackCounts {
  std::uint64_t nack_sent = 0;
  std::uint64_t nack_received = 0;
};
FeedbackCounts feedback_counts();

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port"
  std::string username;
  std::string credential;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
};

// A local track that takes ready-made RTP packets.
struct TrackSettings {
  std::string stream_id;
  std::string track_id;
  std::string label;
  MediaKind kind = MediaKind::Audio;
  std::uint32_t ssrc = 0;
  CodecParameters codec;
};

class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  // Hands one packet to the connection, which puts its own SSRC on the wire (drawn per connection, so
  // that two peers with the same track settings never collide); packets written before the track is
  // added are dropped.
  virtual Status write_rtp(const rtp::Packet& packet) = 0;
  virtual const TrackSettings& settings() const = 0;
};

std::shared_ptr<LocalTrack> make_local_track(TrackSettings settings);

struct RemoteEvent {
  enum class Kind { Packet, Other, Ended, TimedOut };
  Kind kind = Kind::TimedOut;
  rtp::Packet packet;  // for Kind::Packet
};

class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  // Waits at most `timeout` for the next event; Ended once the connection is closed or the stream ends.
  virtual RemoteEvent next_event(std::chrono::milliseconds timeout) = 0;
};

// Events of a connection, called on the stack's own threads; they must not wait. None is delivered once
// `PeerConnection::close` has returned.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void on_negotiation_needed() {}
  virtual void on_ice_candidate(const std::string& /*candidate*/) {}
  virtual void on_ice_gathering_state_change(GatheringState /*state*/) {}
  virtual void on_peer_connection_state_change(ConnectionState /*state*/) {}
  virtual void on_track(std::shared_ptr<RemoteTrack> /*track*/) {}
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Local UDP bind addresses: "0.0.0.0:0" for every IPv4 address of the machine's interfaces, or one IPv4
  // address (loopback included, which the ICE agent leaves out otherwise) with port 0.
  static Result<std::shared_ptr<PeerConnection>> build(const Configuration& configuration, const MediaEngine& engine,
                                                       const InterceptorRegistry& registry,
                                                       std::shared_ptr<Handler> handler,
                                                       const std::vector<std::string>& bind_addresses);

  virtual Status add_track(std::shared_ptr<LocalTrack> track) = 0;
  virtual Result<SessionDescription> create_offer() = 0;
  virtual Result<SessionDescription> create_answer() = 0;
  virtual Status set_local_description(const SessionDescription& description) = 0;
  virtual Status set_remote_description(const SessionDescription& description) = 0;
  // The local description with every candidate gathered so far, or none before one is set.
  virtual std::optional<SessionDescription> local_description() = 0;
  virtual void close() = 0;
};

}  // namespace platform::webrtc
