// Two installations call each other as users would: two data folders, two call-host processes with real
// identities, made contacts of each other by the calling service for tests, each with its own microphone and
// headset on a private sound server of its own (as two machines have), over a real WebRTC session on loopback
// through the loopback STUN server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#include "call_services.h"
#include "host_process.h"
#include "platform/fs.h"
#include "support/pulse_server.h"
#include "support/sound_io.h"
#include "support/stun_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/user_data_folder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::HostProcess;
using e2e::status_starts;

// One installation: its data folder, its devices and its host process. Neither sets "LOCALAPPDATA", as on a
// usual Linux desktop: one finds its data folder through HOME, the other through XDG_DATA_HOME.
struct Installation {
  std::string name;
  test_support::DataFolderFrom from;
  std::string microphone;  // the source
  std::string feed;        // the sink that feeds the microphone
  std::string headset;     // the sink
  test_support::TempDir data;
  std::unique_ptr<HostProcess> host;
  std::string id;

  std::filesystem::path app() const {
    return from == test_support::DataFolderFrom::Home ? data.path() / ".local" / "share" / "SecureTollvane"
                                                       : data.path() / "SecureTollvane";
  }
  std::map<std::string, std::optional<std::string>> environment() const {
    std::map<std::string, std::optional<std::string>> env{{"LOCALAPPDATA", std::nullopt},
                                                         {"XDG_DATA_HOME", std::nullopt}};
    if (from == test_support::DataFolderFrom::Home) {
      // The sound and media libraries keep their caches where they were.
      if (!std::getenv("XDG_CACHE_HOME") && std::getenv("HOME"))
        env["XDG_CACHE_HOME"] = std::string(std::getenv("HOME")) + "/.cache";
      env["HOME"] = data.path().string();
    } else {
      env["XDG_DATA_HOME"] = data.path().string();
    }
    return env;
  }
  std::filesystem::path diagnostics() const { return app() / "Voice" / "Diagnostics"; }
  // A diagnostics file, waiting a little for it: the status can show before the teardown writes the files.
  json::Value file(const std::string& name_) const {
    json::Value value;
    (void)test_support::wait_until([&] {
      auto text = platform::fs::read_file(diagnostics() / name_);
      if (!text) return false;
      auto doc = json::parse(*text);
      if (doc) value = *doc;
      return doc.ok();
    }, 5s, 20ms);
    return value;
  }
  bool has_file(const std::string& name_) const { return std::filesystem::exists(diagnostics() / name_); }
};

class CallsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failed = services_.start(a_.app(), b_.app());
    ASSERT_TRUE(failed.empty()) << failed;
    for (Installation* i : {&a_, &b_}) {
      i->host = std::make_unique<HostProcess>(
          std::vector<std::string>{CALL_HOST_EXE, "--microphone", "source:" + i->microphone, "--output",
                                   "sink:" + i->headset},
          services_.environment(i->app(), i->environment()));
      ASSERT_TRUE(i->host->running());
    }
    for (Installation* i : {&a_, &b_}) {
      auto id = i->host->wait_word("id", 20s);
      ASSERT_TRUE(id) << i->host->transcript();
      i->id = *id;
    }
    ASSERT_TRUE(services_.service().control("/control/pair", {{"a", a_.id}, {"a_name", "Alice"}, {"b", b_.id}, {"b_name", "Bob"}}));
    for (auto pair : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      Installation* me = pair.first;
      Installation* other = pair.second;  // a plain variable: clang 14 cannot capture a structured binding
      ASSERT_TRUE(me->host->wait_word("contacts", 20s, [&](const std::string& list) { return list == other->id; }))
          << me->host->transcript();
    }
  }

  void TearDown() override {
    for (Installation* i : {&a_, &b_})
      if (i->host) i->host->send("quit");
    a_.host.reset();
    b_.host.reset();
  }

  // A calls B and B answers: both connected, audio running on both sides.
  void connect() {
    a_.host->send("call " + b_.id);
    ASSERT_TRUE(a_.host->wait_status("Ringing", 20s)) << a_.host->transcript();
    auto incoming = b_.host->wait_status("Incoming call — Answer or Decline", 10s);
    ASSERT_TRUE(incoming) << b_.host->transcript();
    EXPECT_EQ((*incoming)["peer"], a_.id);
    EXPECT_TRUE((*incoming)["incoming"].get<bool>());
    call_id_ = (*incoming)["call_id"].get<std::string>();
    EXPECT_FALSE(call_id_.empty());
    b_.host->send("answer");
    for (Installation* i : {&a_, &b_})
      ASSERT_TRUE(i->host->wait_status("Connected", 20s)) << i->host->transcript();
    connected_at_ = Clock::now();
  }

  std::vector<float> heard(const Installation& speaker, const Installation& listener, double frequency,
                           std::uint32_t* rate) {
    return e2e::heard(services_, speaker.feed, listener.headset, frequency, rate);
  }

  e2e::CallServices services_;
  Installation a_{"a", test_support::DataFolderFrom::Home, "microphone", "microphone_feed", "headset", {}, {}, {}};
  Installation b_{"b", test_support::DataFolderFrom::XdgDataHome, "microphone_b", "microphone_b_feed", "headset_b",
                  {}, {}, {}};
  std::string call_id_;
  Clock::time_point connected_at_;
};

