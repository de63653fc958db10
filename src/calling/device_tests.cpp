/*
 * Runs the microphone and playback checks, each showing a starting message and then one final
 * result. Both save the selection first and leave the device alone if that fails. The microphone
 * check blocks its calling thread for about five seconds and keeps only a sample count and a peak.
 */
#include <cmath>
#include <thread>

#include "calling/worker.h"

namespace voice_call {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMicrophoneTest = 5s;
constexpr auto kFrameCheck = 20ms;
constexpr float kSilence = 0.001f;
constexpr auto kPlaybackTest = 3s;
constexpr std::uint8_t kPlaybackVolume = 50;

// The result text, or the failure's reason.
platform::Result<std::string> measure_microphone(const voice_audio::Selection& selection, WorkerServices& services) {
  TRY_STATUS(services.save_selection(selection));
  auto audio = services.start_audio(selection);
  if (!audio) return audio.error();
  auto capture = (*audio)->take_capture();
  if (!capture) return fail("Capture did not start");

  const auto deadline = Clock::now() + kMicrophoneTest;
  std::size_t count = 0;
  float peak = 0.0f;
  std::vector<float> frame;
  while (Clock::now() < deadline) {
    // Status is checked only when no frame was received, so an engine that stops with an error
    // fails the test soon after its queue runs dry, not at the deadline. The sleep keeps an empty
    // queue from being polled without pause.
    if (capture->try_recv(frame) == platform::RecvResult::Received) {
      count += frame.size();
      // A NaN sample counts as received but cannot set the peak.
      for (float x : frame)
        if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
      continue;
    }
    TRY_STATUS((*audio)->status());
    std::this_thread::sleep_for(kFrameCheck);
  }
  audio->reset();  // nothing is kept: the frames were only measured

  // No samples at all is a failure. Samples that stay below 0.001 of full scale are a successful
  // measurement with advice, so that text gets no "failed" prefix.
  if (count == 0)
    return fail("No microphone samples received. Check the selected headset and Windows microphone access.");
  if (peak < kSilence)
    return std::string("Microphone test received silence or a very low level. Check hardware mute, speak, and test again.");
  return microphone_activity_text(peak);
}

}  // namespace

// A peak of 0.125 gives 12.5 and is shown as 12%, 0.375 gives 37.5 and is shown as 38%, and a peak
// above 1.0 is shown as 100%.
std::string microphone_activity_text(float peak) {
  const float percent = std::min(peak * 100.0f, 100.0f);
  // The default rounding mode sends an exact half to the even neighbour.
  const long whole = std::lrint(percent);
  return "Microphone activity detected (peak " + std::to_string(whole) +
         "%). No audio was saved or sent. Test playback next.";
}

void test_microphone(const voice_audio::Selection& selection, View& view, WorkerServices& services) {
  show(view, "Microphone test: speak for five seconds. Nothing is recorded or sent.", true, false, "");
  auto result = measure_microphone(selection, services);
  show(view, result ? *result : "Microphone test failed: " + result.error().text(), false, false, "");
}

void test_playback(const voice_audio::Selection& selection, View& view, WorkerServices& services) {
  show(view, "Playback test: listen for the tone on your selected headset.", true, false, "");
  platform::Status played = services.save_selection(selection);
  // Skipped when the save failed, so `played` still holds the save's error for the message below.
  if (played) played = services.play_ring(selection.output, kPlaybackVolume, kPlaybackTest);
  show(view, played ? "Playback test ended. Confirm you heard the tone through the selected headset."
                    : "Playback test failed: " + played.error().text(),
       false, false, "");
}

}  // namespace voice_call
