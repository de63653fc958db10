/*
 * Runs voice_call::worker on a thread against a scripted signaling service and fake audio, then
 * checks the status texts and flags it leaves in the shared View and the requests it has sent.
 * Fakes builds the callbacks the worker is given, and ScriptedService answers by route and records
 * what was asked. RunningWorker passes commands in through a channel and reads the View as copies,
 * so a test waits for a text or a request count to appear and does not step the worker itself.
 */
#include "calling/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fake_service.h"
#include "platform/owned_thread.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using calls_test::ScriptedService;
using platform::Error;
using platform::ErrorKind;
using test_support::wait_until;
using voice_call::Command;

// Fakes reports kMe as this device's own id and lists kFriend as the single contact, and the
// worker's choice between offering, declining and hanging up a listed call turns on these two.
constexpr const char* kMe = "install-me";
constexpr const char* kFriend = "install-friend";
const voice_audio::Selection kSelection{{"mic-1", "Headset microphone"}, {"out-1", "Headset"}};

json::Value calls(json::Value list) { return json::Value{{"calls", std::move(list)}}; }
json::Value ringing_from(const std::string& caller, json::Value id) {
  return {{"id", std::move(id)}, {"state", "ringing"}, {"caller", caller}, {"recipient", kMe}, {"offer", "{}"}};
}

// A microphone that delivers the given frames once, then nothing.
class FramesAudio : public voice_call::CallAudio {
 public:
  FramesAudio(std::vector<std::vector<float>> frames, std::optional<std::string> error) : error_(std::move(error)) {
    auto [tx, rx] = platform::channel<std::vector<float>>();
    for (auto& f : frames) tx.try_send(std::move(f));
    // The sending end is kept for the life of the object: once the frames are read the worker
    // finds an empty queue, not a closed one.
    feed_ = std::move(tx);
    capture_ = std::move(rx);
  }
  std::optional<platform::Receiver<std::vector<float>>> take_capture() override {
    // Moving out of an optional leaves it engaged, so reset is what makes a second call return
    // nothing.
    auto out = std::move(capture_);
    capture_.reset();
    return out;
  }
  platform::Sender<std::vector<float>> playback() override { return {}; }
  std::shared_ptr<std::atomic<bool>> mute() override { return mute_; }
  platform::Status status() override {
    if (error_) return platform::Error::other(*error_);
    return {};
  }

 private:
  std::optional<std::string> error_;
  platform::Sender<std::vector<float>> feed_;
  std::optional<platform::Receiver<std::vector<float>>> capture_;
  std::shared_ptr<std::atomic<bool>> mute_ = std::make_shared<std::atomic<bool>>(false);
};

// The callbacks from services() hold a pointer to this object, so it must outlive the worker;
// tests declare it first. They read its fields without a lock, so contacts, frames and errors are
// to be set before the worker starts. audio_starts is atomic because the worker counts and the
// test reads.
struct Fakes {
  std::shared_ptr<ScriptedService> service;
  std::vector<std::string> contacts = {kFriend};
  std::function<platform::Status()> sync = [] { return platform::Status(); };
  std::vector<std::vector<float>> frames;
  std::optional<std::string> audio_error;
  std::optional<std::string> ring_error;
  std::atomic<int> audio_starts{0};

  explicit Fakes(ScriptedService::Script script) : service(std::make_shared<ScriptedService>(std::move(script))) {}

