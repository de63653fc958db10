// Two calling windows (two installations, two data folders) call each other as people do: real X input
// events on the windows' buttons, the calling service for tests, the loopback STUN server and a private sound
// server for each installation with its microphone, headset and ringer; everything inside one loopback-only
// network namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "audio/endpoints.h"
#include "audio/ringtone.h"
#include "core/json.h"
#include "core/unicode.h"
#include "platform/fs.h"
#include "call_services.h"
#include "support/calling_window_page.h"
#include "support/installation.h"
#include "support/temp_dir.h"
#include "ui/voice_desktop.h"
// Xlib's macros come after every header that uses their words.
#include "support/app_window.h"

namespace {

namespace vd = voice_desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::AppWindow;
using test_support::calling_window_page;

struct Installation {
  std::string name;
  std::string microphone, feed, headset, ringer;
  test_support::TempDir data;
  test_support::TempDir runtime;
  std::unique_ptr<AppWindow> window;
  std::string id;

  std::string status() const { return AppWindow::text_of(window->report(), vd::id::status); }
  std::string page() const { return calling_window_page(window->report()); }
  json::Value wait(const std::function<bool(const json::Value&)>& ok, std::chrono::seconds timeout) const {
    return window->wait_report(ok, timeout);
  }
  json::Value wait_status(const std::string& prefix, std::chrono::seconds timeout) const {
    return wait([&](const json::Value& r) { return AppWindow::text_of(r, vd::id::status).rfind(prefix, 0) == 0; },
                timeout);
  }
};

bool visible(const json::Value& r, int id) {
  json::Value c = AppWindow::control(r, id);
  return c.is_object() && c["visible"].get<bool>();
}
bool enabled(const json::Value& r, int id) {
  json::Value c = AppWindow::control(r, id);
  return c.is_object() && c["enabled"].get<bool>();
}

class CallingWindowsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_) << "no display of the test's own (Xvfb)";
    std::string failed = services_.start(a_.data.path(), b_.data.path(), {{"ringer_b", "Test Ringer B"}});
    ASSERT_TRUE(failed.empty()) << failed;
    for (Installation* i : {&a_, &b_}) {
      // The audio choices are made: the windows open on the main page (B's on the audio page when its ring
      // settings are still to be made).
      {
        test_support::EnvGuard local("LOCALAPPDATA", i->data.path().string());
        ASSERT_TRUE(voice_audio::save({{"source:" + i->microphone, "mic"}, {"sink:" + i->headset, "headset"}}));
        if (i == &a_ || b_ring_saved_) {
          ASSERT_TRUE(ringtone::save({voice_audio::Endpoint{"sink:" + i->ringer, "ringer"}, 100}));
        }
      }
      AppWindow::Env env;
      for (const auto& [name, value] : services_.environment(i->data.path())) env[name] = value;
      i->window = std::make_unique<AppWindow>(x_, std::vector<std::string>{}, env, i->data.path(), i->runtime.path());
      ASSERT_TRUE(i->window->started());
      // One after the other: the lock that serialises creating the keyring's one wrapping key lives in the
      // session folder, and each installation here has its own.
      const auto id_file = test_support::installation_id_file(i->data.path() / "SecureTollvane");
      test_support::wait_until([&] { return std::filesystem::exists(id_file); }, 30s);
      auto id = platform::fs::read_file(id_file);
      ASSERT_TRUE(id) << i->name << " has no identity: " << i->window->log();
      i->id = std::string(unicode::trim(*id));
      ASSERT_TRUE(i->wait([](const json::Value& r) { return enabled(r, vd::id::contact_list); }, 30s).is_object())
          << i->name << " is not ready: " << i->status() << "\n" << i->window->report().dump() << "\n"
          << i->window->log();
    }
    ASSERT_TRUE(services_.service().control("/control/pair", {{"a", a_.id}, {"a_name", "Alice"}, {"b", b_.id}, {"b_name", "Bob"}}));
    // Each window lists the other once the worker has synchronised the contacts, and can call it.
    for (auto pair : {std::pair{&a_, "Bob"}, std::pair{&b_, "Alice"}}) {
      auto* me = pair.first;
      const char* other = pair.second;  // a plain variable: clang 14 cannot capture a structured binding
      json::Value r = me->wait(
          [&](const json::Value& v) {
            auto list = AppWindow::control(v, vd::id::contact_list);
            return list.is_object() && list["rows"] == json::Value::array({other}) && enabled(v, vd::id::call);
          },
          60s);
      auto cached = platform::fs::read_file(me->data.path() / "SecureTollvane" / "Voice" / "paired-contacts.json");
      ASSERT_TRUE(r.is_object()) << me->name << ": " << me->status() << "\n"
                                 << (cached ? *cached : "no paired contacts") << "\n"
                                 << me->window->report().dump() << "\n" << me->window->log();
    }
  }

  void TearDown() override {
    for (Installation* i : {&a_, &b_}) {
      if (!i->window || !i->window->running()) continue;
      i->window->request_close();
      EXPECT_EQ(i->window->wait_exit(20s), 0) << i->name << " closes cleanly";
    }
  }

  bool click(Installation& i, int id) { return i.window->click(id); }

  // A presses Call; B's window turns to the incoming page.
  void ring() {
    // On a busy machine the window may still be starting its worker: Call takes a click only once enabled.
    ASSERT_TRUE(a_.wait([](const json::Value& v) { return enabled(v, vd::id::call); }, 30s).is_object())
        << "A: " << a_.status();
    ASSERT_TRUE(click(a_, vd::id::call));
    json::Value r = b_.wait([](const json::Value& v) { return calling_window_page(v) == "Incoming" && enabled(v, vd::id::answer); },
                            30s);
    ASSERT_TRUE(r.is_object()) << "B: " << b_.status() << " / A: " << a_.status();
  }
  // B answers; both windows show the call as connected.
  void connect() {
    ASSERT_NO_FATAL_FAILURE(ring());
    ASSERT_TRUE(click(b_, vd::id::answer));
    ASSERT_TRUE(a_.wait_status("Connected", 30s).is_object()) << "A: " << a_.status() << " / B: " << b_.status();
  }
  // Opens a drop-down list with a click and takes the next row with the keyboard, as a person does.
  bool choose_next_row(Installation& i, int id) {
    if (!click(i, id)) return false;
    // The keys go to the opened list, a window of its own that takes the keyboard once it shows.
    if (!test_support::wait_until([&] { return x_.windows("", i.window->pid()).size() >= 2; }, 10s)) return false;
    std::this_thread::sleep_for(200ms);
    x_.key(XK_Down);
    x_.key(XK_Return);
    return true;
  }
  std::filesystem::path voice_file(const Installation& i, const std::string& name) const {
    return i.data.path() / "SecureTollvane" / "Voice" / name;
  }
  double ringer_level(const Installation& i) {
    return test_support::rms(test_support::record("source:" + i.ringer + ".monitor", 1500ms, nullptr, nullptr,
                                                  services_.server_of(i.ringer)));
  }
  std::vector<float> heard(const Installation& speaker, const Installation& listener, double frequency,
                           std::uint32_t* rate) {
    return e2e::heard(services_, speaker.feed, listener.headset, frequency, rate);
  }
  void screenshot(const Installation& i, const std::string& name) {
    const char* dir = std::getenv("TOLLVANE_SCREENSHOT_DIR");
    if (dir == nullptr) return;
    if (auto w = i.window->window()) {
      x_.raise(w->id);
      std::this_thread::sleep_for(300ms);
      (void)test_support::run_process(
          {"/usr/bin/import", "-window", std::to_string(w->id), std::string(dir) + "/" + name});
    }
  }

  test_support::XDisplay x_;
  bool b_ring_saved_ = true;
  e2e::CallServices services_;
  Installation a_{"A", "microphone", "microphone_feed", "headset", "ringer", {}, {}, {}, {}};
  Installation b_{"B", "microphone_b", "microphone_b_feed", "headset_b", "ringer_b", {}, {}, {}, {}};
};

