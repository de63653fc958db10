/*
 * Runs a call's sound on a thread of its own: microphone packets become mono frames of fixed
 * length on one queue, and frames from a second queue go to the speaker, mixed with the sidetone.
 * Audio::start creates the queues, moves the thread's ends into it and waits on a one-slot ready
 * queue to learn whether both devices run. The thread then repeats capture, playback intake and
 * render until it is stopped, a device call fails or the capture queue is closed. The mute flag
 * and error slot are shared by both sides; once started, the thread leaves a failure's text in the
 * slot.
 */
#include "audio/audio_engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>

#include "audio/sidetone.h"
#include "audio/sidetone_level.h"

namespace voice_audio {

namespace ad = platform::audio_device;
using platform::Error;
using platform::Result;
using namespace std::chrono_literals;

namespace {

// At the call rate of 48000 Hz, 3 ms is 144 frames, so the device buffers must cover at least that
// much plus any delay in waking.
constexpr auto kPassInterval = 3ms;
// This bounds the whole wait for the devices; the slice below bounds how late a stop request is
// noticed during it.
constexpr auto kReadyWait = 8s;
constexpr auto kReadySlice = 20ms;

// Success, or the text the starter returns.
struct Ready {
  std::optional<std::string> error;
};

// Shared ownership lets the flag and the slot outlive whichever of the thread and the Audio object
// goes first.
struct Shared {
  std::stop_token stop;  // the audio thread's own
  std::shared_ptr<std::atomic<bool>> mute;
  std::shared_ptr<ErrorSlot> error;
};

// The pointers own nothing: the clients and services are locals of session(), which outlive
// run_passes().
struct Streams {
  ad::Client* input;
  ad::Client* output;
  ad::CaptureService* capture;
  ad::RenderService* render;
  FormatInfo in;
  FormatInfo out;
  std::uint32_t buffer_frames;
};

// Why a running session ended: with the error's text, or none when it was stopped.
struct Ended {
  std::optional<std::string> error;
};
// A pass either goes on (nullopt) or ends the session.
using Pass = std::optional<Ended>;

// The state the capture and render passes carry from one pass to the next.
class Passes {
 public:
  Passes(const Streams& s, platform::Sender<Frame>& capture_tx, platform::Receiver<Frame>& playback_rx,
         const Shared& shared)
      : s_(s), capture_tx_(capture_tx), playback_rx_(playback_rx), shared_(shared) {}

  // Captures every waiting packet, feeds the sidetone and sends whole frames on.
  Pass capture() {
    // Drains the device completely, since several packets can gather during one sleep.
    for (;;) {
      auto size = s_.capture->next_packet_size();
      if (!size) return Ended{size.error().text()};
      if (*size == 0) return std::nullopt;
      if (auto end = capture_packet()) return end;
    }
  }

  // Takes in every frame waiting for playback; a backlog is cut to the newest audio.
  void take_playback() {
    Frame incoming;
    // The loop ends on an empty queue and on a closed one alike, so a closed playback queue does
    // not end the session; the output goes on with silence and sidetone.
    while (playback_rx_.try_recv(incoming) == platform::RecvResult::Received) {
      queued_.insert(queued_.end(), incoming.begin(), incoming.end());
      if (queued_.size() > kPlaybackTrimAbove) {
        // Drops the oldest samples, so delay cannot build up when frames arrive faster than they
        // are played. The subtraction relies on kPlaybackTrimTo being no larger than
        // kPlaybackTrimAbove.
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(queued_.size() - kPlaybackTrimTo));
      }
    }
  }

