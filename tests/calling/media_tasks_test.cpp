/*
 * Drives the sequence table, the RTP byte format, the send and receive tasks and the owners of
 * running tasks, with scripted tracks in place of a network or sound device. Each rig opens the
 * channels, keeps the test's ends of them and spawns one task on its own runtime; a test then
 * feeds the track or the capture queue and reads the outcome from the failure channel, the shared
 * counts and the recorded packets. The task's thread writes the counts, so they are read under
 * their mutex. Totals are checked after the task has reported or finished, because until then
 * input may still be waiting.
 */
#include "calling/media_tasks.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <thread>

#include "fakes.h"
#include "platform/named_mutex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using voice_call::Frame;
using voice_call::SequenceTable;

// One arrival to judge: a fresh table accepts the numbers in `before`, and then the decision on
// `next` is compared.
struct SeqCase {
  const char* name;
  std::vector<std::uint16_t> before;  // accepted first
  std::uint16_t next;
  bool accept;
  // Lost frames to synthesise ahead of `next`; 0 when it is refused.
  unsigned conceal;
};

TEST(SequenceTable, DecidesEachArrival) {
  // The distance d is `next` minus the expected number in 16-bit arithmetic, the expected number
  // being the last accepted one plus 1. After 9, a 15 gives d = 5 and conceals 5. After 15, a 12
  // gives 12 - 16 = 65532, which is late. Across the wrap, 65533 expects 65534, and 2 - 65534 is
  // 4. The border lies between 32767, still a gap, and 32768.
  const SeqCase cases[] = {
      {"first packet, any number", {}, 40000, true, 0},
      {"in order", {9}, 10, true, 0},
      {"wrap 65535 -> 0", {65534, 65535}, 0, true, 0},
      {"wrap 0 -> 1", {65535, 0}, 1, true, 0},
      {"gap of 5", {9}, 15, true, 5},
      {"late after gap (d = 65532)", {9, 15}, 12, false, 0},
      {"gap of 1000 conceals 10", {9}, 1010, true, 10},
      {"d = 32767 conceals 10", {9}, static_cast<std::uint16_t>(10 + 32767), true, 10},
      {"d = 32768 is late", {9}, static_cast<std::uint16_t>(10 + 32768), false, 0},
      {"duplicate", {9, 10}, 10, false, 0},
      {"gap across the wrap", {65533}, 2, true, 4},
  };
  for (const auto& c : cases) {
    SequenceTable t;
    // A refused setup number would leave the table in another state than the case describes, so it
    // ends the test.
    for (auto s : c.before) ASSERT_TRUE(t.on_packet(s).accept) << c.name;
    auto step = t.on_packet(c.next);
    EXPECT_EQ(step.accept, c.accept) << c.name;
    EXPECT_EQ(step.conceal, c.conceal) << c.name;
  }
}

TEST(SequenceTable, DroppedPacketLeavesExpectedAlone) {
  SequenceTable t;
  t.on_packet(100);
  // If the refused 100 pushed the expected number on to 102, the 101 that follows would be judged
  // late and its audio lost.
  EXPECT_FALSE(t.on_packet(100).accept);
  auto step = t.on_packet(101);
  EXPECT_TRUE(step.accept);
  EXPECT_EQ(step.conceal, 0u);
}

TEST(RtpHeader, OutgoingPacketBytes) {
  auto bytes = platform::rtp::serialize(voice_call::outgoing_packet(0x1234, 0x89ABCDEF, {0xAA, 0xBB}));
  // 0x80 is version 2 without padding, extension or CSRC, and 0x6F is payload type 111 with the
  // marker clear. Sequence number, timestamp and SSRC follow, most significant byte first, and the
  // payload starts right after these 12 bytes.
  const std::vector<std::uint8_t> expected = {0x80, 0x6F, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF,
                                              0x13, 0x57, 0x24, 0x68, 0xAA, 0xBB};
  EXPECT_EQ(bytes, expected);
}