  voice_call::WorkerServices services() {
    voice_call::WorkerServices s;
    s.prepare_identity = [this]() -> platform::Result<voice_call::PreparedIdentity> {
      return voice_call::PreparedIdentity{kMe, service};
    };
    s.save_selection = [](const voice_audio::Selection&) -> platform::Status { return {}; };
    s.start_audio = [this](const voice_audio::Selection&) -> platform::Result<std::unique_ptr<voice_call::CallAudio>> {
      ++audio_starts;
      return std::unique_ptr<voice_call::CallAudio>(std::make_unique<FramesAudio>(frames, audio_error));
    };
    s.play_ring = [this](const voice_audio::Endpoint&, std::uint8_t volume,
                         std::chrono::milliseconds length) -> platform::Status {
      EXPECT_EQ(volume, 50);
      std::this_thread::sleep_for(length);
      if (ring_error) return platform::Error::other(*ring_error);
      return {};
    };
    s.contacts = [this] { return contacts; };
    s.sync = [this](std::string_view own, const json::Value&) {
      EXPECT_EQ(own, kMe);
      return sync();
    };
    return s;
  }
};

// The worker on its own thread; dropping the command queue's sending end ends it.
struct RunningWorker {
  std::shared_ptr<voice_call::View> view = std::make_shared<voice_call::View>();
  std::optional<platform::Sender<Command>> commands;
  platform::OwnedThread thread;
  // Written by the worker thread as it ends, so read it after stop or join.
  platform::Status result;

  explicit RunningWorker(voice_call::WorkerServices services) {
    auto [tx, rx] = platform::channel<Command>();
    commands.emplace(std::move(tx));
    // The thread owns the receiver and the callbacks, but reaches result and view through this, so
    // the object must stay in place until the thread has ended.
    auto started = platform::OwnedThread::start(
        [this, rx = std::move(rx), services = std::move(services)](std::stop_token) mutable {
          result = voice_call::worker(rx, *view, services);
        });
    EXPECT_TRUE(started) << started.error().text();
    if (started) thread = std::move(*started);
  }
  ~RunningWorker() { stop(); }
  // The destructor calls this again after a test has done so; the queue end and the thread are
  // then already empty, and the steps must work on that too.
  void stop() {
    // Ends by the disconnected queue, as the window's worker does: never asked to stop.
    commands.reset();
    thread.wait();
    thread = {};
  }
  void send(Command::Call c) { commands->try_send(Command{std::move(c)}); }
  template <class C>
  void send(C c) {
    commands->try_send(Command{std::move(c)});
  }
  // The predicate sees a snapshot about every 2 ms, so a state that lasts for less can be missed;
  // a test for a brief state should accept the one that follows as well.
  template <class P>
  bool wait(P predicate, std::chrono::milliseconds limit = 5s) {
    return wait_until([&] { return predicate(view->copy()); }, limit, 2ms);
  }
  bool wait_status(const std::string& status, std::chrono::milliseconds limit = 5s) {
    return wait([&](const voice_call::ViewFields& v) { return v.status == status; }, limit);
  }
};

// The worker answers within milliseconds; polled often so the tests stay quick.
constexpr auto kPatience = 5s;

// Replies to polls with `reply` and to everything else with {}.
ScriptedService::Script polls(json::Value reply) {
  // The same reply comes back at every poll, whatever the worker has sent meanwhile. A call listed
  // there stays listed after a decline or hangup, so the worker may meet it again.
  return [reply](const std::string& route, const json::Value&) -> platform::Result<json::Value> {
    if (route == "/v2/poll") return reply;
    return json::Value::object();
  };
}