  // Fills the room in the output buffer with queued audio (once enough is queued) mixed with the sidetone.
  Pass render() {
    // Playback waits for kPlaybackPrime samples before it starts, then continues below that level
    // until the queue runs dry. This keeps small gaps between arrivals from chopping the sound.
    bool play = queued_.size() >= kPlaybackPrime || primed_;
    auto padding = s_.output->current_padding();
    if (!padding) return Ended{padding.error().text()};
    if (s_.buffer_frames <= *padding) {
      // With the output full nothing is written, but the decision to play is kept, or a queue
      // trimmed or counted later could have to prime again.
      primed_ = play;
      return std::nullopt;
    }
    // Padding is what the device has not played yet: with a buffer of 1000 frames and 700 waiting,
    // room is 300, unless kMaxFramesPerPass is lower.
    std::uint32_t room = std::min(s_.buffer_frames - *padding, kMaxFramesPerPass);
    auto buffer = s_.render->get_buffer(room);
    if (!buffer) return Ended{buffer.error().text()};
    if (*buffer == nullptr) {
      (void)s_.render->release_buffer(room, ad::BUFFERFLAGS_SILENT);
      return Ended{"Speaker buffer missing"};
    }
    std::uint8_t* out = *buffer;
    for (std::uint32_t f = 0; f < room; ++f) {
      // If the queue empties halfway, the rest of the room is still written, with zero in place of
      // the received sample, so the sidetone continues.
      float sample = 0;
      if (play && !queued_.empty()) {
        sample = queued_.front();
        queued_.pop_front();
      }
      float mixed = monitor_.mix(sample, SIDETONE.load(std::memory_order_relaxed),
                                 shared_.mute->load(std::memory_order_relaxed));
      for (std::size_t c = 0; c < s_.out.channels; ++c) {
        // Channels are interleaved and all get the same sample. For stereo 32-bit float (8 bytes a
        // frame, 4 a sample), frame 2, channel 1 lands at byte 20.
        write_sample(out + f * s_.out.frame_bytes + c * s_.out.sample_bytes, s_.out.kind, static_cast<double>(mixed));
      }
    }
    if (auto r = s_.render->release_buffer(room, 0); !r) return Ended{r.error().text()};
    // Running dry clears the flag, so the next audio has to reach kPlaybackPrime again.
    primed_ = play && !queued_.empty();
    return std::nullopt;
  }