TEST(RtpHeader, ParsesWhatPeersSend) {
  // CSRC count 1, extension of one word, two bytes of padding, marker set.
  const std::vector<std::uint8_t> wire = {0xB1, 0xEF, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 2,  // header
                                          9,    9,    9,    9,                               // CSRC
                                          0xBE, 0xDE, 0x00, 0x01, 1,  2, 3, 4,               // extension
                                          0x55, 0x66, 0x00, 0x02};                           // payload, padding
  // The payload begins after 12 header, 4 CSRC and 8 extension bytes, at offset 24. The last byte,
  // 2, counts the padding including itself, so of the final four bytes only 0x55 0x66 remain.
  auto p = platform::rtp::parse(wire);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payload_type, 111);
  EXPECT_EQ(p->sequence_number, 7);
  EXPECT_EQ(p->timestamp, 1u);
  EXPECT_EQ(p->ssrc, 2u);
  EXPECT_EQ(p->payload, (std::vector<std::uint8_t>{0x55, 0x66}));

  // Eleven bytes are one short of the fixed header. The next buffer is long enough, so the version
  // is what gets it refused.
  EXPECT_FALSE(platform::rtp::parse(std::vector<std::uint8_t>(11, 0x80)));
  EXPECT_FALSE(platform::rtp::parse(std::vector<std::uint8_t>(12, 0x40)));  // version 1
  // Joins the highest sequence number with an empty payload: a packet of nothing but its header
  // must still parse.
  auto round = platform::rtp::parse(platform::rtp::serialize(voice_call::outgoing_packet(65535, 1, {})));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->sequence_number, 65535);
  EXPECT_TRUE(round->payload.empty());
}

// One Opus packet of a 440 Hz tone, for feeding the receive task.
std::vector<std::uint8_t> opus_packet() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  // 960 samples are 20 ms at 48 kHz, one of the frame lengths Opus accepts.
  std::vector<float> pcm(960);
  for (int i = 0; i < 960; ++i) pcm[i] = 0.5f * std::sin(2 * M_PI * 440 * i / 48000.0);
  std::vector<std::uint8_t> out(4000);
  const int n = opus_encode_float(enc, pcm.data(), 960, out.data(), 4000);
  opus_encoder_destroy(enc);
  out.resize(n);
  return out;
}

// Runs one receive task and keeps the reading ends of both its channels, so a test sees the audio
// as well as the failure text.
struct ReceiveRig {
  std::shared_ptr<calls_test::ScriptedRemoteTrack> track = std::make_shared<calls_test::ScriptedRemoteTrack>();
  std::shared_ptr<voice_call::SharedCounts> counts = std::make_shared<voice_call::SharedCounts>();
  platform::Receiver<Frame> playback;
  platform::Receiver<std::string> failures;
  std::optional<voice_call::TaskHandle> task;
  voice_call::Runtime runtime;  // last: dropped first, so the task ends before what it uses

  ReceiveRig() {
    // No test drains the playback queue, so it must hold a whole run; the longest one here puts in
    // 21 frames.
    auto [ps, pr] = platform::channel<Frame>(1000);
    auto [fs, fr] = platform::channel<std::string>();
    playback = std::move(pr);
    failures = std::move(fr);
    // The closure has to be mutable, since it moves its captured channel ends on into the task.
    auto t = runtime.spawn(
        [ps = std::move(ps), fs = std::move(fs), tr = track, c = counts](const voice_call::TaskControl& ctl) mutable {
          voice_call::receive_task(std::move(ps), std::move(fs), tr, c, ctl);
        });
    task.emplace(std::move(*t));
  }
  // An empty string means that no report came within `wait`.
  std::string failure(std::chrono::milliseconds wait) {
    std::string text;
    failures.recv_for(text, wait);
    return text;
  }
  voice_call::Counts snapshot() {
    std::lock_guard lock(counts->mutex);
    return counts->counts;
  }
};