TEST(WorkerTest, StartsReadyAndPollsOnTheFirstTurn) {
  Fakes fakes(polls(calls(json::Value::array())));
  const auto started = std::chrono::steady_clock::now();
  RunningWorker w(fakes.services());
  ASSERT_TRUE(wait_until([&] { return fakes.service->count("/v2/poll") >= 1; }, kPatience, 2ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 550ms);  // before a poll interval has passed
  const auto view = w.view->copy();
  EXPECT_TRUE(view.ready);
  EXPECT_TRUE(view.online);
  EXPECT_EQ(view.status, voice_call::kReadyStatus);
  EXPECT_EQ(fakes.service->requests().front().body, json::Value::object());
  // Polls go on about every 0.6 s, never faster.
  std::this_thread::sleep_for(1300ms);
  // With polls at 0, 0.6 and 1.2 s the expected count is 3; 2 allows for a slow machine, and 4
  // would mean that the interval is not kept.
  EXPECT_GE(fakes.service->count("/v2/poll"), 2);
  EXPECT_LE(fakes.service->count("/v2/poll"), 3);
  w.stop();
  EXPECT_TRUE(w.result);
}

TEST(WorkerTest, IdentityFailureShowsFailedAndStaysNotReady) {
  Fakes fakes(polls(calls(json::Value::array())));
  auto services = fakes.services();
  services.prepare_identity = []() -> platform::Result<voice_call::PreparedIdentity> {
    return Error::other("Device identity damaged");
  };
  auto view = std::make_shared<voice_call::View>();
  // tx lives until the end of the test, so a closed queue cannot be what ends the thread here.
  auto [tx, rx] = platform::channel<Command>();
  auto thread = voice_call::start(std::move(rx), view, std::move(services));
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(view->copy().status, "Failed: Device identity damaged");
  EXPECT_FALSE(view->copy().ready);
  EXPECT_EQ(fakes.service->count("/v2/poll"), 0);
}

TEST(WorkerTest, QuitAndADroppedQueueEndTheWorker) {
  Fakes fakes(polls(calls(json::Value::array())));
  {
    RunningWorker w(fakes.services());
    w.send(Command::Quit{});
    w.thread.join();  // without the queue being dropped
    EXPECT_TRUE(w.result);
  }
  RunningWorker w(fakes.services());
  ASSERT_TRUE(w.wait([](const auto& v) { return v.ready; }));
  const auto dropped = std::chrono::steady_clock::now();
  w.stop();
  // The bound is shorter than the 0.6 s between polls, so a worker that slept through to its next
  // poll could exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 500ms);
}

// Poll replies without an active entry leave the ready text alone.
TEST(WorkerTest, RepliesWithoutAnActiveEntry) {
  // In order: no list, a list that is not an array, a finished state, a state in the wrong case,
  // and entries that are no objects or whose state is no string. None may stop the worker or count
  // as a call, and the capital in Ringing shows that states are compared exactly.
  for (const json::Value& reply :
       {json::Value::object(), json::Value{{"calls", "none"}}, calls({{{"id", "c-1"}, {"state", "declined"}}}),
        calls({{{"id", "c-2"}, {"state", "Ringing"}, {"recipient", kMe}, {"caller", kFriend}}}),
        calls({"c-3", 5, {{"id", "c-4"}, {"state", 3}}})}) {
    SCOPED_TRACE(json::compact(reply));
    Fakes fakes(polls(reply));
    RunningWorker w(fakes.services());
    // The second poll shows that the first reply has been handled.
    ASSERT_TRUE(wait_until([&] { return fakes.service->count("/v2/poll") >= 2; }, kPatience, 2ms));
    w.stop();
    EXPECT_EQ(fakes.service->routes(), std::vector<std::string>(fakes.service->routes().size(), "/v2/poll"));
    EXPECT_EQ(w.view->copy().status, voice_call::kReadyStatus);
    EXPECT_FALSE(w.view->copy().incoming);
  }
}

// The first poll lists done-0 (ended), old-1 (placed by this device) and new-2 (from the contact).
// The worker has to pass over the ended entry and hang up old-1 without offering new-2 in the same
// turn. The hangup makes the script drop old-1, so new-2 is the first active entry at the next
// poll and is offered then. The hangup count of 1 shows that old-1 was dealt with once and new-2
// was not hung up.
TEST(WorkerTest, OnlyTheFirstActiveEntryIsActedOn) {
  // A call this device placed earlier, still listed, ahead of an incoming call from a contact.
  auto stale_gone = std::make_shared<std::atomic<bool>>(false);
  auto incoming_seen_at_hangup = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::function<bool()>> incoming_now = std::make_shared<std::function<bool()>>([] { return false; });
  Fakes fakes([=](const std::string& route, const json::Value& body) -> platform::Result<json::Value> {
    if (route == "/v2/hangup") {
      EXPECT_EQ(body, (json::Value{{"call_id", "old-1"}}));
      *incoming_seen_at_hangup = (*incoming_now)();
      *stale_gone = true;
    }
    if (route != "/v2/poll") return json::Value::object();
    json::Value list = json::Value::array();
    list.push_back({{"id", "done-0"}, {"state", "ended"}, {"caller", kMe}, {"recipient", kFriend}});
    if (!*stale_gone) list.push_back({{"id", "old-1"}, {"state", "ringing"}, {"caller", kMe}, {"recipient", kFriend}});
    list.push_back(ringing_from(kFriend, "new-2"));
    return calls(list);
  });
  RunningWorker w(fakes.services());
  *incoming_now = [&w] { return w.view->copy().incoming; };
  ASSERT_TRUE(w.wait_status("Incoming call — Answer or Decline"));
  EXPECT_TRUE(*stale_gone);
  EXPECT_FALSE(*incoming_seen_at_hangup);
  const auto view = w.view->copy();
  EXPECT_TRUE(view.incoming);
  EXPECT_FALSE(view.busy);
  EXPECT_EQ(view.peer, kFriend);
  EXPECT_EQ(view.call_id, "new-2");
  EXPECT_EQ(fakes.service->count("/v2/hangup"), 1);
  EXPECT_EQ(fakes.service->count("/v2/decline"), 0);
}

TEST(WorkerTest, StaleCallsOfEveryKindAreHungUp) {
  // An active call counts as stale unless it is ringing with this device as recipient. The entries
  // miss that by a connected state, a connecting state, this device as caller, and no recipient at
  // all.
  for (const json::Value& entry :
       {json::Value{{"id", "c-1"}, {"state", "connected"}, {"caller", kFriend}, {"recipient", kMe}},
        json::Value{{"id", "c-2"}, {"state", "connecting"}, {"caller", kMe}, {"recipient", kFriend}},
        json::Value{{"id", "c-3"}, {"state", "ringing"}, {"caller", kMe}, {"recipient", kFriend}},
        json::Value{{"state", "ringing"}, {"caller", kFriend}}}) {
    SCOPED_TRACE(json::compact(entry));
    Fakes fakes(polls(calls(json::Value::array({entry}))));
    RunningWorker w(fakes.services());
    ASSERT_TRUE(wait_until([&] { return fakes.service->count("/v2/hangup") >= 1; }, kPatience, 2ms));
    w.stop();
    const auto requests = fakes.service->requests();
    // An entry without an id is still hung up, with null as its call_id.
    const json::Value id = entry.contains("id") ? entry["id"] : json::Value(nullptr);
    // The script goes on listing the call, so there can be several hangups; each must carry the
    // same id.
    for (const auto& r : requests)
      if (r.route == "/v2/hangup") {
        EXPECT_EQ(r.body, (json::Value{{"call_id", id}}));
      }
    EXPECT_EQ(w.view->copy().status, voice_call::kReadyStatus);
  }
}

TEST(WorkerTest, UnknownCallersAreDeclinedWithoutShowingAnything) {
  // All four ring for this device, so the question is the caller: a stranger, the device itself,
  // none, and a number in place of a name. None of these is in contacts, so each is declined.
  for (const json::Value& entry :
       {ringing_from("install-stranger", "c-1"), ringing_from(kMe, "c-2"),
        json::Value{{"id", "c-3"}, {"state", "ringing"}, {"recipient", kMe}},
        json::Value{{"id", 17}, {"state", "ringing"}, {"caller", 42}, {"recipient", kMe}}}) {
    SCOPED_TRACE(json::compact(entry));
    Fakes fakes(polls(calls(json::Value::array({entry}))));
    RunningWorker w(fakes.services());
    ASSERT_TRUE(wait_until([&] { return fakes.service->count("/v2/decline") >= 1; }, kPatience, 2ms));
    w.stop();
    for (const auto& r : fakes.service->requests())
      if (r.route == "/v2/decline") {
        // The id goes back in the type it came in, so 17 stays a number.
        EXPECT_EQ(r.body, (json::Value{{"call_id", entry["id"]}}));
      }
    EXPECT_EQ(w.view->copy().status, voice_call::kReadyStatus);
    EXPECT_FALSE(w.view->copy().incoming);
  }
}

TEST(WorkerTest, ReadyAfterSignalingUnavailableOnly) {
  auto fail_polls = std::make_shared<std::atomic<bool>>(true);
  Fakes fakes([=](const std::string& route, const json::Value&) -> platform::Result<json::Value> {
    if (route == "/v2/poll" && *fail_polls) return Error(ErrorKind::Service, "request_failed");
    return calls(json::Value::array());
  });
  RunningWorker w(fakes.services());
  ASSERT_TRUE(w.wait_status("Signaling unavailable: request_failed."));
  // Losing the service clears online but not ready, as the worker itself still runs.
  EXPECT_FALSE(w.view->copy().online);
  EXPECT_TRUE(w.view->copy().ready);
  *fail_polls = false;
  ASSERT_TRUE(w.wait_status("Ready"));
  EXPECT_TRUE(w.view->copy().online);

  // Other texts stay: "Declined" here.
  {
    std::lock_guard lock(w.view->mutex);
    w.view->status = "Declined";
  }
  // After two more polls, at least one has been wholly handled since the text was set. A good poll
  // therefore replaces the unavailable text but leaves this one alone.
  const int before = fakes.service->count("/v2/poll");
  ASSERT_TRUE(wait_until([&] { return fakes.service->count("/v2/poll") >= before + 2; }, kPatience, 2ms));
  EXPECT_EQ(w.view->copy().status, "Declined");
}

TEST(WorkerTest, FailedContactUpdateKeepsItsTextAfterLaterPolls) {
  auto sync_fails = std::make_shared<std::atomic<bool>>(true);
  Fakes fakes(polls(calls(json::Value::array())));
  fakes.sync = [=]() -> platform::Status {
    if (*sync_fails) return Error::other("Invalid contact response");
    return {};
  };
  RunningWorker w(fakes.services());
  const std::string text = "Contact update failed: Invalid contact response. Retrying automatically.";
  ASSERT_TRUE(w.wait_status(text));
  *sync_fails = false;
  // The update would succeed from here on, and the polls do, yet neither clears the text.
  const int before = fakes.service->count("/v2/poll");
  ASSERT_TRUE(wait_until([&] { return fakes.service->count("/v2/poll") >= before + 2; }, kPatience, 2ms));
  EXPECT_EQ(w.view->copy().status, text);
  EXPECT_TRUE(w.view->copy().online);
}

TEST(WorkerTest, DeclineSendsTheIdUnchangedAndShowsDeclined) {
  // The id is a number: the view, whose call_id is text, stays empty there, yet the call is
  // offered, and the decline must send 42 back as a number.
  Fakes fakes(polls(calls(json::Value::array({ringing_from(kFriend, 42)}))));
  RunningWorker w(fakes.services());
  ASSERT_TRUE(w.wait_status("Incoming call — Answer or Decline"));
  EXPECT_EQ(w.view->copy().call_id, "");  // a number is no id the ring thread rings for
  EXPECT_TRUE(w.view->copy().incoming);
  w.send(Command::Decline{});
  ASSERT_TRUE(wait_until([&] { return fakes.service->count("/v2/decline") == 1; }, kPatience, 2ms));
  for (const auto& r : fakes.service->requests())
    if (r.route == "/v2/decline") {
        EXPECT_EQ(r.body, (json::Value{{"call_id", 42}}));
      }
  // The service still lists the call as ringing here, so a later poll offers it again.
  EXPECT_TRUE(w.wait([](const auto& v) { return v.status == "Declined" || v.incoming; }));
}

TEST(WorkerTest, DeclineRequestFailureStillShowsDeclined) {
  auto declined = std::make_shared<std::atomic<bool>>(false);
  Fakes fakes([=](const std::string& route, const json::Value&) -> platform::Result<json::Value> {
    // The flag is set although the request fails, so the next poll lists nothing. With the call
    // still listed it would be offered again and replace the Declined text under test.
    if (route == "/v2/decline") {
      *declined = true;
      return Error(ErrorKind::Service, "call_state");
    }
    return calls(*declined ? json::Value::array() : json::Value::array({ringing_from(kFriend, "c-1")}));
  });
  RunningWorker w(fakes.services());
  ASSERT_TRUE(w.wait_status("Incoming call — Answer or Decline"));
  w.send(Command::Decline{});
  ASSERT_TRUE(w.wait_status("Declined"));
  // Nothing pending any more, so the empty poll that follows leaves "Declined" alone.
  const int before = fakes.service->count("/v2/poll");
  ASSERT_TRUE(wait_until([&] { return fakes.service->count("/v2/poll") >= before + 2; }, kPatience, 2ms));
  EXPECT_EQ(w.view->copy().status, "Declined");
  EXPECT_FALSE(w.view->copy().incoming);
}

TEST(WorkerTest, AnOfferedCallThatVanishesEndsTheOffer) {
  auto listed = std::make_shared<std::atomic<bool>>(true);
  Fakes fakes([=](const std::string& route, const json::Value&) -> platform::Result<json::Value> {
    if (route != "/v2/poll") return json::Value::object();
    return calls(*listed ? json::Value::array({ringing_from(kFriend, "c-1")}) : json::Value::array());
  });
  RunningWorker w(fakes.services());
  ASSERT_TRUE(w.wait_status("Incoming call — Answer or Decline"));
  *listed = false;
  ASSERT_TRUE(w.wait_status("Call ended or unanswered"));
  const auto view = w.view->copy();
  EXPECT_FALSE(view.incoming);
  EXPECT_EQ(view.call_id, "");
  EXPECT_EQ(view.peer, "");
  // Answer now has nothing to answer.
  w.send(Command::Answer{kSelection});
  // About two turns of the worker, time enough for the command to be taken from the queue.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.view->copy().status, "Call ended or unanswered");
  EXPECT_EQ(fakes.service->count("/v2/answer"), 0);
}

TEST(WorkerTest, FailedPollDropsTheOffer) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  Fakes fakes([=](const std::string& route, const json::Value&) -> platform::Result<json::Value> {
    if (*failing) return Error(ErrorKind::Service, "request_failed");
    if (route != "/v2/poll") return json::Value::object();
    return calls(json::Value::array({ringing_from(kFriend, "c-1")}));
  });
  RunningWorker w(fakes.services());
  ASSERT_TRUE(w.wait_status("Incoming call — Answer or Decline"));
  *failing = true;
  // A failed poll says nothing about the call itself, yet the worker withdraws the offer; the next
  // good poll lists the call and it is offered again.
  ASSERT_TRUE(w.wait_status("Signaling unavailable: request_failed."));
  EXPECT_FALSE(w.view->copy().incoming);
  *failing = false;
  w.send(Command::Decline{});  // nothing pending: no request
  ASSERT_TRUE(w.wait_status("Incoming call — Answer or Decline"));
  EXPECT_EQ(fakes.service->count("/v2/decline"), 0);
}

