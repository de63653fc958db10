/*
 * Connects peer connections within one process over loopback and checks the descriptions they
 * write, the RTP packets they carry and the audio that the send and receive tasks move across
 * them. Peer owns a connection and the receiving ends of two channels, while its Recorder, which
 * the stack calls back, fills those channels and keeps the latest connection state under a mutex.
 * A two-peer test negotiates first, then waits for both sides to connect, and then takes the
 * remote track from the channel. MediaSide joins such tracks to a generated microphone signal and
 * a collector of decoded samples.
 */
#include "platform/webrtc.h"

#include <cmath>
#include <thread>

#include "calling/media_tasks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "platform/channel.h"
#include "platform/owned_thread.h"
#include "support/sound_io.h"
#include "support/stun_server.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
namespace webrtc = platform::webrtc;

constexpr std::uint32_t kSsrc = 0x13572468;

webrtc::CodecParameters opus() { return {"audio/opus", 48000, 2, "", {}, 111}; }

webrtc::TrackSettings track_settings(const webrtc::CodecParameters& codec = opus()) {
  return {"stream", "track", "audio", webrtc::MediaKind::Audio, kSsrc, codec};
}

// Peer moves both senders in before it builds the connection, so a callback cannot find them
// empty. Callbacks write the state while the test polls it, so both go through the mutex.
struct Recorder : webrtc::Handler {
  std::mutex mutex;
  webrtc::ConnectionState state = webrtc::ConnectionState::New;
  platform::Sender<int> gathered;
  platform::Sender<std::shared_ptr<webrtc::RemoteTrack>> tracks;

  void on_ice_gathering_state_change(webrtc::GatheringState s) override {
    if (s == webrtc::GatheringState::Complete) gathered.try_send(1);
  }
  void on_peer_connection_state_change(webrtc::ConnectionState s) override {
    std::lock_guard lock(mutex);
    state = s;
  }
  void on_track(std::shared_ptr<webrtc::RemoteTrack> t) override { tracks.try_send(std::move(t)); }
  webrtc::ConnectionState current() {
    std::lock_guard lock(mutex);
    return state;
  }
};

struct Peer {
  std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
  platform::Receiver<int> gathered;
  platform::Receiver<std::shared_ptr<webrtc::RemoteTrack>> tracks;
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::LocalTrack> track;

  // EXPECT is used here because googletest's fatal macros return from the function and do not
  // compile in a constructor. A failed build is recorded and leaves pc null, so pc has to be
  // tested before the peer is used.
  explicit Peer(const std::string& stun_url, const webrtc::CodecParameters& codec = opus())
      : track(webrtc::make_local_track(track_settings(codec))) {
    auto [gs, gr] = platform::channel<int>(1);
    auto [ts, tr] = platform::channel<std::shared_ptr<webrtc::RemoteTrack>>(1);
    handler->gathered = std::move(gs);
    handler->tracks = std::move(ts);
    gathered = std::move(gr);
    tracks = std::move(tr);
    webrtc::MediaEngine engine = webrtc::default_media_engine();
    EXPECT_TRUE(engine.register_codec(codec, webrtc::MediaKind::Audio));
    webrtc::InterceptorRegistry registry;
    EXPECT_TRUE(webrtc::register_default_interceptors(registry, engine));
    webrtc::Configuration config{{{{stun_url}, "", ""}}};
    auto built = webrtc::PeerConnection::build(config, engine, registry, handler, {"0.0.0.0:0", "127.0.0.1:0"});
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().text());
    if (built) pc = *built;
  }

  // Call it after set_local_description, which starts the gathering. The local description is read
  // anew because the one from create_offer or create_answer was made before the candidates were
  // known. After a timeout it still returns what the connection has, or an empty description, with
  // the failure already recorded.
  webrtc::SessionDescription gather() {
    int done = 0;
    EXPECT_EQ(gathered.recv_for(done, 15s), platform::RecvResult::Received) << "gathering did not complete";
    auto d = pc->local_description();
    EXPECT_TRUE(d.has_value());
    return d.value_or(webrtc::SessionDescription{});
  }
};

bool wait_connected(Peer& a, Peer& b, std::chrono::milliseconds limit) {
  return test_support::wait_until([&] {
    return a.handler->current() == webrtc::ConnectionState::Connected &&
           b.handler->current() == webrtc::ConnectionState::Connected;
  }, limit, 10ms);
}