TEST(ReceiveTask, ConcealsGapsDropsLateAndCounts) {
  ReceiveRig rig;
  const auto pkt = opus_packet();
  for (std::uint16_t s : {65534, 65535, 0, 1}) rig.track->packet(s, pkt);  // across the wrap
  rig.track->packet(6, pkt);    // 4 missing
  rig.track->packet(3, pkt);    // late
  rig.track->packet(6, pkt);    // duplicate
  rig.track->other();           // not RTP: ignored
  rig.track->packet(7, {});     // empty payload: decoded as a lost frame, still received
  rig.track->packet(2007, pkt); // 1999 missing: at most 10 concealed
  rig.track->end();
  // The report also tells the test that the whole script has been consumed, so the counts read
  // next are final.
  EXPECT_EQ(rig.failure(5s), "Speaker receive failed: Remote audio ended");
  const auto c = rig.snapshot();
  // Accepted are 65534, 65535, 0, 1, 6, 7 and 2007, which makes 7. Concealed are 4 for the gap
  // from 2 to 5 and 10 for the one from 8 to 2006. Refused are the 3 and the second 6. The empty
  // payload adds to `received` but not to `concealed`.
  EXPECT_EQ(c.received, 7u);
  EXPECT_EQ(c.concealed, 14u);
  EXPECT_EQ(c.duplicates_or_late, 2u);
  EXPECT_EQ(c.sent, 0u);
  // Six packets of 960 samples and one empty payload concealed at the 5760-sample buffer size.
  EXPECT_EQ(c.decoded_samples, 6u * 960 + 5760);
  // The exact number depends on the codec's output, so only its bounds are checked.
  EXPECT_GT(c.nonzero_samples, 0u);
  EXPECT_LE(c.nonzero_samples, c.decoded_samples);
  // Every decoded and concealed frame reached the playback queue.
  EXPECT_EQ(rig.playback.size(), 7u + 14u);
}

TEST(ReceiveTask, ReportsEightSilentSeconds) {
  // Taken before the rig exists, so the measured time cannot come out shorter than the task's own
  // wait.
  const auto start = std::chrono::steady_clock::now();
  ReceiveRig rig;
  EXPECT_EQ(rig.failure(12s), "Speaker receive failed: No remote audio received for eight seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);
}

TEST(ReceiveTask, CancelledTaskEndsWithoutReport) {
  ReceiveRig rig;
  rig.track->packet(1, opus_packet());
  // The track is left open and the eight-second limit is far off, so only the cancel can end the
  // task within the second allowed below.
  rig.task->cancel();
  EXPECT_TRUE(rig.task->control()->wait_finished(1s));
  EXPECT_EQ(rig.failure(100ms), "");
}

// The sending counterpart: the test holds the capture end, and the track records the packets the
// task writes.
struct SendRig {
  std::shared_ptr<calls_test::RecordingLocalTrack> track = std::make_shared<calls_test::RecordingLocalTrack>();
  std::shared_ptr<voice_call::SharedCounts> counts = std::make_shared<voice_call::SharedCounts>();
  std::shared_ptr<std::atomic<bool>> mute = std::make_shared<std::atomic<bool>>(false);
  platform::Sender<Frame> capture;
  platform::Receiver<std::string> failures;
  std::optional<voice_call::TaskHandle> task;
  voice_call::Runtime runtime;  // last: dropped first, so the task ends before what it uses

  SendRig() {
    // Smaller than the ten frames of the longest run, so frames() has to cope with a full queue.
    auto [cs, cr] = platform::channel<Frame>(8);
    auto [fs, fr] = platform::channel<std::string>();
    capture = std::move(cs);
    failures = std::move(fr);
    auto t = runtime.spawn([cr = std::move(cr), fs = std::move(fs), m = mute, tr = track,
                           c = counts](const voice_call::TaskControl& ctl) mutable {
      voice_call::send_task(std::move(cr), std::move(fs), m, tr, c, ctl);
    });
    task.emplace(std::move(*t));
  }
  // Waits only while the queue is full. A closed queue ends the retry, which matters when the task
  // stops at a refused packet before all frames are offered.
  void frames(int n, float amplitude) {
    for (int f = 0; f < n; ++f) {
      Frame frame(960);
      // The phase runs on from frame to frame. 440 Hz makes 8.8 cycles in 960 samples, so starting
      // each frame at zero would put a jump at the borders.
      for (int i = 0; i < 960; ++i) frame[i] = amplitude * std::sin(2 * M_PI * 440 * (f * 960 + i) / 48000.0);
      while (capture.try_send(frame) == platform::SendResult::Full) std::this_thread::sleep_for(1ms);
    }
  }
};

// Decodes packets and returns the peak of the decoded audio after the first packet.
float decoded_peak(const std::vector<platform::rtp::Packet>& packets) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last.
  std::vector<float> pcm(5760);
  float peak = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    int n = opus_decode_float(dec, packets[i].payload.data(), static_cast<int>(packets[i].payload.size()),
                              pcm.data(), 5760, 0);
    // Packet 0 is decoded because later packets build on the decoder state it leaves, but `i > 0`
    // keeps its output out of the peak. A negative n, an Opus error, adds nothing.
    for (int k = 0; i > 0 && k < n; ++k) peak = std::max(peak, std::fabs(pcm[k]));
  }
  opus_decoder_destroy(dec);
  return peak;
}

