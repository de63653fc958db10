/*
 * Runs whole call sessions against a scripted service or an in-memory relay, with generated tones
 * for audio and a local STUN server, and checks the status texts, the requests and the diagnostics
 * files they leave. RunningSession puts a session on its own thread, passes it commands and
 * samples its view, while the fixture redirects the data folder and the STUN host before a session
 * starts. An outgoing call takes its course from the poll replies, so a test is largely a script
 * of replies and the end expected from it. The session borrows the service table by reference, so
 * a test calls finish() before its objects go out of scope.
 */
#include "calling/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "fake_audio.h"
#include "fake_service.h"
#include "platform/fs.h"
#include "platform/owned_thread.h"
#include "support/stun_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using calls_test::ScriptedService;
using platform::Error;
using platform::ErrorKind;
using voice_call::Command;

const voice_audio::Selection kSelection{{"mic-1", "Headset microphone"}, {"out-1", "Headset"}};

// Shapes one call entry as a /v2/poll reply, a `calls` array with a single element.
json::Value poll_reply(json::Value entry) { return json::Value{{"calls", json::Value::array({std::move(entry)})}}; }

// One session on its own thread, as the worker runs it.
struct RunningSession {
  // The session's closure holds a copy of this pointer, so the view lasts as long as the session
  // uses it.
  std::shared_ptr<voice_call::View> view = std::make_shared<voice_call::View>();
  // Optional so that a test can drop the sender in mid-call, which closes the channel without a
  // command.
  std::optional<platform::Sender<Command>> commands;
  std::future<platform::Status> result;

  // Every status the session showed, in order, sampled often enough for the call's pace.
  std::mutex history_mutex;
  std::vector<std::string> history;
  platform::OwnedThread sampler;

