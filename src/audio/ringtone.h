#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "platform/owned_thread.h"
#include "audio/endpoints.h"
#include "audio/ring_state.h"
#include "core/json.h"
#include "platform/result.h"

// The ring settings in "ring.json" and the ringer: a thread that rings while an incoming call waits, and
// plays a five-second test ring on request.
namespace ringtone {

inline constexpr std::uint8_t kDefaultVolume = 70;
inline constexpr auto kTick = std::chrono::milliseconds(20);
inline constexpr auto kTestLength = std::chrono::seconds(5);

struct Settings {
  std::optional<voice_audio::Endpoint> output;  // none: the default output
  std::uint8_t volume = kDefaultVolume;         // percent; 0 plays nothing

  static constexpr std::string_view json_name = "Settings";
  static auto json_fields() {
    return std::tuple{json::field("output", &Settings::output), json::field("volume", &Settings::volume)};
  }
  friend bool operator==(const Settings&, const Settings&) = default;
};

platform::Result<std::filesystem::path> path();
bool has_saved_settings();
// The saved settings; the defaults when there is no file; "Invalid ringtone volume" above 100.
platform::Result<Settings> load();
platform::Status save(const Settings& settings);

using Clock = std::chrono::steady_clock;

// What the ring thread reads from and writes to the shared call view. `snapshot` copies the fields under the
// view's lock; `set_ring_problem` writes the ring problem text under it ("" clears it). Neither is called while
// the ringer's own lock is held.
struct RingView {
  struct Snapshot {
    bool incoming = false;
    bool busy = false;
    std::string call_id;
  };
  std::function<Snapshot()> snapshot;
  std::function<void(const std::string&)> set_ring_problem;
};

// One playing ring; dropping it stops the sound.
class Sound {
 public:
  virtual ~Sound() = default;
  // Success while it plays; the terminal error of the sound once it has failed.
  virtual platform::Status status() = 0;
};

// What the ring thread uses of the world: the clock and the ring output. Empty members take the real ones.
struct Hooks {
  std::function<Clock::time_point()> now;
  std::function<std::unique_ptr<Sound>(const std::optional<voice_audio::Endpoint>&, std::uint8_t)> start_sound;
};

// Shared between the window and the ring thread under one lock.
struct Control {
  Settings settings;
  std::optional<std::string> silenced;
  std::optional<Clock::time_point> test_started;
  std::uint64_t generation = 0;
};

struct SharedControl {
  std::mutex mutex;
  Control control;

  // What the ringer's window-side calls do, each under the lock.
  void test(Clock::time_point now);
  void silence(const std::string& call_id);
  void change(Settings settings);
};

// The ring thread's state and its decision for one tick.
class RingLoop {
 public:
  enum class Purpose { None, Call, Test };

  RingLoop(RingView view, std::shared_ptr<SharedControl> control, Hooks hooks);

  void tick();
  // Drops the running ring, if any.
  void stop_ring();

  Purpose purpose() const { return purpose_; }
  bool has_sound() const { return sound_ != nullptr; }
  const ring_state::RingGate& gate() const { return gate_; }

 private:
  void start_ring(Purpose purpose, const Settings& settings, std::uint64_t generation);

  RingView view_;
  std::shared_ptr<SharedControl> control_;
  Hooks hooks_;
  ring_state::RingGate gate_;
  std::unique_ptr<Sound> sound_;
  Purpose purpose_ = Purpose::None;
  std::uint64_t ring_generation_ = 0;
};

class Ringer {
 public:
  static Ringer start(RingView view, Settings settings, Hooks hooks = {});

  Ringer(Ringer&&) noexcept = default;
  // Replacing or dropping it stops and joins its thread.
  Ringer& operator=(Ringer&&) noexcept = default;
  Ringer(const Ringer&) = delete;
  Ringer& operator=(const Ringer&) = delete;
  ~Ringer() = default;

  // Plays a test ring for five seconds from now.
  void test();
  // Silences the incoming call with this id (and a running test).
  void silence(const std::string& call_id);
  void settings(Settings settings);

 private:
  Ringer() = default;

  std::shared_ptr<SharedControl> control_;
  std::function<Clock::time_point()> now_;
  platform::OwnedThread thread_;
};

}  // namespace ringtone