TEST_F(CallingWindowsEndToEnd, AnsweredCallCarriesBothVoicesMutesAndEnds) {
  ASSERT_NO_FATAL_FAILURE(ring());
  EXPECT_GT(ringer_level(b_), 0.01) << "B rings on its ringer output";
  EXPECT_LT(ringer_level(a_), 0.001) << "the caller does not ring";

  ASSERT_TRUE(click(b_, vd::id::answer));
  for (Installation* i : {&a_, &b_}) {
    json::Value r = i->wait_status("Connected", 30s);
    ASSERT_TRUE(r.is_object()) << i->name << ": " << i->status();
    EXPECT_EQ(calling_window_page(r), "Main");
    EXPECT_TRUE(visible(r, vd::id::end_call));
    EXPECT_FALSE(visible(r, vd::id::call));
  }
  EXPECT_LT(ringer_level(b_), 0.001) << "answering silenced the ring";
  screenshot(a_, "calling-window-in-call.png");

  std::uint32_t rate = 0;
  const auto at_b = heard(a_, b_, 440, &rate);
  EXPECT_GT(test_support::tone_share(at_b, rate, 440), 0.6) << "frequency " << test_support::frequency(at_b, rate);
  const auto at_a = heard(b_, a_, 660, &rate);
  EXPECT_GT(test_support::tone_share(at_a, rate, 660), 0.6) << "frequency " << test_support::frequency(at_a, rate);

  ASSERT_TRUE(click(a_, vd::id::mute));
  ASSERT_TRUE(a_.wait([](const json::Value& r) { return AppWindow::text_of(r, vd::id::mute) == "Unmute"; }, 10s)
                  .is_object());
  EXPECT_LT(test_support::rms(heard(a_, b_, 440, &rate)), 0.005) << "B hears silence while A is muted";

  ASSERT_TRUE(click(a_, vd::id::end_call));
  for (Installation* i : {&a_, &b_}) {
    json::Value r = i->wait([](const json::Value& v) { return visible(v, vd::id::call); }, 20s);
    ASSERT_TRUE(r.is_object()) << i->name << ": " << i->status();
    EXPECT_EQ(calling_window_page(r), "Main");
  }
  EXPECT_TRUE(b_.wait_status("Call ended.", 10s).is_object()) << b_.status();
  EXPECT_TRUE(a_.wait_status("Ended", 10s).is_object()) << a_.status();
}