TEST(WorkerTest, IdleCommandsWithoutEffect) {
  Fakes fakes(polls(calls(json::Value::array())));
  RunningWorker w(fakes.services());
  ASSERT_TRUE(w.wait([](const auto& v) { return v.ready; }));
  const auto before = w.view->copy();
  w.send(Command::Answer{kSelection});
  w.send(Command::Decline{});
  w.send(Command::Hangup{});
  w.send(Command::SetMuted{true});
  std::this_thread::sleep_for(400ms);  // four turns
  const auto after = w.view->copy();
  EXPECT_EQ(after.status, before.status);
  EXPECT_FALSE(after.muted);
  EXPECT_FALSE(after.busy);
  for (const auto& route : fakes.service->routes()) EXPECT_EQ(route, "/v2/poll");
  EXPECT_EQ(fakes.audio_starts, 0);
}

TEST(WorkerTest, CallToASeatThatIsNotAContactSendsNothing) {
  // The device's own id is refused like a stranger's, as it is not among the contacts.
  for (const std::string seat : {"install-stranger", kMe, ""}) {
    SCOPED_TRACE(seat);
    Fakes fakes(polls(calls(json::Value::array())));
    RunningWorker w(fakes.services());
    ASSERT_TRUE(w.wait([](const auto& v) { return v.ready; }));
    w.send(Command::Call{seat, kSelection});
    ASSERT_TRUE(w.wait_status("Choose a saved contact."));
    w.stop();
    EXPECT_FALSE(w.view->copy().busy);
    for (const auto& route : fakes.service->routes()) EXPECT_EQ(route, "/v2/poll");
  }
}