  RunningSession(voice_call::CallServices& services, std::optional<json::Value> pending, std::string peer) {
    auto started = platform::OwnedThread::start([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::string status = view->copy().status;
        {
          std::lock_guard lock(history_mutex);
          // Records changes only, so a status seen in many samples appears once. One that comes
          // and goes between two samples is missed.
          if (history.empty() || history.back() != status) history.push_back(status);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_TRUE(started) << started.error().text();
    if (started) sampler = std::move(*started);
    auto [tx, rx] = platform::channel<Command>();
    commands.emplace(std::move(tx));
    // `services` is captured by reference and must outlive the session; the pending entry, peer
    // name and receiver move in.
    result = std::async(std::launch::async, [&services, pending = std::move(pending), peer = std::move(peer),
                                             rx = std::move(rx), view = view]() mutable {
      return voice_call::session(kSelection, pending, services, rx, *view, peer);
    });
  }
  ~RunningSession() {
    // The sampler writes into this object's history, so it must be over before the members are
    // destroyed.
    sampler.join();
  }
  // Leaves out the empty text that can be sampled before the session shows its first status.
  std::vector<std::string> statuses() {
    std::lock_guard lock(history_mutex);
    std::vector<std::string> out;
    for (const auto& s : history)
      if (!s.empty()) out.push_back(s);
    return out;
  }
  // Looks at the present status and not at the history, so one that has already been replaced does
  // not count.
  bool wait_status(const std::string& status, std::chrono::milliseconds limit) {
    return test_support::wait_until([&] { return view->copy().status == status; }, limit, 5ms);
  }
  // Can be called once per session, because get() empties the future.
  platform::Status finish(std::chrono::seconds limit = 30s) {
    if (result.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "session did not end";
      std::abort();  // the session thread still uses objects of this test
    }
    return result.get();
  }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no session starts where other
    // network interfaces exist.
    ASSERT_TRUE(test_support::only_loopback_interfaces()) << "run inside scripts/netns-run.sh";
    stun_.emplace();
    ASSERT_TRUE(stun_->ready());
  }

  // A missing file reads as an empty string, which is how tests check that none was written.
  std::string file(const std::string& name) {
    auto text = platform::fs::read_file(data_ / "SecureTollvane" / "Voice" / "Diagnostics" / name);
    return text ? *text : "";
  }
  // Without a file this gives a null value and adds no failure; the caller's comparison shows the
  // difference. Text that is there but is not JSON does fail, in decoded().
  json::Value file_json(const std::string& name) {
    const std::string text = file(name);
    return text.empty() ? json::Value() : decoded(text);
  }
  // A diagnostics file's JSON; a failure when it is none.
  static json::Value decoded(const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) ADD_FAILURE() << doc.error().text() << " in " << text;
    return doc ? *doc : json::Value();
  }

  voice_call::CallServices services(voice_call::ServiceClient& service, std::shared_ptr<calls_test::AudioLog> log = {},
                                    double hz = 440) {
    // A test that does not look at the audio passes no log and gets one of its own.
    if (!log) log = std::make_shared<calls_test::AudioLog>();
    return {service, [](const voice_audio::Selection&) -> platform::Status { return {}; },
            [log, hz](const voice_audio::Selection&) -> platform::Result<std::unique_ptr<voice_call::CallAudio>> {
              return std::unique_ptr<voice_call::CallAudio>(std::make_unique<calls_test::ToneAudio>(hz, log));
            },
            runtime_};
  }

  test_support::TempDir data_;
  // Takes its value from `data_`, which must therefore be declared first, as members are
  // initialised in order of declaration.
  test_support::EnvGuard local_{"LOCALAPPDATA", data_.path().string()};
  test_support::EnvGuard loopback_{"SECURE_TOLLVANE_ICE_LOOPBACK", "1"};
  test_support::EnvGuard stun_host_{"SECURE_TOLLVANE_STUN_HOST_OVERRIDE", "127.0.0.1"};
  // Optional so that SetUp can check the interfaces before the server starts.
  std::optional<test_support::StunServer> stun_;
  voice_call::Runtime runtime_;  // last: the calls' tasks end before the rest of the fixture goes
};

// The service answers /v2/call with `call_id` and every poll with `entry` (after `ringing_polls` ringing ones).
ScriptedService::Script outgoing_script(std::string call_id, json::Value entry, int ringing_polls = 1) {
  // The returned closure cannot change its own captures, so the count lives behind a shared
  // pointer; copies of the script then also count the same polls.
  auto polls = std::make_shared<int>(0);
  return [=](const std::string& route, const json::Value&) -> platform::Result<json::Value> {
    if (route == "/v2/call") return json::Value{{"call_id", call_id}};
    if (route == "/v2/poll") {
      // The count is compared before it goes up: with `ringing_polls` = 1 the first poll sees 0
      // and rings, and the second sees 1 and gets `entry`.
      if ((*polls)++ < ringing_polls)
        return poll_reply({{"id", call_id}, {"state", "ringing"}, {"answer", nullptr}});
      return poll_reply(entry);
    }
    // Other routes, such as /v2/hangup, succeed with an empty object.
    return json::Value::object();
  };
}

TEST_F(SessionTest, DeclinedCallShowsItsTextAndLeavesAllThreeFiles) {
  ScriptedService service(outgoing_script("call-1", {{"id", "call-1"}, {"state", "declined"}, {"reason", "busy"}}));
  auto s = services(service);
  RunningSession run(s, std::nullopt, "install-b");
  EXPECT_TRUE(run.wait_status("Ringing", 20s));
  ASSERT_TRUE(run.finish());

  const auto view = run.view->copy();
  // A declined call gets a sentence of its own, where other terminal states show their state and
  // reason, as in `missed: timeout`.
  EXPECT_EQ(view.status, "The person you called is unavailable.");
  EXPECT_FALSE(view.busy);
  EXPECT_EQ(view.peer, "install-b");

  const auto requests = service.requests();
  // The call, one ringing poll, the declined poll and the hang-up make four. Only the first and
  // last are pinned, since the number of polls may vary.
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests.front().route, "/v2/call");
  const json::Value& offer = requests.front().body["offer"];
  EXPECT_EQ(offer["type"], "offer");
  EXPECT_NE(offer["sdp"].get<std::string>().find("a=candidate:"), std::string::npos) << "complete offer";
  EXPECT_EQ(requests.front().body["recipient"], "install-b");
  EXPECT_EQ(requests.back().route, "/v2/hangup");
  EXPECT_EQ(requests.back().body, (json::Value{{"call_id", "call-1"}}));

  EXPECT_EQ(file_json("call-1-exit.json")["exit_kind"], "server_terminal");
  EXPECT_TRUE(file_json("call-1-exit.json")["error"].is_null());
  EXPECT_EQ(file_json("call-1-result.json")["state"], "declined");
  EXPECT_EQ(file_json("call-1-result.json")["reason"], "busy");
  // The counters file is written even though the call never connected and no packet went out.
  EXPECT_EQ(file_json("call-1.json")["counters"]["sent"], 0);
}