// Audio settings stay open to a call for the sidetone; the page's Save & continue leads back to End call and
// Mute without touching the call's devices.
TEST_F(CallingWindowsEndToEnd, AudioSettingsDuringACallLeadBackToEndCall) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto speech = platform::fs::read_file(voice_file(a_, "audio.json"));
  ASSERT_TRUE(speech);
  std::uint32_t rate = 0;
  EXPECT_LT(test_support::rms(heard(a_, a_, 440, &rate)), 0.002) << "no sidetone yet";

  ASSERT_TRUE(click(a_, vd::id::audio_settings));
  json::Value r = a_.wait([](const json::Value& v) { return calling_window_page(v) == "Audio" && visible(v, vd::id::sidetone); }, 10s);
  ASSERT_TRUE(r.is_object()) << a_.status();
  for (int locked : {vd::id::microphone, vd::id::headphones, vd::id::ringer, vd::id::test_microphone})
    EXPECT_FALSE(enabled(r, locked)) << locked << ": the call holds the devices";
  EXPECT_TRUE(enabled(r, vd::id::sidetone));
  EXPECT_TRUE(enabled(r, vd::id::save_continue));

  // The sidetone level changes in the running call; the two sentences of the status line keep one stop each.
  ASSERT_TRUE(choose_next_row(a_, vd::id::sidetone));
  const std::string saved =
      "Sidetone saved. Use a headset to avoid feedback. Audio controls will be available when the call or test ends.";
  r = a_.wait([&](const json::Value& v) { return AppWindow::text_of(v, vd::id::status) == saved; }, 10s);
  EXPECT_TRUE(r.is_object()) << a_.status();
  screenshot(a_, "calling-window-audio-in-call.png");
  auto sidetone = platform::fs::read_file(voice_file(a_, "sidetone.json"));
  EXPECT_TRUE(sidetone && *sidetone == "10") << "the level is saved";
  EXPECT_GT(test_support::rms(heard(a_, a_, 440, &rate)), 0.005) << "A hears itself in the call";

  ASSERT_TRUE(click(a_, vd::id::save_continue));
  r = a_.wait([](const json::Value& v) {
    return calling_window_page(v) == "Main" && visible(v, vd::id::end_call) && visible(v, vd::id::mute);
  }, 10s);
  ASSERT_TRUE(r.is_object()) << "A stays on page " << a_.page() << ": " << a_.status();
  auto speech_now = platform::fs::read_file(voice_file(a_, "audio.json"));
  EXPECT_TRUE(speech_now && *speech_now == *speech) << "the speech devices are unchanged";
  ASSERT_TRUE(click(a_, vd::id::end_call));
  for (Installation* i : {&a_, &b_})
    EXPECT_TRUE(i->wait([](const json::Value& v) { return visible(v, vd::id::call); }, 20s).is_object())
        << i->name << ": " << i->status();
}

// A callee whose audio choices are still required answers on the audio page; one click there reaches End call,
// and the required choices come back once the call has ended.
class CalleeWithoutRingSettings : public CallingWindowsEndToEnd {
 protected:
  CalleeWithoutRingSettings() { b_ring_saved_ = false; }
};