 private:
  Pass capture_packet() {
    auto got = s_.capture->get_buffer();
    if (!got) return Ended{got.error().text()};
    // Read once, so that the whole packet is treated as either muted or live.
    bool muted = shared_.mute->load(std::memory_order_relaxed);
    packet_.clear();
    std::optional<Error> conversion;
    if ((got->flags & ad::BUFFERFLAGS_SILENT) == 0 && !muted) {
      if (got->data == nullptr) {
        conversion = Error::other("Microphone buffer missing");
      } else {
        auto done = append_mono_f32(got->data, static_cast<std::size_t>(got->frames) * s_.in.frame_bytes, got->frames,
                                    s_.in, packet_);
        if (!done) conversion = done.error();
      }
    } else {
      // Silence of the same length replaces the packet, so frames keep flowing at the usual pace
      // while muted.
      packet_.assign(got->frames, 0.0f);
    }
    // The packet goes back to the device before a conversion error is reported; that error takes
    // precedence over a failed release.
    auto released = s_.capture->release_buffer(got->frames);
    if (conversion) return Ended{conversion->text()};
    if (!released) return Ended{released.error().text()};
    monitor_.push(packet_, SIDETONE.load(std::memory_order_relaxed) != 0 && !muted);
    pending_.insert(pending_.end(), packet_.begin(), packet_.end());
    std::size_t taken = 0;
    // Packets need not match the frame length: two and a half frames of samples send two frames
    // and leave half a frame in pending_ for the next packet.
    while (pending_.size() - taken >= kCaptureFrame) {
      Frame frame(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                  pending_.begin() + static_cast<std::ptrdiff_t>(taken + kCaptureFrame));
      taken += kCaptureFrame;
      // Only a closed queue ends the session, and without an error. A frame refused for another
      // reason is lost, because waiting here would hold up the speaker too.
      if (capture_tx_.try_send(std::move(frame)) == platform::SendResult::Closed) return Ended{};
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    return std::nullopt;
  }

  const Streams& s_;
  platform::Sender<Frame>& capture_tx_;
  platform::Receiver<Frame>& playback_rx_;
  const Shared& shared_;
  std::vector<float> pending_;  // captured samples short of a whole frame
  std::deque<float> queued_;    // received samples waiting for the output
  bool primed_ = false;         // playback has started and has not run dry
  sidetone::Monitor monitor_;
  std::vector<float> packet_;
};

// The passes of a running session; nullopt when it ends without an error.
std::optional<std::string> run_passes(const Streams& s, platform::Sender<Frame>& capture_tx,
                                      platform::Receiver<Frame>& playback_rx, const Shared& shared) {
  Passes passes(s, capture_tx, playback_rx, shared);
  for (;;) {
    if (shared.stop.stop_requested()) return std::nullopt;
    // Capture comes first so that render() in the same pass can mix the newest microphone samples
    // from the monitor.
    if (auto end = passes.capture()) return end->error;
    passes.take_playback();
    if (auto end = passes.render()) return end->error;
    std::this_thread::sleep_for(kPassInterval);
  }
}

// Opens, starts and runs the session; nullopt when it ends without an error.
std::optional<std::string> session(const Selection& selection, platform::Sender<Frame>& capture_tx,
                                   platform::Receiver<Frame>& playback_rx, platform::Sender<Ready>& ready_tx,
                                   const Shared& shared) {
  auto e = enumerator();
  if (!e) return e.error().text();
  auto input = open_endpoint(**e, selection.input);
  auto output = open_endpoint(**e, selection.output);
  if (!input || !output) {
    // When both devices fail, the input's error is the one reported.
    std::string text = !input ? input.error().text() : output.error().text();
    (void)ready_tx.try_send(Ready{text});
    return text;
  }
  // A starter that has given up meanwhile has stopped this thread and waits for it: end now.
  if (shared.stop.stop_requested()) return std::nullopt;
  auto capture = input->client->capture_service();
  if (!capture) return capture.error().text();
  auto render = output->client->render_service();
  if (!render) return render.error().text();
  auto buffer_frames = output->client->buffer_size();
  if (!buffer_frames) return buffer_frames.error().text();
  if (auto r = input->client->start(); !r) return r.error().text();
  // Created only after its start succeeded, and destroyed before the client it points to, as
  // locals go in reverse order.
  Started input_started(input->client.get());
  if (auto r = output->client->start(); !r) return r.error().text();
  Started output_started(output->client.get());
  (void)ready_tx.try_send(Ready{});

  Streams s{input->client.get(), output->client.get(), capture->get(), render->get(),
            input->format,       output->format,       *buffer_frames};
  // Ready was sent only once both streams were running, so a failure from here on reaches the
  // owner through the error slot.
  return run_passes(s, capture_tx, playback_rx, shared);
}

void run_audio(Selection selection, platform::Sender<Frame> capture_tx, platform::Receiver<Frame> playback_rx,
               platform::Sender<Ready> ready_tx, Shared shared) {
  try {
    std::optional<std::string> failure;
    if (auto init = initialize(); !init) {
      failure = init.error().text();
    } else {
      failure = session(selection, capture_tx, playback_rx, ready_tx, shared);
      // session() has returned, so its enumerator, clients and services are already released when
      // the audio system is shut down for this thread.
      uninitialize();
    }
    if (failure) shared.error->set(std::move(*failure));
  } catch (...) {
    // A failure inside the thread ends it; the starter sees the dropped ready queue or the dead queues.
  }
}

}  // namespace

// Finds the device by id; the name serves only the messages. The returned format is the one the
// client was initialized with, which the passes need to read and write its buffers.
Result<OpenedEndpoint> open_endpoint(ad::Enumerator& enumerator, const Endpoint& endpoint) {
  const std::string& name = endpoint.name;
  auto device = enumerator.device(endpoint.id);
  if (!device || !*device) {
    return Error::other("Selected device unavailable: " + name + ". Choose it again in Audio settings.");
  }
  auto id = endpoint_id(**device);
  if (!id) return id.error();
  if (*id != endpoint.id) return Error::other("Selected device unavailable: " + name);
  auto state = (*device)->state();
  if (!state) return state.error();
  if ((*state & ad::STATE_ACTIVE) == 0) return Error::other("Selected device unavailable: " + name);
  auto client = (*device)->activate();
  if (!client) return client.error();
  auto mix = (*client)->mix_format();
  if (!mix) return mix.error();
  auto info = classify_format(&*mix);
  if (!info) return info.error();
  if (mix->rate == 0) return Error::other(name + " reports an invalid sample rate");
  // A device already at the call rate keeps its own channel count and sample type. Any other, say
  // 44100 Hz stereo, is opened as mono 32-bit float at the call rate (4 bytes a frame) and the
  // system converts.
  if (mix->rate == kCallRate) {
    if (auto r = (*client)->initialize(0, kCallBufferDuration, *mix); !r) {
      return Error::other("Audio initialization failed for " + name + ": " + r.error().text());
    }
    return OpenedEndpoint{std::move(*client), *info};
  }
  ad::WaveFormat mono = ad::simple_format(ad::FORMAT_IEEE_FLOAT, 1, kCallRate, 32);
  auto mono_info = classify_format(&mono);
  if (!mono_info) return mono_info.error();
  std::uint32_t flags = ad::STREAMFLAGS_AUTOCONVERTPCM | ad::STREAMFLAGS_SRC_DEFAULT_QUALITY;
  if (auto r = (*client)->initialize(flags, kCallBufferDuration, mono); !r) {
    return Error::other("Audio conversion initialization failed for " + name + " (device " + std::to_string(mix->rate) +
                        " Hz, call 48000 Hz): " + r.error().text());
  }
  return OpenedEndpoint{std::move(*client), *mono_info};
}

Result<Audio> Audio::start(Selection selection) {
  auto [capture_tx, capture_rx] = platform::channel<Frame>(kCaptureQueue);
  auto [playback_tx, playback_rx] = platform::channel<Frame>(kPlaybackQueue);
  // One slot is enough, as session() sends at most one Ready.
  auto [ready_tx, ready_rx] = platform::channel<Ready>(1);
  Audio audio;
  audio.mute = std::make_shared<std::atomic<bool>>(false);
  audio.error = std::make_shared<ErrorSlot>();
  auto thread = platform::OwnedThread::start(
      [selection = std::move(selection), capture_tx = std::move(capture_tx), playback_rx = std::move(playback_rx),
       ready_tx = std::move(ready_tx), mute = audio.mute, error = audio.error](std::stop_token stop) mutable {
        run_audio(std::move(selection), std::move(capture_tx), std::move(playback_rx), std::move(ready_tx),
                  Shared{std::move(stop), std::move(mute), std::move(error)});
      });
  if (!thread) {
    std::fputs("the audio thread could not be started\n", stderr);
    std::abort();
  }
  audio.thread_ = std::move(*thread);

  // Waited for in slices, so that the starting thread's stop ends the wait (and the audio thread's) at once.
  const std::stop_token stop = platform::current_stop();
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  Ready ready;
  platform::RecvResult got = platform::RecvResult::Empty;
  while (got == platform::RecvResult::Empty && std::chrono::steady_clock::now() < deadline && !stop.stop_requested())
    got = ready_rx.recv_for(ready, kReadySlice);
  // A Ready that has arrived wins over a stop request made at the same time. A closed queue, left
  // by a thread that ended without reporting, falls through to the general error below.
  if (got == platform::RecvResult::Empty && stop.stop_requested()) {
    audio.finish();
    return platform::stopped("Starting the call audio");
  }
  if (got == platform::RecvResult::Received) {
    if (!ready.error) {
      audio.playback = std::move(playback_tx);
      audio.capture = std::move(capture_rx);
      return audio;
    }
    audio.finish();
    return Error::other(*ready.error);
  }
  audio.finish();
  return Error::other("Audio initialization failed");
}

Audio& Audio::operator=(Audio&& other) noexcept {
  if (this != &other) {
    // The old thread has to end before its queues, flag and slot are replaced; the self-check
    // keeps an object from ending its own running thread.
    finish();
    playback = std::move(other.playback);
    capture = std::move(other.capture);
    mute = std::move(other.mute);
    error = std::move(other.error);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Audio::~Audio() { finish(); }

// Also runs from the destructor after start() has already called it, so joining must be harmless
// when repeated or when no thread is held.
void Audio::finish() { thread_.join(); }

std::optional<platform::Receiver<Frame>> Audio::take_capture() {
  auto taken = std::move(capture);
  // A moved-from optional still counts as filled; the reset makes a second call return nothing.
  capture.reset();
  return taken;
}

}  // namespace voice_audio
