/*
 * Stores the ring settings as JSON and runs a thread that decides every 20 ms what should be
 * ringing. Calls from the window only change the shared control under its mutex; the next tick
 * copies that state, combines it with a snapshot of the call view, asks the gate for a decision
 * and starts or drops the sound. The loop's own fields have no lock, because once the thread runs
 * only that thread touches them.
 */
#include "audio/ringtone.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "audio/ring_output.h"
#include "core/local_settings.h"
#include "platform/fs.h"

namespace ringtone {

using platform::Error;
using platform::Result;
using platform::Status;

Result<std::filesystem::path> path() {
  auto dir = local_settings::data_directory();
  if (!dir) return dir.error();
  return *dir / "Voice" / "ring.json";
}

// Also false when the data folder is unknown or the file cannot be examined; the error code
// overload keeps file system errors from throwing.
bool has_saved_settings() {
  auto p = path();
  if (!p) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*p, ec);
}

Result<Settings> load() {
  auto p = path();
  if (!p) return p.error();
  auto text = platform::fs::read_file_if_exists(*p);
  if (!text) return text.error();
  // The outer result reports a failed read, the inner optional a file that does not exist.
  if (!*text) return Settings{};
  auto settings = json::read<Settings>(**text);
  if (!settings) return settings.error();
  if (settings->volume > 100) return Error::other("Invalid ringtone volume");
  return std::move(*settings);
}

Status save(const Settings& settings) {
  auto p = path();
  if (!p) return p.error();
  return local_settings::write(*p, json::pretty(json::encode(settings)));
}

namespace {

// Adapts the ring output to the `Sound` interface; destroying it joins the output's thread.
class RingOutputSound final : public Sound {
 public:
  explicit RingOutputSound(voice_audio::RingOutput output) : output_(std::move(output)) {}
  platform::Status status() override { return output_.error->status(); }

 private:
  voice_audio::RingOutput output_;
};

// Fills only the empty members, so running it again on completed hooks changes nothing.
Hooks complete(Hooks hooks) {
  if (!hooks.now) hooks.now = [] { return Clock::now(); };
  if (!hooks.start_sound) {
    hooks.start_sound = [](const std::optional<voice_audio::Endpoint>& output, std::uint8_t volume) {
      return std::unique_ptr<Sound>(new RingOutputSound(voice_audio::RingOutput::start(output, volume)));
    };
  }
  return hooks;
}

}  // namespace

RingLoop::RingLoop(RingView view, std::shared_ptr<SharedControl> control, Hooks hooks)
    : view_(std::move(view)), control_(std::move(control)), hooks_(complete(std::move(hooks))) {}

void RingLoop::tick() {
  RingView::Snapshot snap = view_.snapshot();

  Settings settings;
  std::optional<Clock::time_point> test_started;
  std::uint64_t generation = 0;
  std::optional<std::string> silenced;
  {
    // Copies what the tick needs and releases the lock, so that starting or joining a sound below
    // never blocks the window's calls.
    std::lock_guard lock(control_->mutex);
    Control& c = control_->control;
    // An incoming call, a call in progress or a device test cancels a test ring.
    if (snap.incoming || snap.busy) c.test_started.reset();
    settings = c.settings;
    test_started = c.test_started;
    generation = c.generation;
    silenced = std::move(c.silenced);
    // A moved-from optional still holds a value, so without the reset the next tick would take the
    // request again.
    c.silenced.reset();
  }

  // Passed on before `update`, so the gate already knows of the request when it decides this tick.
  if (silenced) gate_.silence(silenced);
  std::optional<std::string> key;
  if (snap.incoming && !snap.call_id.empty()) key = snap.call_id;
  ring_state::Change change = gate_.update(key);

  // A test begun at 0 s is active at 4.98 s and over at 5 s. The start time is not cleared then;
  // it simply no longer passes this comparison.
  bool test_active = test_started && hooks_.now() - *test_started < kTestLength && !snap.incoming && !snap.busy;

  switch (change) {
    case ring_state::Change::Start:
      stop_ring();
      start_ring(test_active ? Purpose::Test : Purpose::Call, settings, generation);
      break;
    case ring_state::Change::Stop:
      stop_ring();
      if (test_active) start_ring(Purpose::Test, settings, generation);
      break;
    case ring_state::Change::Keep:
      // A newer generation means another test request or changed settings, so a test started under
      // generation 4 restarts once the counter is 5. Changed settings do not extend it, as the
      // five seconds still count from `test_started`. A call ring keeps the settings it started
      // with.
      if (test_active && !(purpose_ == Purpose::Test && ring_generation_ == generation)) {
        stop_ring();
        start_ring(Purpose::Test, settings, generation);
      } else if (!test_active && purpose_ == Purpose::Test) {
        stop_ring();
      }
      break;
  }

  if (sound_) {
    if (auto played = sound_->status(); !played) {
      view_.set_ring_problem(played.error().message());
      // The ring stays running without a sound, so it is not retried until the decision changes.
      sound_.reset();
    }
  }
}

void RingLoop::stop_ring() {
  sound_.reset();
  purpose_ = Purpose::None;
}

// Expects the previous sound to be gone: at volume 0 nothing replaces `sound_`, and an old one
// would play on. The purpose is set even then, so a mute test counts as running and is not
// restarted on every tick.
void RingLoop::start_ring(Purpose purpose, const Settings& settings, std::uint64_t generation) {
  view_.set_ring_problem("");
  ring_generation_ = generation;
  purpose_ = purpose;
  if (settings.volume > 0) sound_ = hooks_.start_sound(settings.output, settings.volume);
}

Ringer Ringer::start(RingView view, Settings settings, Hooks hooks) {
  Ringer r;
  // Completed before `now` is copied, so `test` and the loop read the same clock.
  hooks = complete(std::move(hooks));
  r.control_ = std::make_shared<SharedControl>();
  r.control_->control.settings = std::move(settings);
  r.now_ = hooks.now;
  auto loop = std::make_shared<RingLoop>(std::move(view), r.control_, std::move(hooks));
  // Its stop also ends the ring output's waits on the sound server.
  auto thread = platform::OwnedThread::start([loop](std::stop_token stop) {
    try {
      while (!stop.stop_requested()) {
        loop->tick();
        std::this_thread::sleep_for(kTick);
      }
      // Drops the sound on the ring thread itself instead of leaving it to the destruction of the
      // loop.
      loop->stop_ring();
    } catch (...) {
      // A failure inside the ring thread ends it.
    }
  });
  if (!thread) {
    std::fputs("the ring thread could not be started\n", stderr);
    std::abort();
  }
  r.thread_ = std::move(*thread);
  return r;
}

// Reads the clock in the caller, so the five seconds run from the request and not from the next
// tick.
void Ringer::test() { control_->test(now_()); }
void Ringer::silence(const std::string& call_id) { control_->silence(call_id); }
void Ringer::settings(Settings settings) { control_->change(std::move(settings)); }

void SharedControl::test(Clock::time_point now) {
  std::lock_guard lock(mutex);
  control.test_started = now;
  ++control.generation;
}

void SharedControl::silence(const std::string& call_id) {
  std::lock_guard lock(mutex);
  control.silenced = call_id;
  // Needs no new generation: without a start time the test is inactive, and the next tick stops
  // it.
  control.test_started.reset();
}

void SharedControl::change(Settings settings) {
  std::lock_guard lock(mutex);
  control.settings = std::move(settings);
  ++control.generation;
}

}  // namespace ringtone
