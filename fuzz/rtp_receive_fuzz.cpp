// The receiving side of a call: datagrams as a peer may send them, read as RTP and played through the receive
// task (sequence handling, loss concealment, Opus decoding). Each input is a run of packets, each preceded by
// its length in two bytes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "calling/media_tasks.h"
#include "fuzz_support.h"
#include "platform/rtp.h"

namespace {

using platform::webrtc::RemoteEvent;

// Hands out the events it was given, then reports the end of the stream.
class RecordedTrack : public platform::webrtc::RemoteTrack {
 public:
  explicit RecordedTrack(std::deque<RemoteEvent> events) : events_(std::move(events)) {}
  RemoteEvent next_event(std::chrono::milliseconds) override {
    if (events_.empty()) return {RemoteEvent::Kind::Ended, {}};
    RemoteEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::deque<RemoteEvent> events_;
};

bool same(const platform::rtp::Packet& a, const platform::rtp::Packet& b) {
  return a.marker == b.marker && a.payload_type == b.payload_type && a.sequence_number == b.sequence_number &&
         a.timestamp == b.timestamp && a.ssrc == b.ssrc && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::Input in(data, size);
  std::deque<RemoteEvent> events;
  while (!in.empty() && events.size() < 64) {
    const std::size_t length = in.u16() % 1500;
    const auto datagram = in.take(length);
    auto packet = platform::rtp::parse(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()));
    RemoteEvent event;
    if (packet) {
      // What our own sender writes reads back as the same packet.
      auto again = platform::rtp::parse(platform::rtp::serialize(*packet));
      fuzz_support::check(again && same(*again, *packet), "a serialized packet reads back differently");
      event.kind = RemoteEvent::Kind::Packet;
      event.packet = std::move(*packet);
    } else {
      event.kind = RemoteEvent::Kind::Other;
    }
    events.push_back(std::move(event));
  }

  auto [playback, played] = platform::channel<voice_call::Frame>(16);
  auto [failures, failed] = platform::channel<std::string>();
  auto counts = std::make_shared<voice_call::SharedCounts>();
  voice_call::TaskControl control;
  voice_call::receive_task(std::move(playback), std::move(failures),
                           std::make_shared<RecordedTrack>(std::move(events)), counts, control);
  return 0;
}