TEST(SendTask, WritesNumberedOpusPacketsAndEndsQuietlyWhenCaptureCloses) {
  SendRig rig;
  rig.frames(5, 0.5f);
  (void)test_support::wait_until([&] { return rig.track->packets().size() >= 5; }, 1s, 1ms);
  // The wait above comes first because loud frames still queued when the flag changes could go out
  // as silence and spoil the first peak check.
  rig.mute->store(true);
  rig.frames(5, 0.5f);
  // Closes the channel while frames may still be queued; all ten packets must come out before the
  // task ends.
  rig.capture.reset();
  ASSERT_TRUE(rig.task->control()->wait_finished(2s));
  const auto packets = rig.track->packets();
  ASSERT_EQ(packets.size(), 10u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].sequence_number, i);
    // The timestamp counts samples, so packet 3 carries 2880.
    EXPECT_EQ(packets[i].timestamp, 960u * i);
    EXPECT_EQ(packets[i].payload_type, 111);
    EXPECT_EQ(packets[i].ssrc, 0x13572468u);
    EXPECT_FALSE(packets[i].marker);
    EXPECT_FALSE(packets[i].payload.empty());
  }
  // Packets 0 to 4 are loud, 5 to 9 muted. The muted check starts at 6 and decoded_peak leaves out
  // its first packet, so 7 to 9 are measured, away from the change.
  EXPECT_GT(decoded_peak({packets.begin(), packets.begin() + 5}), 0.2f);
  // Muted frames are still sent, as silence.
  EXPECT_LT(decoded_peak({packets.begin() + 6, packets.end()}), 0.01f);
  std::lock_guard lock(rig.counts->mutex);
  EXPECT_EQ(rig.counts->counts.sent, 10u);
  std::string text;
  // Accepts an empty channel as well as a closed one, since the task and its sender may be gone by
  // now.
  EXPECT_NE(rig.failures.try_recv(text), platform::RecvResult::Received);
}

TEST(SendTask, ReportsARefusedPacketOnce) {
  SendRig rig;
  rig.track->refuse();
  // With three frames on offer, a task that carried on after the first refusal would leave a
  // second report for the last check to find.
  rig.frames(3, 0.1f);
  std::string text;
  ASSERT_EQ(rig.failures.recv_for(text, 2s), platform::RecvResult::Received);
  EXPECT_EQ(text, "Microphone send failed: transport closed");
  EXPECT_TRUE(rig.task->control()->wait_finished(1s));
  EXPECT_NE(rig.failures.try_recv(text), platform::RecvResult::Received);
  std::lock_guard lock(rig.counts->mutex);
  EXPECT_EQ(rig.counts->counts.sent, 0u);
}