// Complete offer with every candidate, complete answer: nothing trickles.
void negotiate(Peer& a, Peer& b, webrtc::SessionDescription* offer_out = nullptr,
               webrtc::SessionDescription* answer_out = nullptr) {
  // The track goes in before the offer is made, so that the offer has an audio section for it. A
  // failing ASSERT leaves just this function, which is why callers look at HasFatalFailure
  // afterwards.
  ASSERT_TRUE(a.pc->add_track(a.track));
  auto offer = a.pc->create_offer();
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  EXPECT_EQ(offer->type, webrtc::SdpType::Offer);
  ASSERT_TRUE(a.pc->set_local_description(*offer));
  webrtc::SessionDescription full_offer = a.gather();
  EXPECT_EQ(full_offer.type, webrtc::SdpType::Offer);
  EXPECT_NE(full_offer.sdp.find("a=candidate:"), std::string::npos) << full_offer.sdp;
  EXPECT_NE(full_offer.sdp.find("127.0.0.1"), std::string::npos);
  // For the default codec this is a=rtpmap:111 OPUS/48000/2. The search is case-sensitive, so the
  // codec name must be in capitals although the settings say audio/opus.
  const std::string rtpmap = "a=rtpmap:" + std::to_string(a.track->settings().codec.payload_type) + " OPUS/48000/2";
  EXPECT_NE(full_offer.sdp.find(rtpmap), std::string::npos) << full_offer.sdp;
  EXPECT_EQ(full_offer.sdp.find(" tcp "), std::string::npos) << "ICE-TCP must be off";

  ASSERT_TRUE(b.pc->add_track(b.track));
  auto set_remote = b.pc->set_remote_description(full_offer);
  ASSERT_TRUE(set_remote) << set_remote.error().text();
  auto answer = b.pc->create_answer();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_TRUE(b.pc->set_local_description(*answer));
  webrtc::SessionDescription full_answer = b.gather();
  EXPECT_EQ(full_answer.type, webrtc::SdpType::Answer);
  EXPECT_NE(full_answer.sdp.find("a=candidate:"), std::string::npos);
  ASSERT_TRUE(a.pc->set_remote_description(full_answer));
  if (offer_out != nullptr) *offer_out = full_offer;
  if (answer_out != nullptr) *answer_out = full_answer;

}

// googletest builds a new fixture for each test, so each has a STUN server of its own, which
// outlives the peers declared in the test body. A fatal failure in SetUp keeps the body from
// running.
class WebrtcLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::only_loopback_interfaces()) << "run inside scripts/netns-run.sh";
    stun_.emplace();
    ASSERT_TRUE(stun_->ready()) << "the loopback STUN server did not start";
  }
  std::optional<test_support::StunServer> stun_;

  // The two peers negotiated and connected over loopback; a fatal failure when they are not.
  void connect(Peer& a, Peer& b) {
    ASSERT_TRUE(a.pc && b.pc);
    negotiate(a, b);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_connected(a, b, 10s));
  }
};