TEST_F(CallsEndToEnd, AnsweredCallCarriesBothVoicesMutesAndHangsUp) {
  ASSERT_NO_FATAL_FAILURE(connect());

  std::uint32_t rate = 0;
  const auto at_b = heard(a_, b_, 440, &rate);
  EXPECT_GT(test_support::tone_share(at_b, rate, 440), 0.6) << "frequency " << test_support::frequency(at_b, rate);
  EXPECT_GT(test_support::rms(at_b), 0.05);
  const auto at_a = heard(b_, a_, 660, &rate);
  EXPECT_GT(test_support::tone_share(at_a, rate, 660), 0.6) << "frequency " << test_support::frequency(at_a, rate);
  EXPECT_GT(test_support::rms(at_a), 0.05);

  a_.host->send("mute");
  ASSERT_TRUE(a_.host->wait_view([](const json::Value& v) { return v["muted"] == true; }, 5s));
  const auto muted = heard(a_, b_, 440, &rate);
  EXPECT_LT(test_support::rms(muted), 0.005);

  a_.host->send("hangup");
  const auto hung_up = Clock::now();
  auto ended = a_.host->wait_status("Ended", 10s);
  ASSERT_TRUE(ended) << a_.host->transcript();
  EXPECT_FALSE((*ended)["busy"].get<bool>());
  EXPECT_EQ((*ended)["peer"], b_.id);
  ASSERT_TRUE(b_.host->wait_view([](const json::Value& v) { return v["busy"] == false && status_starts(v, "ended: "); },
                                 10s))
      << b_.host->transcript();

  const json::Value exit_a = a_.file(call_id_ + "-exit.json");
  EXPECT_EQ(exit_a["exit_kind"], "hangup_command");
  EXPECT_TRUE(exit_a["error"].is_null());
  EXPECT_EQ(exit_a["connection_state"], "Connected");
  EXPECT_EQ(b_.file(call_id_ + "-exit.json")["exit_kind"], "server_terminal");
  EXPECT_EQ(b_.file(call_id_ + "-result.json")["state"], "ended");
  EXPECT_FALSE(a_.has_file(call_id_ + "-result.json"));

  // Packets kept flowing while A was muted: about 50 a second from the start of the media to the hang-up.
  const double seconds = std::chrono::duration<double>(hung_up - connected_at_).count();
  for (const Installation* i : {&a_, &b_}) {
    const json::Value counters = i->file(call_id_ + ".json")["counters"];
    SCOPED_TRACE(i->name + ": " + json::compact(counters));
    ASSERT_TRUE(counters.is_object());
    EXPECT_GT(counters["sent"].get<double>(), 0.8 * 50 * seconds);
    EXPECT_GT(counters["received"].get<double>(), 0.8 * 50 * seconds);
    EXPECT_GT(counters["nonzero_samples"].get<double>(), 0);
  }
}