struct MicrophoneCase {
  // Also becomes the last part of the test's name, for which googletest accepts letters, digits
  // and underscores.
  const char* name;
  std::vector<std::vector<float>> frames;
  std::optional<std::string> error;
  std::string status;
};

// googletest finds this by argument-dependent lookup; without it a failure would print the struct
// as raw bytes.
void PrintTo(const MicrophoneCase& c, std::ostream* os) { *os << c.name; }

class MicrophoneTest : public ::testing::TestWithParam<MicrophoneCase> {};

TEST_P(MicrophoneTest, ShowsTheLevelOrTheFailure) {
  Fakes fakes(polls(calls(json::Value::array())));
  fakes.frames = GetParam().frames;
  fakes.audio_error = GetParam().error;
  RunningWorker w(fakes.services());
  ASSERT_TRUE(w.wait([](const auto& v) { return v.ready; }));
  w.send(Command::TestMicrophone{kSelection});
  const std::string testing = "Microphone test: speak for five seconds. Nothing is recorded or sent.";
  // Both texts are accepted, because a test that ends at once may pass through the first between
  // two looks at the view.
  ASSERT_TRUE(w.wait([&](const auto& v) { return v.status == testing || v.status == GetParam().status; }));
  const int polls_during = fakes.service->count("/v2/poll");
  // The window closes during the test: the worker finishes it first.
  w.send(Command::Quit{});
  w.thread.join();
  // No poll during the test; the turn that carried it out may poll once after it.
  EXPECT_LE(fakes.service->count("/v2/poll"), polls_during + 1);
  EXPECT_EQ(w.view->copy().status, GetParam().status);
  EXPECT_FALSE(w.view->copy().busy);
}