TEST_F(CalleeWithoutRingSettings, AnsweredCallCanBeEndedFromTheRequiredAudioPage) {
  EXPECT_EQ(b_.page(), "Audio");
  ASSERT_NO_FATAL_FAILURE(connect());
  json::Value r = b_.wait([](const json::Value& v) { return calling_window_page(v) == "Audio" && enabled(v, vd::id::save_continue); },
                          10s);
  ASSERT_TRUE(r.is_object()) << "B: page " << b_.page() << ", " << b_.status();
  ASSERT_TRUE(click(b_, vd::id::save_continue));
  r = b_.wait([](const json::Value& v) { return calling_window_page(v) == "Main" && visible(v, vd::id::end_call); }, 10s);
  ASSERT_TRUE(r.is_object()) << "B: page " << b_.page() << ", " << b_.status();
  EXPECT_FALSE(std::filesystem::exists(voice_file(b_, "ring.json"))) << "nothing is saved during the call";
  ASSERT_TRUE(click(b_, vd::id::end_call));
  EXPECT_TRUE(a_.wait([](const json::Value& v) { return visible(v, vd::id::call); }, 20s).is_object()) << a_.status();
  EXPECT_TRUE(b_.wait([](const json::Value& v) { return calling_window_page(v) == "Audio" && enabled(v, vd::id::microphone); },
                      20s).is_object())
      << "B: page " << b_.page() << ", " << b_.status() << ": the ring settings are still to be made";
}

TEST_F(CallingWindowsEndToEnd, DeclinedCall) {
  ASSERT_NO_FATAL_FAILURE(ring());
  ASSERT_TRUE(click(b_, vd::id::decline));
  EXPECT_TRUE(a_.wait_status("The person you called is unavailable.", 20s).is_object()) << a_.status();
  json::Value r = b_.wait([](const json::Value& v) { return calling_window_page(v) == "Main" && visible(v, vd::id::call); }, 20s);
  ASSERT_TRUE(r.is_object()) << b_.status();
  EXPECT_LT(ringer_level(b_), 0.001) << "declining silenced the ring";

  // Contacts / invitations starts the contacts window as a process of its own; whatever becomes of it, the
  // calling window shows no box and goes on.
  ASSERT_TRUE(click(b_, vd::id::contacts_window));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(b_.window->running());
  EXPECT_EQ(x_.windows("", b_.window->pid()).size(), 1u) << "no message box";
  // The contacts window lives on by itself; closed, it ends before the display does.
  for (const auto& w : x_.windows("Contacts & invitations")) x_.request_close(w.id);
}

// The session ends on A's side during the call (a logout's SIGTERM): A closes as with its close button, so the
// call is hung up and B sees it end; B, idle again, ends the same way on Ctrl+C's SIGINT.
TEST_F(CallingWindowsEndToEnd, SessionEndHangsUpTheCall) {
  ASSERT_NO_FATAL_FAILURE(ring());
  ASSERT_TRUE(click(b_, vd::id::answer));
  for (Installation* i : {&a_, &b_}) ASSERT_TRUE(i->wait_status("Connected", 30s).is_object()) << i->name << ": " << i->status();

  ASSERT_EQ(::kill(a_.window->pid(), SIGTERM), 0);
  EXPECT_EQ(a_.window->wait_exit(20s), 0) << a_.window->log();
  EXPECT_TRUE(b_.wait_status("Call ended.", 20s).is_object()) << b_.status();
  EXPECT_TRUE(b_.wait([](const json::Value& v) { return calling_window_page(v) == "Main" && visible(v, vd::id::call); }, 10s)
                  .is_object())
      << b_.status();

  ASSERT_EQ(::kill(b_.window->pid(), SIGINT), 0);
  EXPECT_EQ(b_.window->wait_exit(20s), 0) << b_.window->log();
}

TEST_F(CallingWindowsEndToEnd, UnansweredCallEnds) {
  ASSERT_NO_FATAL_FAILURE(ring());
  EXPECT_GT(ringer_level(b_), 0.01);
  EXPECT_TRUE(a_.wait_status("Call failed: Call connection timed out", 120s).is_object()) << a_.status();
  json::Value r = b_.wait([](const json::Value& v) { return calling_window_page(v) == "Main"; }, 20s);
  ASSERT_TRUE(r.is_object()) << b_.status();
  EXPECT_LT(ringer_level(b_), 0.001) << "the ring stops with the call";
}

}  // namespace