TEST_F(SessionTest, EachWayACallEndsFromThePoll) {
  struct Case {
    const char* name;
    json::Value entry;  // for call id "c"
    bool ok;
    // The view's final status when `ok` is true, otherwise the text of the session's error.
    const char* status_or_error;
    const char* result_state;  // nullptr: no result file
  };
  // A missing state is read as `failed`, and the match on `ringing` is case-sensitive. Without a
  // reason the separator stays, as in `Ringing: `. The unusable answer is 17 characters long, and
  // the absence of `sdp` is reported at its closing brace, column 17.
  const Case cases[] = {
      {"no state is terminal 'failed'", {{"reason", "gone"}}, true, "failed: gone", "failed"},
      {"capital R is terminal", {{"state", "Ringing"}}, true, "Ringing: ", "Ringing"},
      {"other terminal state", {{"state", "missed"}, {"reason", "timeout"}}, true, "missed: timeout", "missed"},
      {"answer that is not a string", {{"state", "ringing"}, {"answer", json::Value::object()}}, false,
       "Answer missing", nullptr},
      {"answer that does not parse", {{"state", "ringing"}, {"answer", "{\"type\":\"answer\"}"}}, false,
       "missing field `sdp` at line 1 column 17", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one data folder, so each takes its own id (c1, c2 and so on) to keep an
    // earlier case's files from satisfying a later check.
    const std::string id = "c" + std::to_string(++n);
    json::Value entry = c.entry;
    // The entry must carry the id that /v2/call hands out, or the session would not find its call
    // in the poll.
    entry["id"] = id;
    ScriptedService service(outgoing_script(id, entry));
    auto s = services(service);
    RunningSession run(s, std::nullopt, "install-b");
    platform::Status result = run.finish();
    EXPECT_EQ(result.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(run.view->copy().status, c.status_or_error);
      EXPECT_FALSE(run.view->copy().busy);
      EXPECT_EQ(file_json(id + "-exit.json")["exit_kind"], "server_terminal");
    } else {
      EXPECT_EQ(result.error().text(), c.status_or_error);
      EXPECT_EQ(run.view->copy().status, "Ringing") << "the worker shows the failure";
      EXPECT_EQ(file_json(id + "-exit.json")["exit_kind"], "local_error");
      EXPECT_EQ(file_json(id + "-exit.json")["error"], c.status_or_error);
    }
    if (c.result_state) {
      EXPECT_EQ(file_json(id + "-result.json")["state"], c.result_state);
    } else {
      EXPECT_EQ(file(id + "-result.json"), "");
    }
    EXPECT_NE(file(id + ".json"), "") << "counters file";
    EXPECT_EQ(service.routes().back(), "/v2/hangup");
  }
}

TEST_F(SessionTest, VanishedCallEndsWithAnError) {
  ScriptedService service([](const std::string& route, const json::Value&) -> platform::Result<json::Value> {
    if (route == "/v2/call") return json::Value{{"call_id", "gone-1"}};
    // The poll succeeds but lists only another call. That ends the session at once, unlike a
    // failing poll, which is put up with for twelve seconds.
    if (route == "/v2/poll") return json::Value{{"calls", json::Value::array({{{"id", "other"}, {"state", "ringing"}}})}};
    return json::Value::object();
  });
  auto s = services(service);
  RunningSession run(s, std::nullopt, "install-b");
  platform::Status result = run.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Call no longer available");
  EXPECT_EQ(file_json("gone-1-exit.json")["error"], "Call no longer available");
  EXPECT_EQ(service.count("/v2/hangup"), 1);
}

TEST_F(SessionTest, CommandsEndTheCallWithTheirReason) {
  struct Case {
    const char* name;
    // Works on the whole RunningSession, because the last case drops the sender instead of sending
    // a command.
    std::function<void(RunningSession&)> act;
    const char* exit_kind;
  };
  const Case cases[] = {
      {"hangup", [](RunningSession& r) { r.commands->try_send(Command{Command::Hangup{}}); }, "hangup_command"},
      {"quit", [](RunningSession& r) { r.commands->try_send(Command{Command::Quit{}}); }, "quit_command"},
      {"window gone", [](RunningSession& r) { r.commands.reset(); }, "command_channel_closed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "k" + std::to_string(++n);
    // Keeps ringing, with "answer": null (no answer yet), for ever.
    ScriptedService service(outgoing_script(id, {{"id", id}, {"state", "ringing"}, {"answer", nullptr}}, 1000000));
    auto s = services(service);
    RunningSession run(s, std::nullopt, "install-b");
    ASSERT_TRUE(run.wait_status("Ringing", 20s));
    // Muting before the audio runs is lost; other commands are dropped.
    run.commands->try_send(Command{Command::SetMuted{true}});
    run.commands->try_send(Command{Command::Decline{}});
    std::this_thread::sleep_for(700ms);  // at least one more poll
    c.act(run);
    ASSERT_TRUE(run.finish());
    const auto view = run.view->copy();
    EXPECT_EQ(view.status, "Ended");
    EXPECT_FALSE(view.busy);
    EXPECT_FALSE(view.muted);
    EXPECT_EQ(view.peer, "install-b");
    const json::Value exit = file_json(id + "-exit.json");
    // All three causes end with the status `Ended`, so this field is what tells them apart.
    EXPECT_EQ(exit["exit_kind"], c.exit_kind);
    EXPECT_TRUE(exit["error"].is_null());
    // Which state an unanswered connection has reached is left open; it only has to be recorded as
    // text.
    EXPECT_TRUE(exit["connection_state"].is_string());
    EXPECT_EQ(file(id + "-result.json"), "");
    EXPECT_EQ(service.routes().back(), "/v2/hangup");
    EXPECT_GE(service.count("/v2/poll"), 2);
  }
}

TEST_F(SessionTest, FailuresBeforeACallIdLeaveNoTrace) {
  struct Case {
    const char* name;
    ScriptedService::Script script;
    // When set, saving the selection fails with this text, and the session must stop before it
    // sends a request.
    std::optional<std::string> save_error;
    const char* error;
    int requests;
  };
  const Case cases[] = {
      {"selection not saved", nullptr, "disk full", "disk full", 0},
      {"no call id in the reply",
       [](const std::string&, const json::Value&) -> platform::Result<json::Value> { return json::Value{{"call_id", 7}}; },
       std::nullopt, "Call identifier missing", 1},
      {"service refuses the call",
       [](const std::string&, const json::Value&) -> platform::Result<json::Value> {
         return Error(ErrorKind::Service, "recipient_unknown");
       },
       std::nullopt, "recipient_unknown", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case has no script, and calling an empty std::function would throw, so it gets a
    // plain reply even though no request is expected.
    ScriptedService service(c.script ? c.script : [](const std::string&, const json::Value&) -> platform::Result<json::Value> {
      return json::Value::object();
    });
    auto s = services(service);
    const auto save_error = c.save_error;
    // Replaces the fixture's callback, which succeeds, and checks on the way that the session
    // hands over the selection it was given.
    s.save_selection = [save_error](const voice_audio::Selection& sel) -> platform::Status {
      EXPECT_EQ(sel, kSelection);
      if (save_error) return platform::Error::other(*save_error);
      return {};
    };
    RunningSession run(s, std::nullopt, "install-b");
    platform::Status result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    // The session returns the error and leaves the view busy at its first status; showing the
    // failure is up to its caller.
    EXPECT_EQ(run.view->copy().status, "Connecting — preparing secure call");
    EXPECT_TRUE(run.view->copy().busy);
    EXPECT_EQ(static_cast<int>(service.requests().size()), c.requests);
    // The diagnostics files are named after the call id, so without one not even their folder is
    // created.
    EXPECT_FALSE(std::filesystem::exists(data_ / "SecureTollvane" / "Voice" / "Diagnostics"));
  }
}

TEST_F(SessionTest, AnsweringABrokenIncomingCall) {
  struct Case {
    const char* name;
    json::Value pending;
    const char* error;
    // With a string id the failure is written to a file and the service gets a hang-up. An id of 5
    // cannot name the call, so neither happens.
    bool has_id;
  };
  // The second offer is 13 characters long, and the missing `type` is reported at its closing
  // brace, column 13.
  const Case cases[] = {
      {"no offer", {{"id", "in-1"}, {"caller", "install-a"}, {"state", "ringing"}}, "Missing offer", true},
      {"offer that is not a description", {{"id", 5}, {"offer", "{\"sdp\":\"v=0\"}"}},
       "missing field `type` at line 1 column 13", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service([](const std::string&, const json::Value&) -> platform::Result<json::Value> {
      return json::Value::object();
    });
    auto s = services(service);
    RunningSession run(s, c.pending, "install-a");
    platform::Status result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    if (c.has_id) {
      EXPECT_EQ(file_json("in-1-exit.json")["error"], c.error);
      // The hang-up is the only request, because the session failed on the offer before it had an
      // answer to send.
      EXPECT_EQ(service.routes(), std::vector<std::string>{"/v2/hangup"});
    } else {
      EXPECT_TRUE(service.routes().empty());
    }
  }
}

// An answered entry whose "id" is not a string: the answer goes out with a null call id, then the call
// ends cleanly, without files or a hang-up, since there is no call to follow.
TEST_F(SessionTest, AnsweringACallWithoutAStringId) {
  calls_test::Relay relay;
  calls_test::RelayClient client_a(relay, "install-a");
  auto services_a = services(client_a);
  RunningSession a(services_a, std::nullopt, "install-b");
  // Session A is here to supply a real offer, which the relay holds once A is ringing; the altered
  // copy below leaves the relay's entry as it was.
  ASSERT_TRUE(a.wait_status("Ringing", 20s));
  json::Value entry = relay.entry("call-1");
  entry["id"] = 5;

  // B talks to this script and not to the relay, so its answer never reaches A, which goes on
  // ringing until the hang-up at the end.
  ScriptedService service_b([](const std::string&, const json::Value&) -> platform::Result<json::Value> {
    return json::Value::object();
  });
  auto services_b = services(service_b);
  RunningSession b(services_b, entry, "install-a");
  platform::Status result = b.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Call identifier missing");
  const auto requests = service_b.requests();
  // A hang-up would have been a second request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].route, "/v2/answer");
  EXPECT_TRUE(requests[0].body["call_id"].is_null());
  EXPECT_EQ(requests[0].body["answer"]["type"], "answer");
  // A would otherwise keep ringing, and finish() would run into its time limit.
  a.commands->try_send(Command{Command::Hangup{}});
  EXPECT_TRUE(a.finish());
}

TEST_F(SessionTest, PollsFailingForTwelveSecondsEndTheCall) {
  const auto start = std::chrono::steady_clock::now();
  ScriptedService service([](const std::string& route, const json::Value&) -> platform::Result<json::Value> {
    if (route == "/v2/call") return json::Value{{"call_id", "net-1"}};
    // No poll ever succeeds, so nothing can start the twelve seconds afresh.
    if (route == "/v2/poll") return Error(ErrorKind::Service, "request_failed");
    return json::Value::object();
  });
  auto s = services(service);
  RunningSession run(s, std::nullopt, "install-b");
  platform::Status result = run.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Signaling disconnected: request_failed");
  // The clock started before the session did, so only the lower bound is checked; finish() sets
  // the upper one at 30 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 12s);
  // 18 polls in 12 s is one about every 0.67 s, so the session has to keep up its pace while polls
  // fail.
  EXPECT_GE(service.count("/v2/poll"), 18);
}

double zero_crossing_hz(const std::vector<float>& pcm) {
  // Less than 0.2 s of audio gives 0, which fails the frequency checks below instead of passing on
  // too few samples.
  if (pcm.size() < 9600) return 0;
  long crossings = 0;
  // Counts rising crossings only, one per cycle, and skips the first 0.1 s (4800 samples). If the
  // 48000 pairs after that hold 440 crossings, the result is 440 / 1 s = 440 Hz.
  for (std::size_t i = 4801; i < pcm.size(); ++i)
    if (pcm[i - 1] < 0 && pcm[i] >= 0) ++crossings;
  return static_cast<double>(crossings) / (static_cast<double>(pcm.size() - 4801) / 48000.0);
}

// Two sessions through an in-memory relay: placed, answered, connected, audio both ways, muted, hung up.
TEST_F(SessionTest, TwoSessionsHoldACall) {
  calls_test::Relay relay;
  calls_test::RelayClient client_a(relay, "install-a"), client_b(relay, "install-b");
  auto log_a = std::make_shared<calls_test::AudioLog>(), log_b = std::make_shared<calls_test::AudioLog>();
  // The tones differ so that each recording shows whose audio it holds: A sends 440 Hz and must
  // hear 660.
  auto services_a = services(client_a, log_a, 440), services_b = services(client_b, log_b, 660);

  // The teardown writes the exit file before it tells the service: read A's files at that moment,
  // before B's session (same data folder, same call id) writes its own.
  std::string a_exit, a_counters;
  client_a.before_each([&](const std::string& route) {
    if (route == "/v2/hangup") {
      a_exit = file("call-1-exit.json");
      a_counters = file("call-1.json");
    }
  });

  RunningSession a(services_a, std::nullopt, "install-b");
  ASSERT_TRUE(a.wait_status("Ringing", 20s));
  // The test itself polls as B for the incoming entry and then hands it to B's session as the
  // pending call.
  auto polled = client_b.send("/v2/poll", json::Value::object());
  ASSERT_TRUE(polled);
  const json::Value entry = (*polled)["calls"][0];
  EXPECT_EQ(entry["caller"], "install-a");
  RunningSession b(services_b, entry, "install-a");

  EXPECT_TRUE(a.wait_status("Connected", 20s));
  EXPECT_TRUE(b.wait_status("Connected", 20s));
  EXPECT_EQ(client_a.count("/v2/connected"), 1);
  EXPECT_EQ(client_b.count("/v2/connected"), 1);
  // At 20 ms a packet, 1.5 s makes about 75, which is above the 50 asked of the counters below.
  std::this_thread::sleep_for(1500ms);

  // Marks how much B had heard before the mute: the tone is measured up to here and silence after
  // it.
  const std::size_t heard_by_b_before_mute = log_b->copy().size();
  a.commands->try_send(Command{Command::SetMuted{true}});
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(a.view->copy().muted);
  a.commands->try_send(Command{Command::Hangup{}});
  ASSERT_TRUE(a.finish());
  ASSERT_TRUE(b.finish());

  EXPECT_EQ(a.view->copy().status, "Ended");
  // B gave no command and learns of the end from its poll, so it shows state and reason and its
  // exit file says `server_terminal`.
  EXPECT_EQ(b.view->copy().status, "ended: hangup");
  // The sampler looks about once a millisecond and needs a moment to record the last status.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(a.statuses(), (std::vector<std::string>{"Connecting — preparing secure call", "Ringing", "Connecting",
                                                     "Connected", "Ended"}));
  EXPECT_EQ(b.statuses(),
            (std::vector<std::string>{"Connecting — preparing secure call", "Connected", "ended: hangup"}));
  EXPECT_FALSE(b.view->copy().busy);

  // The hook fills these strings while A hangs up, and they are read only after both sessions have
  // ended.
  const json::Value exit_a = decoded(a_exit);
  EXPECT_EQ(exit_a["exit_kind"], "hangup_command");
  EXPECT_EQ(exit_a["connection_state"], "Connected");
  const json::Value counters_a = decoded(a_counters)["counters"];
  EXPECT_GT(counters_a["sent"].get<int>(), 50);
  EXPECT_GT(counters_a["received"].get<int>(), 50);
  EXPECT_EQ(file_json("call-1-exit.json")["exit_kind"], "server_terminal");  // B's, written last
  EXPECT_GT(file_json("call-1.json")["counters"]["received"].get<int>(), 50);

  const auto heard_by_a = log_a->copy();
  const auto heard_by_b = log_b->copy();
  // A tolerance of 15 Hz is far smaller than the 220 Hz between the tones, so a side that heard
  // itself would fail.
  EXPECT_NEAR(zero_crossing_hz(heard_by_a), 660, 15);
  EXPECT_NEAR(zero_crossing_hz({heard_by_b.begin(), heard_by_b.begin() + static_cast<long>(heard_by_b_before_mute)}),
              440, 15);
  float muted_peak = 0;
  // Starts 14400 samples, or 0.3 s, after the mark, because audio already on its way when the mute
  // was sent may still sound. Of the 0.8 s of mute, about 0.5 s is left to measure.
  for (std::size_t i = heard_by_b_before_mute + 14400; i < heard_by_b.size(); ++i)
    muted_peak = std::max(muted_peak, std::fabs(heard_by_b[i]));
  EXPECT_LT(muted_peak, 0.01f);
  EXPECT_GT(heard_by_b.size(), heard_by_b_before_mute + 14400) << "packets keep flowing while muted";
  EXPECT_EQ(log_a->starts, 1);
  // Exactly one stop per side: the teardown has to end the audio, and must not do so twice.
  EXPECT_EQ(log_a->stops, 1);
  EXPECT_EQ(log_b->stops, 1);
}

}  // namespace