std::vector<float> frame_with(float sample) {
  std::vector<float> f(960, 0.0f);
  // A single sample in the middle, so the level must come from the peak of the whole frame; an
  // average would be near zero.
  f[480] = sample;
  return f;
}

// Silence and NoSamples differ in that frames arrive in the first and none in the second.
// HalfScale has its one sample at -0.5, so the peak is taken from absolute values and carried
// across frames: 0.5 gives 50%. In NanIgnored the NaN must not stick as the peak, so 0.37 from the
// next frame gives 37%. EngineError delivers no frames either, and there the engine's own message
// wins over the one for missing samples.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicrophoneTest,
    ::testing::Values(
        MicrophoneCase{"Silence", {std::vector<float>(960, 0.0f), std::vector<float>(960, 0.0f)}, std::nullopt,
                       "Microphone test received silence or a very low level. Check hardware mute, speak, and test "
                       "again."},
        MicrophoneCase{"HalfScale", {std::vector<float>(960, 0.0f), frame_with(-0.5f)}, std::nullopt,
                       "Microphone activity detected (peak 50%). No audio was saved or sent. Test playback next."},
        MicrophoneCase{"NanIgnored", {frame_with(std::nanf("")), frame_with(0.37f)}, std::nullopt,
                       "Microphone activity detected (peak 37%). No audio was saved or sent. Test playback next."},
        MicrophoneCase{"NoSamples", {}, std::nullopt,
                       "Microphone test failed: No microphone samples received. Check the selected headset and "
                       "Windows microphone access."},
        MicrophoneCase{"EngineError", {}, std::string("Device unplugged"), "Microphone test failed: Device unplugged"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(MicrophoneText, PercentagesRoundToTheNearestAndCapAtHundred) {
  const auto percent = [](float peak) {
    const std::string t = voice_call::microphone_activity_text(peak);
    return t.substr(t.find("peak ") + 5, t.find('%') - t.find("peak ") - 5);
  };
  EXPECT_EQ(percent(0.37f), "37");
  EXPECT_EQ(percent(0.001f), "0");
  EXPECT_EQ(percent(0.125f), "12");  // 12.5 goes to the even neighbour
  // 0.135 makes 13.5, whose even neighbour is 14, so this half goes up where 12.5 goes down.
  EXPECT_EQ(percent(0.135f), "14");
  EXPECT_EQ(percent(0.996f), "100");
  EXPECT_EQ(percent(1.0f), "100");
  EXPECT_EQ(percent(3.5f), "100");
}

TEST(WorkerTest, PlaybackTestReportsTheRingOutputsError) {
  for (const std::optional<std::string>& error : {std::optional<std::string>(), std::optional<std::string>("no sink")}) {
    Fakes fakes(polls(calls(json::Value::array())));
    fakes.ring_error = error;
    RunningWorker w(fakes.services());
    ASSERT_TRUE(w.wait([](const auto& v) { return v.ready; }));
    const auto sent = std::chrono::steady_clock::now();
    w.send(Command::TestPlayback{kSelection});
    // The fake ring returns its error after the tone's full length, so this text comes first in
    // both rounds.
    ASSERT_TRUE(w.wait_status("Playback test: listen for the tone on your selected headset."));
    EXPECT_TRUE(w.view->copy().busy);
    ASSERT_TRUE(w.wait([](const auto& v) { return !v.busy; }, 6s));
    // The fake sleeps for the length it is asked to play, so this shows that the worker asks for
    // about three seconds or more.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 3s);
    EXPECT_EQ(w.view->copy().status,
              error ? "Playback test failed: " + *error
                    : "Playback test ended. Confirm you heard the tone through the selected headset.");
  }
}

TEST(WorkerTest, SaveFailureFailsBothDeviceTests) {
  Fakes fakes(polls(calls(json::Value::array())));
  auto services = fakes.services();
  services.save_selection = [](const voice_audio::Selection&) -> platform::Status {
    return platform::Error::other("LOCALAPPDATA missing");
  };
  RunningWorker w(std::move(services));
  ASSERT_TRUE(w.wait([](const auto& v) { return v.ready; }));
  w.send(Command::TestPlayback{kSelection});
  ASSERT_TRUE(w.wait_status("Playback test failed: LOCALAPPDATA missing"));
  w.send(Command::TestMicrophone{kSelection});
  ASSERT_TRUE(w.wait_status("Microphone test failed: LOCALAPPDATA missing"));
  // The selection is saved before the device is used, so after a failed save no audio is started.
  EXPECT_EQ(fakes.audio_starts, 0);
}

}  // namespace