TEST(Tasks, DroppingTheListCancelsWithoutWaiting) {
  voice_call::Runtime runtime;
  auto tasks = std::make_unique<voice_call::Tasks>();
  std::vector<std::shared_ptr<voice_call::TaskControl>> controls;
  for (int i = 0; i < 2; ++i) {
    auto t = runtime.spawn([](const voice_call::TaskControl& ctl) {
      while (!ctl.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(1s);  // a slow last step
    });
    ASSERT_TRUE(t.ok());
    // Taken before the handle moves into the list, so the test can still watch the task once the
    // list is gone.
    controls.push_back(t->control());
    tasks->push(std::move(*t));
  }
  const auto start = std::chrono::steady_clock::now();
  // Must only request the stop: the tasks need another second to end, so a drop that waited would
  // break the 500 ms bound.
  tasks.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  for (auto& c : controls) {
    EXPECT_TRUE(c->stop_requested());
    EXPECT_TRUE(c->wait_finished(2s));
  }
}

// The owner of the runtime returns only once every task is over: one still running (never cancelled), one
// cancelled and busy with its last step, one long finished.
TEST(Tasks, DroppingTheRuntimeEndsEveryTaskBeforeItReturns) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<voice_call::TaskControl>> controls;
  {
    voice_call::Runtime runtime;
    auto quick = runtime.spawn([ended](const voice_call::TaskControl&) { ++*ended; });
    ASSERT_TRUE(quick.ok());
    ASSERT_TRUE(quick->control()->wait_finished(10s));
    for (auto last_step : {0ms, 300ms}) {
      auto t = runtime.spawn([ended, last_step](const voice_call::TaskControl& ctl) {
        while (!ctl.stop_requested()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(last_step);
        ++*ended;
      });
      ASSERT_TRUE(t.ok());
      controls.push_back(t->control());
    }
    // `controls` holds just the two tasks of the loop, so back() is the one with the 300 ms last
    // step.
    controls.back()->request_stop();
    EXPECT_EQ(runtime.size(), 2u) << "a finished task's thread is joined when the runtime is next used";
  }
  // Nothing waits between the end of the block and this line, so 3 is reached only if destroying
  // the runtime waited for the last steps.
  EXPECT_EQ(ended->load(), 3);
  for (auto& c : controls) EXPECT_TRUE(c->finished());
}

// A task waiting in a platform wait that takes no stop of its own (a named lock another holder keeps) ends as soon
// as it is cancelled or its runtime dropped: the task's stop is its thread's current stop.
TEST(Tasks, ACancelEndsAPlatformWaitInsideTheTask) {
  for (const bool drop_runtime : {false, true}) {
    SCOPED_TRACE(drop_runtime ? "runtime dropped" : "task cancelled");
    test_support::TempDir folder;
    // Held to the end of the pass, so the task's own request for the same name has to wait.
    auto held = platform::NamedMutex::acquire_for_in(folder.path(), "Local\\TaskWait", 0ms);
    ASSERT_TRUE(held.ok() && held->has_value());
    // Written by the task and read after it is over, through wait_finished or the runtime's
    // destruction, so it needs no lock.
    auto outcome = std::make_shared<std::optional<platform::ErrorKind>>();
    auto runtime = std::make_unique<voice_call::Runtime>();
    auto t = runtime->spawn([outcome, path = folder.path()](const voice_call::TaskControl&) {
      // Far longer than the 10 s bound below, so a wait that ignored the stop would show as a
      // failure.
      auto lock = platform::NamedMutex::acquire_for_in(path, "Local\\TaskWait", 60s);
      *outcome = lock.ok() ? platform::ErrorKind::Other : lock.error().kind();
    });
    ASSERT_TRUE(t.ok());
    std::this_thread::sleep_for(50ms);  // well inside the wait
    const auto start = std::chrono::steady_clock::now();
    if (drop_runtime) {
      runtime.reset();
    } else {
      t->cancel();
      ASSERT_TRUE(t->control()->wait_finished(10s)) << "the wait did not end with the cancel";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(*outcome, std::optional(platform::ErrorKind::Interrupted));
  }
}

}  // namespace
