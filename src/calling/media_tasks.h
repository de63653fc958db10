#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calling/diagnostics.h"
#include "calling/tasks.h"
#include "platform/channel.h"
#include "platform/webrtc.h"

// The two tasks that move a call's speech: microphone frames out as Opus in RTP, the peer's RTP back
// into playback frames, with loss concealment.
namespace voice_call {

// One mono 48 kHz frame of float samples in [-1, 1]; capture frames hold 960 samples (20 ms).
using Frame = std::vector<float>;

inline constexpr std::uint8_t kPayloadType = 111;
inline constexpr std::uint32_t kSsrc = 0x13572468;
inline constexpr int kFrameSamples = 960;
inline constexpr int kMaxDecodedSamples = 5760;
inline constexpr unsigned kMaxConcealedFrames = 10;
inline constexpr float kNonzeroThreshold = 0.00001f;

// The RTP packet the send task writes for one encoded frame.
platform::rtp::Packet outgoing_packet(std::uint16_t sequence_number, std::uint32_t timestamp,
                                      std::vector<std::uint8_t> payload);

// The receive side's view of sequence numbers: what to do with each arriving packet.
class SequenceTable {
 public:
  struct Step {
    bool accept = true;    // false: a duplicate or a late packet, dropped
    unsigned conceal = 0;  // frames to synthesise before decoding this packet
  };
  Step on_packet(std::uint16_t sequence_number);

 private:
  bool accepted_ = false;
  std::uint16_t expected_ = 0;
};

// Runs until the capture queue closes, a failure (reported once on `failures`) or cancellation.
void send_task(platform::Receiver<Frame> capture, platform::Sender<std::string> failures,
               std::shared_ptr<std::atomic<bool>> mute, std::shared_ptr<platform::webrtc::LocalTrack> track,
               std::shared_ptr<SharedCounts> counts, const TaskControl& control);

// Runs until a failure (the track's end and eight silent seconds included) or cancellation.
void receive_task(platform::Sender<Frame> playback, platform::Sender<std::string> failures,
                  std::shared_ptr<platform::webrtc::RemoteTrack> track, std::shared_ptr<SharedCounts> counts,
                  const TaskControl& control);

}  // namespace voice_call