// Complete offer and answer, connection over loopback through the STUN server, RTP one way.
TEST_F(WebrtcLoopback, TwoPeersConnectAndCarryRtp) {
  Peer a(test_support::StunServer::url());
  Peer b(test_support::StunServer::url());
  connect(a, b);
  if (HasFatalFailure()) return;

  std::shared_ptr<webrtc::RemoteTrack> remote;
  // Packets flow before the far side announces its track: write while waiting for it.
  std::uint16_t seq = 0;
  // One packet stands for 20 ms, 960 timestamp units at 48 kHz, so packet 3 carries timestamp
  // 2880. Its second payload byte repeats the low eight bits of the sequence number for the
  // reading loop to compare; the numbers can pass 255, hence the cast.
  auto write_one = [&] {
    platform::rtp::Packet p;
    p.payload_type = 111;
    p.sequence_number = seq;
    p.timestamp = 960u * seq;
    p.ssrc = kSsrc;
    p.payload = {0xF8, static_cast<std::uint8_t>(seq), 0x01, 0x02};
    ASSERT_TRUE(a.track->write_rtp(p));
    ++seq;
  };
  (void)test_support::wait_until([&] {
    write_one();
    b.tracks.recv_for(remote, 20ms);
    return remote != nullptr;
  }, 5s, 0ms);
  ASSERT_TRUE(remote) << "no remote track";

  int received = 0;
  std::uint16_t last = 0;
  for (int i = 0; i < 50; ++i) {
    write_one();
    std::this_thread::sleep_for(20ms);
    for (;;) {
      webrtc::RemoteEvent e = remote->next_event(0ms);
      if (e.kind != webrtc::RemoteEvent::Kind::Packet) break;
      EXPECT_EQ(e.packet.payload.size(), 4u);
      EXPECT_EQ(e.packet.payload[1], static_cast<std::uint8_t>(e.packet.sequence_number));
      EXPECT_NE(e.packet.ssrc, 0u);
      last = e.packet.sequence_number;
      ++received;
    }
  }
  // At least one packet went out before these 50, so they end at sequence number 50 or higher;
  // both bounds leave room for about ten that are lost or still under way.
  EXPECT_GE(received, 40);
  EXPECT_GE(last, 40);

  a.pc->close();
  b.pc->close();
  // After close the remote track ends (queued packets may come first).
  webrtc::RemoteEvent e;
  do {
    e = remote->next_event(1s);
  } while (e.kind == webrtc::RemoteEvent::Kind::Packet);
  EXPECT_EQ(e.kind, webrtc::RemoteEvent::Kind::Ended);
  EXPECT_EQ(b.handler->current(), webrtc::ConnectionState::Closed);
}

// What a description's audio line announces: its payload formats, the SSRCs of its streams, its direction and
// the attribute names that only feedback and retransmission bring.
struct AudioLine {
  std::vector<std::string> formats;
  // A set, because one stream may repeat its SSRC on several a=ssrc lines and should count once.
  std::set<std::string> ssrcs;
  std::string direction;
  std::vector<std::string> extras;
};