TEST_F(CallsEndToEnd, DeclinedCall) {
  a_.host->send("call " + b_.id);
  ASSERT_TRUE(b_.host->wait_status("Incoming call — Answer or Decline", 30s)) << b_.host->transcript();
  call_id_ = b_.host->view()["call_id"].get<std::string>();
  b_.host->send("decline");
  ASSERT_TRUE(b_.host->wait_status("Declined", 10s));
  auto shown = a_.host->wait_status("The person you called is unavailable.", 10s);
  ASSERT_TRUE(shown) << a_.host->transcript();
  EXPECT_FALSE((*shown)["busy"].get<bool>());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a_.host->view()["status"], "The person you called is unavailable.");  // no "Ended" after it
  EXPECT_EQ(a_.file(call_id_ + "-result.json")["state"], "declined");
  EXPECT_EQ(a_.file(call_id_ + "-exit.json")["exit_kind"], "server_terminal");
}

TEST_F(CallsEndToEnd, UnansweredCallTimesOut) {
  // The caller gives up 65 s after its ringing began. The time runs from the command, which comes before the
  // ringing: this test may see "Ringing" late on a busy machine and the failure promptly, and a time taken from
  // its own sight of the ringing then comes out short of what the caller waited.
  const auto called = Clock::now();
  a_.host->send("call " + b_.id);
  ASSERT_TRUE(a_.host->wait_status("Ringing", 30s)) << a_.host->transcript();
  // Each side sees the other's step at its next poll; a loaded machine can hold up a poll for seconds.
  ASSERT_TRUE(b_.host->wait_status("Incoming call — Answer or Decline", 30s)) << b_.host->transcript();
  ASSERT_TRUE(a_.host->wait_status("Failed: Call connection timed out", 90s)) << a_.host->transcript();
  EXPECT_GT(Clock::now() - called, 65s);
  // The caller hung up on its way out, so B's offer ends.
  EXPECT_TRUE(b_.host->wait_status("Call ended or unanswered", 30s)) << b_.host->transcript();
}

TEST_F(CallsEndToEnd, TheOtherProcessVanishesDuringTheCall) {
  ASSERT_NO_FATAL_FAILURE(connect());
  b_.host->kill();
  auto ended = a_.host->wait_view(
      [](const json::Value& v) {
        return v["status"] == "Failed: Peer disconnected" ||
               v["status"] == "Failed: Speaker receive failed: No remote audio received for eight seconds";
      },
      30s);
  ASSERT_TRUE(ended) << a_.host->transcript();
  EXPECT_FALSE((*ended)["busy"].get<bool>());
  EXPECT_EQ(a_.file(call_id_ + "-exit.json")["exit_kind"], "local_error");
}

TEST_F(CallsEndToEnd, TheServiceStopsDuringTheCall) {
  ASSERT_NO_FATAL_FAILURE(connect());
  services_.stop_service();
  const auto stopped = Clock::now();
  // "Failed: Signaling disconnected: ..." shows only until the idle poll that follows at once fails too; the
  // exit file keeps the error.
  for (Installation* i : {&a_, &b_}) {
    auto idle = i->host->wait_view(
        [](const json::Value& v) { return v["busy"] == false && status_starts(v, "Signaling unavailable: "); }, 30s);
    ASSERT_TRUE(idle) << i->host->transcript();
    EXPECT_GT(Clock::now() - stopped, 11s);
    const json::Value exit = i->file(call_id_ + "-exit.json");
    EXPECT_EQ(exit["exit_kind"], "local_error");
    ASSERT_TRUE(exit["error"].is_string()) << json::compact(exit);
    const std::string error = exit["error"];
    EXPECT_EQ(error.rfind("Signaling disconnected: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("Signaling disconnected: ").size());
  }
}

TEST_F(CallsEndToEnd, CallToASeatThatIsNotAContact) {
  a_.host->send("call install-00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(a_.host->wait_status("Choose a saved contact.", 10s)) << a_.host->transcript();
  for (const auto& r : services_.service().requests()) EXPECT_NE(r["path"], "/v2/call");
}

}  // namespace
