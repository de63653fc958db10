/*
 * Supplies the two ends of a call's media without a transport. The remote track hands out events
 * that the test has queued in a channel, so the test can feed it while a receive task waits in
 * next_event(). The local track keeps the packets written to it behind a mutex, since a send task
 * writes while the test reads.
 */
#pragma once

#include <mutex>
#include <vector>

#include "platform/channel.h"
#include "platform/webrtc.h"

namespace calls_test {

// A remote track fed by the test.
class ScriptedRemoteTrack : public platform::webrtc::RemoteTrack {
 public:
  ScriptedRemoteTrack() {
    auto [s, r] = platform::channel<platform::webrtc::RemoteEvent>();
    feed_ = std::move(s);
    events_ = std::move(r);
  }
  void packet(std::uint16_t seq, std::vector<std::uint8_t> payload) {
    platform::webrtc::RemoteEvent e;
    e.kind = platform::webrtc::RemoteEvent::Kind::Packet;
    // Only the sequence number, type and payload are set; the other header fields keep their
    // defaults.
    e.packet.sequence_number = seq;
    e.packet.payload_type = 111;
    e.packet.payload = std::move(payload);
    feed_.try_send(std::move(e));
  }
  void other() { feed_.try_send(platform::webrtc::RemoteEvent{platform::webrtc::RemoteEvent::Kind::Other, {}}); }
  // Drops the sender, which closes the channel. next_event() turns that into Ended, after the
  // events still queued.
  void end() { feed_.reset(); }

  platform::webrtc::RemoteEvent next_event(std::chrono::milliseconds timeout) override {
    platform::webrtc::RemoteEvent e;
    switch (events_.recv_for(e, timeout)) {
      case platform::RecvResult::Received: return e;
      case platform::RecvResult::Closed: return {platform::webrtc::RemoteEvent::Kind::Ended, {}};
      // Nothing came within the timeout. This is kept apart from Ended, because the track is still
      // open and may deliver later.
      case platform::RecvResult::Empty: break;
    }
    return {platform::webrtc::RemoteEvent::Kind::TimedOut, {}};
  }

 private:
  platform::Sender<platform::webrtc::RemoteEvent> feed_;
  platform::Receiver<platform::webrtc::RemoteEvent> events_;
};

// A local track that records what it is given, or refuses it.
class RecordingLocalTrack : public platform::webrtc::LocalTrack {
 public:
  platform::Status write_rtp(const platform::rtp::Packet& packet) override {
    std::lock_guard lock(mutex_);
    // Checked before storing, so a refused packet never appears in packets(). Once set, the
    // refusal lasts for the life of the track.
    if (refuse_) return platform::Error::other("transport closed");
    packets_.push_back(packet);
    return {};
  }
  const platform::webrtc::TrackSettings& settings() const override { return settings_; }
  void refuse() {
    std::lock_guard lock(mutex_);
    refuse_ = true;
  }
  std::vector<platform::rtp::Packet> packets() {
    // Hands out a copy, so the test can walk it while the task goes on writing.
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  std::mutex mutex_;
  bool refuse_ = false;
  std::vector<platform::rtp::Packet> packets_;
  platform::webrtc::TrackSettings settings_;
};

}  // namespace calls_test
