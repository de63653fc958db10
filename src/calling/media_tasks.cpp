/*
 * Two loops carry the speech: send_task turns each captured frame into one Opus packet, and
 * receive_task turns each accepted packet into a playback frame, preceded by synthesised frames
 * for packets that were lost. Both stop by returning, and they report a reason first unless they
 * were cancelled or the capture queue closed. They share the counters, locked for each update.
 * SequenceTable rules on a packet before it is decoded, because the Opus decoder carries state
 * from one packet to the next and needs them in order.
 */
#include "calling/media_tasks.h"

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace voice_call {

namespace {

using namespace std::chrono_literals;
using platform::webrtc::RemoteEvent;

constexpr auto kSilenceLimit = 8s;
// Waits are sliced so that a cancelled task notices it promptly.
constexpr auto kWaitSlice = 50ms;
constexpr int kPacketBufferBytes = 4000;

void report(platform::Sender<std::string>& failures, const char* prefix, const std::string& cause) {
  failures.try_send(prefix + cause);  // a closed queue means the call is already over
}

constexpr const char* kSendFailed = "Microphone send failed: ";
constexpr const char* kReceiveFailed = "Speaker receive failed: ";

}  // namespace

platform::rtp::Packet outgoing_packet(std::uint16_t sequence_number, std::uint32_t timestamp,
                                      std::vector<std::uint8_t> payload) {
  platform::rtp::Packet p;
  p.marker = false;
  p.payload_type = kPayloadType;
  p.sequence_number = sequence_number;
  p.timestamp = timestamp;
  p.ssrc = kSsrc;
  p.payload = std::move(payload);
  return p;
}

// The distance from the expected number is taken modulo 65536, so wrapping needs no special case:
// expecting 65535 and getting 1 gives 2, the two lost packets 65535 and 0. A packet from behind
// lands in the upper half: expecting 10 and getting 9 gives 65535, which is refused without moving
// expected_. The first packet is accepted whatever its number.
SequenceTable::Step SequenceTable::on_packet(std::uint16_t s) {
  Step step;
  if (accepted_) {
    const auto d = static_cast<std::uint16_t>(s - expected_);
    if (d >= 32768) return Step{false, 0};
    // A gap of 50 packets yields only 10 synthesised frames (200 ms), yet expected_ still moves
    // past the whole gap.
    step.conceal = std::min<unsigned>(d, kMaxConcealedFrames);
  }
  expected_ = static_cast<std::uint16_t>(s + 1);
  accepted_ = true;
  return step;
}

void send_task(platform::Receiver<Frame> capture, platform::Sender<std::string> failures,
               std::shared_ptr<std::atomic<bool>> mute, std::shared_ptr<platform::webrtc::LocalTrack> track,
               std::shared_ptr<SharedCounts> counts, const TaskControl& control) {
  int err = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  if (encoder == nullptr || err != OPUS_OK) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    report(failures, kSendFailed, opus_strerror(err));
    return;
  }
  // From here on every return releases the encoder.
  std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> owned(encoder, opus_encoder_destroy);
  std::vector<std::uint8_t> buffer(kPacketBufferBytes);
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  Frame frame;
  while (!control.stop_requested()) {
    // The task has a thread of its own, so it waits on the queue (in slices, to notice cancellation)
    // instead of polling it: a frame is encoded as soon as it arrives.
    const platform::RecvResult got = capture.recv_for(frame, kWaitSlice);
    if (got == platform::RecvResult::Closed) return;
    if (got == platform::RecvResult::Empty) continue;
    // The encoder reads exactly one 20 ms frame.
    frame.resize(kFrameSamples, 0.0f);
    // Muting replaces the samples but keeps packets flowing. If sending stopped instead, a
    // receiver that works like receive_task would give up after eight seconds.
    if (mute && mute->load(std::memory_order_relaxed)) std::fill(frame.begin(), frame.end(), 0.0f);
    const opus_int32 n = opus_encode_float(encoder, frame.data(), kFrameSamples, buffer.data(), kPacketBufferBytes);
    // Opus returns the packet's length in bytes, or a negative error code.
    if (n < 0) {
      report(failures, kSendFailed, opus_strerror(n));
      return;
    }
    auto packet = outgoing_packet(sequence, timestamp, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
    if (auto written = track->write_rtp(packet); !written) {
      report(failures, kSendFailed, written.error().text());
      return;
    }
    // Both move only after a successful write. The timestamp counts samples at 48 kHz, so packets
    // carry 0, 960, 1920 and so on, and both values wrap as unsigned integers.
    ++sequence;
    timestamp += kFrameSamples;
    std::lock_guard lock(counts->mutex);
    counts->counts.sent += 1;
  }
}

void receive_task(platform::Sender<Frame> playback, platform::Sender<std::string> failures,
                  std::shared_ptr<platform::webrtc::RemoteTrack> track, std::shared_ptr<SharedCounts> counts,
                  const TaskControl& control) {
  int err = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &err);
  if (decoder == nullptr || err != OPUS_OK) {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    report(failures, kReceiveFailed, opus_strerror(err));
    return;
  }
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> owned(decoder, opus_decoder_destroy);
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, so a peer may send
  // longer packets than the 20 ms ones sent here.
  std::vector<float> pcm(kMaxDecodedSamples);
  SequenceTable table;
  while (!control.stop_requested()) {
    // Renewed for each event, so the limit measures the time since the last event, not the length
    // of the call.
    const auto deadline = std::chrono::steady_clock::now() + kSilenceLimit;
    RemoteEvent event;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // The event still holds the TimedOut of the last slice, which the switch below reports.
      if (now >= deadline) break;
      // Rounding up keeps a remainder below one millisecond from becoming a zero wait, which would
      // spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      event = track->next_event(std::min<std::chrono::milliseconds>(left, kWaitSlice));
      if (event.kind != RemoteEvent::Kind::TimedOut || control.stop_requested()) break;
    }
    if (control.stop_requested()) return;
    switch (event.kind) {
      case RemoteEvent::Kind::TimedOut:
        report(failures, kReceiveFailed, "No remote audio received for eight seconds");
        return;
      case RemoteEvent::Kind::Ended:
        report(failures, kReceiveFailed, "Remote audio ended");
        return;
      case RemoteEvent::Kind::Other:
        // This continues the outer loop, so such an event also restarts the eight seconds.
        continue;
      case RemoteEvent::Kind::Packet:
        break;
    }
    const SequenceTable::Step step = table.on_packet(event.packet.sequence_number);
    if (!step.accept) {
      std::lock_guard lock(counts->mutex);
      counts->counts.duplicates_or_late += 1;
      continue;
    }
    for (unsigned i = 0; i < step.conceal; ++i) {
      // A null payload makes Opus extrapolate from what it decoded before. Each lost packet is
      // taken to have held 960 samples, so this must run before the new packet is decoded.
      const int n = opus_decode_float(decoder, nullptr, 0, pcm.data(), kFrameSamples, 0);
      if (n < 0) {
        report(failures, kReceiveFailed, opus_strerror(n));
        return;
      }
      playback.try_send(Frame(pcm.begin(), pcm.begin() + n));  // a full queue drops the frame
      std::lock_guard lock(counts->mutex);
      counts->counts.concealed += 1;
    }
    const auto& payload = event.packet.payload;
    // An empty payload is decoded as a lost frame.
    const int n = opus_decode_float(decoder, payload.empty() ? nullptr : payload.data(),
                                    static_cast<opus_int32>(payload.size()), pcm.data(), kMaxDecodedSamples, 0);
    if (n < 0) {
      report(failures, kReceiveFailed, opus_strerror(n));
      return;
    }
    // Counted before the lock is taken, so the scan does not hold up send_task.
    const auto nonzero = static_cast<std::uint64_t>(
        std::count_if(pcm.begin(), pcm.begin() + n, [](float x) { return std::fabs(x) > kNonzeroThreshold; }));
    {
      std::lock_guard lock(counts->mutex);
      counts->counts.received += 1;
      counts->counts.decoded_samples += static_cast<std::uint64_t>(n);
      counts->counts.nonzero_samples += nonzero;
    }
    playback.try_send(Frame(pcm.begin(), pcm.begin() + n));
  }
}

}  // namespace voice_call