// The audio flag remembers whether the current section is audio, so session attributes and other
// sections are passed over. Several audio sections would add to the same lists, so an unwanted
// second one shows up in formats.
AudioLine audio_line(const std::string& sdp) {
  AudioLine line;
  std::istringstream in(sdp);
  bool audio = false;
  for (std::string l; std::getline(in, l);) {
    // SDP lines end in CRLF and getline removes just the line feed. With the carriage return left
    // on, the whole-line comparison for the direction would not match and the last format would
    // not equal its plain number.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.rfind("m=", 0) == 0) {
      audio = l.rfind("m=audio ", 0) == 0;
      if (!audio) continue;
      std::istringstream words(l);
      std::string w;
      // In m=audio 9 UDP/TLS/RTP/SAVPF 111 the words 0 to 2 are the section, port and protocol, so
      // the formats start at index 3 and the result is 111.
      for (int i = 0; words >> w; ++i)
        if (i >= 3) line.formats.push_back(w);
      continue;
    }
    if (!audio) continue;
    // From a=ssrc:324478056 cname:x this takes the nine characters between position 7 and the
    // space at 16. A line without a space gives its whole remainder, as substr stops at the end.
    if (l.rfind("a=ssrc:", 0) == 0) line.ssrcs.insert(l.substr(7, l.find(' ') - 7));
    for (const char* d : {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"})
      if (l == d) line.direction = l.substr(2);
    for (const char* extra : {"a=rtcp-fb:", "a=ssrc-group:", "a=extmap:"})
      if (l.rfind(extra, 0) == 0) line.extras.push_back(l);
    if (l.find(" rtx/") != std::string::npos) line.extras.push_back(l);
  }
  return line;
}

// Whatever the offer (our own, Opus under another number, a peer that asks for feedback), the descriptions
// this stack writes for the one Opus codec announce one stream and no feedback, so that standard peers take
// them, and the packets carry the payload type the offer chose.
TEST_F(WebrtcLoopback, DescriptionsCarryOneCodecAndOneStream) {
  struct Case {
    const char* offerer;
    webrtc::CodecParameters codec;
  };
  // Peer A alone takes the codec of the case, while B keeps number 111 and no feedback. The second
  // case therefore makes B adopt a foreign number, and the third checks that B's answer does not
  // echo the feedback offered to it.
  const Case cases[] = {
      {"the same codec", opus()},
      {"Opus as 96", {"audio/opus", 48000, 2, "", {}, 96}},
      {"Opus with feedback", {"audio/opus", 48000, 2, "", {{"nack", ""}, {"transport-cc", ""}}, 111}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offerer);
    Peer a(test_support::StunServer::url(), c.codec);
    Peer b(test_support::StunServer::url());
    ASSERT_TRUE(a.pc && b.pc);
    webrtc::SessionDescription offer, answer;
    negotiate(a, b, &offer, &answer);
    if (HasFatalFailure()) return;
    // An offer made with feedback may list it, so the offer is checked just for the cases without;
    // the answer is checked for all three.
    if (c.codec.rtcp_feedback.empty()) {
      const AudioLine o = audio_line(offer.sdp);
      EXPECT_EQ(o.formats, std::vector<std::string>{std::to_string(c.codec.payload_type)}) << offer.sdp;
      EXPECT_EQ(o.ssrcs.size(), 1u) << offer.sdp;
      EXPECT_TRUE(o.extras.empty()) << offer.sdp;
    }
    const AudioLine an = audio_line(answer.sdp);
    EXPECT_EQ(an.formats, std::vector<std::string>{std::to_string(c.codec.payload_type)}) << answer.sdp;
    EXPECT_EQ(an.ssrcs.size(), 1u) << answer.sdp;
    EXPECT_EQ(an.direction, "sendrecv") << answer.sdp;
    EXPECT_TRUE(an.extras.empty()) << answer.sdp;
    ASSERT_TRUE(wait_connected(a, b, 10s));

    // B writes its own payload type; A receives the one it offered.
    std::shared_ptr<webrtc::RemoteTrack> remote;
    std::optional<webrtc::RemoteEvent> packet;
    std::uint16_t seq = 0;
    bool written = true;
    // Each round writes one packet and waits up to 20 ms for it, so no pause between rounds.
    (void)test_support::wait_until([&] {
      platform::rtp::Packet p;
      // With the offer that uses 96, a packet written here as 111 has to reach A as 96, so the
      // number must be translated on the way.
      p.payload_type = 111;
      p.sequence_number = seq;
      p.timestamp = 960u * seq;
      p.payload = {0xF8, 0xFF, 0xFE};
      ++seq;
      // A fatal macro cannot be used in a lambda that returns bool. The result is kept instead,
      // and true ends the wait at once so that the ASSERT below reports the failure.
      written = static_cast<bool>(b.track->write_rtp(p));
      if (!written) return true;
      if (!remote) a.tracks.recv_for(remote, 20ms);
      if (!remote) return false;
      webrtc::RemoteEvent e = remote->next_event(20ms);
      if (e.kind == webrtc::RemoteEvent::Kind::Packet) packet = e;
      return packet.has_value();
    }, 5s, 0ms);
    ASSERT_TRUE(written) << "B could not write a packet";
    ASSERT_TRUE(packet) << "no packet reached the offerer";
    EXPECT_EQ(packet->packet.payload_type, c.codec.payload_type);
    a.pc->close();
    b.pc->close();
  }
}

// The tone's frequency once the first 100 ms (the decoder settling) are past.
double tone_hz(const std::vector<float>& pcm) {
  // 4800 samples are 100 ms at 48 kHz, so 9600 leaves at least another 100 ms to measure. The 0
  // returned for less is far from the expected tones, so too short a recording fails.
  if (pcm.size() < 9600) return 0;
  return test_support::frequency({pcm.begin() + 4800, pcm.end()}, 48000);
}

// One side of a call: a tone generator feeding the send task, the receive task feeding a collector.
struct MediaSide {
  std::shared_ptr<voice_call::SharedCounts> counts = std::make_shared<voice_call::SharedCounts>();
  std::shared_ptr<std::atomic<bool>> mute = std::make_shared<std::atomic<bool>>(false);
  platform::Receiver<std::string> failures;
  platform::Sender<std::string> failure_sender;
  platform::OwnedThread microphone, speaker;
  std::mutex mutex;
  std::vector<float> heard;
  // An optional, so that a test can drop the tasks of one side early while its counters, recording
  // and failure channel stay readable.
  std::optional<voice_call::Tasks> tasks{std::in_place};
  platform::Receiver<voice_call::Frame> playback_out;
  platform::Sender<voice_call::Frame> playback_in;
  voice_call::Runtime runtime;

  MediaSide() {
    auto [fs, fr] = platform::channel<std::string>();
    failure_sender = std::move(fs);
    failures = std::move(fr);
    auto [ps, pr] = platform::channel<voice_call::Frame>(12);
    playback_in = std::move(ps);
    playback_out = std::move(pr);
  }
  // The collector thread uses the mutex, the recording and the playback channel through this.
  // Those members are declared after the threads and so are destroyed before them, which is why
  // both threads are joined first.
  ~MediaSide() {
    microphone.join();
    speaker.join();
  }

  void start_sending(double hz, std::shared_ptr<platform::webrtc::LocalTrack> track) {
    auto [cs, cr] = platform::channel<voice_call::Frame>(8);
    // Paced like a capture device: one 960-sample frame every 20 ms.
    auto mic = platform::OwnedThread::start([hz, cs = std::move(cs)](std::stop_token stop) mutable {
      // Deadlines advance by a fixed 20 ms from the start, so a late wake-up shortens the next
      // sleep and the error does not add up.
      auto next = std::chrono::steady_clock::now();
      for (long f = 0; !stop.stop_requested(); ++f) {
        voice_call::Frame frame(960);
        // The sine's argument counts samples across frames (sample 0 of frame 2 is number 1920),
        // so there is no jump of phase at a frame border that would disturb the frequency
        // measurement.
        for (int i = 0; i < 960; ++i) frame[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * hz * (f * 960 + i) / 48000.0));
        cs.try_send(std::move(frame));
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
    ASSERT_TRUE(mic) << mic.error().text();
    microphone = std::move(*mic);
    auto t = runtime.spawn([cr = std::move(cr), fs = failure_sender, m = mute, track,
                           c = counts](const voice_call::TaskControl& ctl) mutable {
      voice_call::send_task(std::move(cr), std::move(fs), m, track, c, ctl);
    });
    ASSERT_TRUE(t.ok());
    tasks->push(std::move(*t));
  }

  void start_receiving(std::shared_ptr<platform::webrtc::RemoteTrack> track) {
    auto collector = platform::OwnedThread::start([this](std::stop_token stop) {
      voice_call::Frame frame;
      while (!stop.stop_requested()) {
        // The 20 ms limit lets the loop look at the stop token even when no frames arrive.
        if (playback_out.recv_for(frame, 20ms) == platform::RecvResult::Received) {
          std::lock_guard lock(mutex);
          heard.insert(heard.end(), frame.begin(), frame.end());
        }
      }
    });
    ASSERT_TRUE(collector) << collector.error().text();
    speaker = std::move(*collector);
    auto t = runtime.spawn([ps = playback_in, fs = failure_sender, track,
                           c = counts](const voice_call::TaskControl& ctl) mutable {
      voice_call::receive_task(std::move(ps), std::move(fs), track, c, ctl);
    });
    ASSERT_TRUE(t.ok());
    tasks->push(std::move(*t));
  }

  std::vector<float> audio() {
    std::lock_guard lock(mutex);
    return heard;
  }
  voice_call::Counts snapshot() {
    std::lock_guard lock(counts->mutex);
    return counts->counts;
  }
};

// The media tasks over a real connection: each side hears the other's tone at its own frequency.
TEST_F(WebrtcLoopback, MediaTasksCarryTonesBothWays) {
  Peer a(test_support::StunServer::url());
  Peer b(test_support::StunServer::url());
  connect(a, b);
  if (HasFatalFailure()) return;

  MediaSide side_a, side_b;
  side_a.start_sending(440, a.track);
  side_b.start_sending(660, b.track);
  std::shared_ptr<platform::webrtc::RemoteTrack> at_a, at_b;
  ASSERT_EQ(a.tracks.recv_for(at_a, 5s), platform::RecvResult::Received);
  ASSERT_EQ(b.tracks.recv_for(at_b, 5s), platform::RecvResult::Received);
  side_a.start_receiving(at_a);
  side_b.start_receiving(at_b);

  std::this_thread::sleep_for(2s);
  // Mute on A: B keeps receiving packets, now silent.
  const auto before_mute = side_b.snapshot();
  const std::size_t heard_before_mute = side_b.audio().size();
  side_a.mute->store(true);
  std::this_thread::sleep_for(1s);

  std::string failure;
  EXPECT_NE(side_a.failures.try_recv(failure), platform::RecvResult::Received) << failure;
  EXPECT_NE(side_b.failures.try_recv(failure), platform::RecvResult::Received) << failure;

  const auto heard_at_b = side_b.audio();
  const auto heard_at_a = side_a.audio();
  EXPECT_NEAR(tone_hz({heard_at_b.begin(), heard_at_b.begin() + static_cast<long>(heard_before_mute)}), 440, 10);
  EXPECT_NEAR(tone_hz(heard_at_a), 660, 10);
  float muted_peak = 0;
  // Skips 200 ms after the mark, since frames from before the mute may still be queued or
  // decoding. The tone itself has an amplitude of 0.4, well above the 0.01 allowed below.
  for (std::size_t i = heard_before_mute + 9600; i < heard_at_b.size(); ++i)
    muted_peak = std::max(muted_peak, std::fabs(heard_at_b[i]));
  EXPECT_LT(muted_peak, 0.01f);

  const auto cb = side_b.snapshot();
  const auto ca = side_a.snapshot();
  EXPECT_GT(cb.received, before_mute.received + 30) << "packets keep flowing while muted";
  EXPECT_GE(ca.sent, 140u);
  EXPECT_GE(cb.received, 100u);
  // A clean loopback loses nothing, but on a machine busy with other tests the short jitter buffer may drop a
  // packet that came late; whether there is none at all is the call benchmark's figure.
  EXPECT_LE(cb.concealed, cb.received / 50) << "hardly any loss on loopback";
  EXPECT_EQ(cb.duplicates_or_late, 0u);
  // One packet decodes to 960 samples. Equality has to hold even when a few frames were concealed,
  // so concealed sound is not part of decoded_samples.
  EXPECT_EQ(cb.decoded_samples, cb.received * 960);

  side_a.tasks.reset();
  a.pc->close();
  b.pc->close();
  // B's receive task notices that the remote audio ended.
  ASSERT_EQ(side_b.failures.recv_for(failure, 3s), platform::RecvResult::Received);
  EXPECT_EQ(failure, "Speaker receive failed: Remote audio ended");
}

// The far side goes away without a word: the stack keeps reporting "connected", so the receive task's
// silence rule (or the end of the remote stream) is what ends the call.
TEST_F(WebrtcLoopback, VanishedPeerIsNoticedByTheReceiveTask) {
  Peer a(test_support::StunServer::url());
  Peer b(test_support::StunServer::url());
  connect(a, b);
  if (HasFatalFailure()) return;
  MediaSide side_a, side_b;
  side_b.start_sending(660, b.track);
  std::shared_ptr<platform::webrtc::RemoteTrack> at_a;
  ASSERT_EQ(a.tracks.recv_for(at_a, 5s), platform::RecvResult::Received);
  side_a.start_receiving(at_a);
  std::this_thread::sleep_for(500ms);
  side_b.tasks.reset();
  b.pc->close();
  const auto gone = std::chrono::steady_clock::now();
  std::string failure;
  // The wait is longer than the nine seconds allowed below, so a report that comes a little late
  // fails on the measured time with its message known.
  ASSERT_EQ(side_a.failures.recv_for(failure, 12s), platform::RecvResult::Received);
  const auto after = std::chrono::steady_clock::now() - gone;
  EXPECT_TRUE(failure == "Speaker receive failed: No remote audio received for eight seconds" ||
              failure == "Speaker receive failed: Remote audio ended")
      << failure;
  EXPECT_LT(after, 9s);
  a.pc->close();
}

// An unresolvable STUN host must not stall gathering: the connection goes on without STUN.
TEST_F(WebrtcLoopback, UnresolvableStunHostStillGathers) {
  // Names under .invalid are reserved and do not resolve.
  Peer a("stun:stun.invalid:19302");
  ASSERT_TRUE(a.pc);
  ASSERT_TRUE(a.pc->add_track(a.track));
  auto offer = a.pc->create_offer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(a.pc->set_local_description(*offer));
  // A lookup that held up gathering would show here as a timeout after 15 s. With no STUN answer,
  // the candidate found below comes from the local addresses.
  webrtc::SessionDescription d = a.gather();
  EXPECT_NE(d.sdp.find("a=candidate:"), std::string::npos);
  a.pc->close();
}

}  // namespace
