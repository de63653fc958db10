// The ring gate, the ring thread's decisions on a controllable clock, and the ringer's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/ring_state.h"
#include "audio/ringtone.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using ring_state::Change;
using ring_state::RingGate;
using ringtone::Clock;
using Purpose = ringtone::RingLoop::Purpose;

TEST(RingGate, StepsThroughCallsAndSilencing) {
  struct Step {
    std::optional<std::string> silence;
    std::optional<std::string> key;
    Change expected;
  };
  // One gate runs through all rows, so each result depends on the rows before it and their order
  // matters. "b" is silenced in the fifth row and stays quiet when it returns later; the last row
  // silences "c" instead, which makes "b" a startable call again.
  const Step steps[] = {
      {std::nullopt, std::nullopt, Change::Keep},
      {std::nullopt, "a", Change::Start},
      {std::nullopt, "a", Change::Keep},
      {std::nullopt, "b", Change::Start},
      {"b", "b", Change::Stop},  // silenced: treated as no call
      {std::nullopt, "b", Change::Keep},
      {std::nullopt, std::nullopt, Change::Keep},
      {std::nullopt, "c", Change::Start},
      {std::nullopt, std::nullopt, Change::Stop},
      {std::nullopt, "b", Change::Keep},  // silenced stays until another call is silenced
      {"c", "b", Change::Start},
  };
  RingGate gate;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    // Silencing comes before the update, so a row that names the same call in both fields sees it
    // stop in that very step.
    gate.silence(s.silence);
    EXPECT_EQ(gate.update(s.key), s.expected);
  }
  gate.silence(std::nullopt);
  EXPECT_EQ(gate.silenced, "c") << "silencing nothing changes nothing";
}

// Stands in for the call state the ring reads and the problem text it writes. The mutex is needed
// because in the Ringer test another thread uses the view while the test changes it.
struct FakeView {
  std::mutex mutex;
  bool incoming = false;
  bool busy = false;
  std::string call_id;
  std::string ring_problem;
  int problem_writes = 0;

  // Both callbacks hold this, so the FakeView must stay in place and outlive whatever was given
  // the view.
  ringtone::RingView view() {
    return {[this] {
              std::lock_guard lock(mutex);
              return ringtone::RingView::Snapshot{incoming, busy, call_id};
            },
            [this](const std::string& p) {
              std::lock_guard lock(mutex);
              ring_problem = p;
              ++problem_writes;
            }};
  }
  // The three fields change under one lock, so a snapshot cannot pair the new incoming flag with
  // the old call id.
  void set(bool in, bool b, std::string id) {
    std::lock_guard lock(mutex);
    incoming = in;
    busy = b;
    call_id = std::move(id);
  }
  std::string problem() {
    std::lock_guard lock(mutex);
    return ring_problem;
  }
};

// Sounds that record their start and can be told to fail.
struct Sounds {
  // Shared by the list and the Fake, so the record can still be examined after its sound is gone.
  struct Record {
    std::optional<voice_audio::Endpoint> output;
    std::uint8_t volume;
    bool alive = true;
    std::optional<std::string> error;
  };
  std::mutex mutex;
  std::vector<std::shared_ptr<Record>> started;

  class Fake final : public ringtone::Sound {
   public:
    Fake(Sounds& s, std::shared_ptr<Record> r) : s_(s), r_(std::move(r)) {}
    // Destruction is how a ring stops, and clearing alive makes that visible to the tests. It
    // locks the mutex of Sounds, which therefore must outlive each Fake.
    ~Fake() override {
      std::lock_guard lock(s_.mutex);
      r_->alive = false;
    }
    platform::Status status() override {
      std::lock_guard lock(s_.mutex);
      if (r_->error) return platform::Error::other(*r_->error);
      return {};
    }

   private:
    Sounds& s_;
    std::shared_ptr<Record> r_;
  };

  // The caller becomes the sole owner of the sound, while the record stays in the list. count()
  // thus tells how many rings were started in total and alive() how many are still held.
  std::unique_ptr<ringtone::Sound> start(const std::optional<voice_audio::Endpoint>& output, std::uint8_t volume) {
    std::lock_guard lock(mutex);
    started.push_back(std::make_shared<Record>(Record{output, volume, true, std::nullopt}));
    return std::make_unique<Fake>(*this, started.back());
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return started.size();
  }
  int alive() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (auto& r : started) n += r->alive ? 1 : 0;
    return n;
  }
  // Takes effect at the next status() call. At least one sound must have been started, since
  // back() needs a non-empty list.
  void fail_latest(std::string text) {
    std::lock_guard lock(mutex);
    started.back()->error = std::move(text);
  }
};

// Runs the loop by hand: each tick() happens on the test's thread and time moves when a test adds
// to now, so five seconds pass without waiting.
class RingDecisions : public ::testing::Test {
 protected:
  RingDecisions()
      : control(std::make_shared<ringtone::SharedControl>()),
        loop(view.view(), control,
             ringtone::Hooks{[this] { return now; }, [this](const std::optional<voice_audio::Endpoint>& o,
                                                            std::uint8_t v) { return sounds.start(o, v); }}) {
    control->control.settings = ringtone::Settings{std::nullopt, 70};
  }

  FakeView view;
  Sounds sounds;
  Clock::time_point now = Clock::time_point(100s);
  std::shared_ptr<ringtone::SharedControl> control;
  // Declared last because its hooks and view refer to the members above: it is built after them
  // and destroyed before them, while sounds can still record the end of a ring.
  ringtone::RingLoop loop;
};

TEST_F(RingDecisions, AnIncomingCallRingsUntilItIsGone) {
  view.set(true, false, "");
  loop.tick();
  EXPECT_EQ(sounds.count(), 0u) << "an empty call id does not ring";
  view.set(true, false, "call-1");
  loop.tick();
  ASSERT_EQ(sounds.count(), 1u);
  EXPECT_EQ(loop.purpose(), Purpose::Call);
  EXPECT_EQ(sounds.started[0]->volume, 70);
  loop.tick();
  EXPECT_EQ(sounds.count(), 1u) << "the same call keeps ringing";
  view.set(true, false, "call-2");
  loop.tick();
  EXPECT_EQ(sounds.count(), 2u) << "another call rings at once";
  // Two started and one alive: the ring of the first call was dropped, not left playing under the
  // second.
  EXPECT_EQ(sounds.alive(), 1);
  view.set(false, true, "");
  loop.tick();
  EXPECT_EQ(sounds.alive(), 0);
  EXPECT_EQ(loop.purpose(), Purpose::None);
}

TEST_F(RingDecisions, ASilencedCallNeverRingsAgain) {
  view.set(true, false, "call-1");
  loop.tick();
  control->silence("call-1");
  loop.tick();
  EXPECT_EQ(sounds.alive(), 0);
  for (int i = 0; i < 5; ++i) loop.tick();
  EXPECT_EQ(sounds.count(), 1u);
  // Silencing belongs to the one call id, so the next call is not affected.
  view.set(true, false, "call-2");
  loop.tick();
  EXPECT_EQ(sounds.count(), 2u);
  EXPECT_EQ(sounds.alive(), 1);
}

// The first request is made at 100 s and ends at 105 s. New settings at 104.9 s replace the sound
// but do not move that end, so 100 ms later, exactly at the limit, the ring is gone.
TEST_F(RingDecisions, ATestRingsFiveSecondsAndRestartsOnRequestOrNewSettings) {
  control->test(now);
  loop.tick();
  ASSERT_EQ(sounds.count(), 1u);
  EXPECT_EQ(loop.purpose(), Purpose::Test);
  now += 4900ms;
  loop.tick();
  EXPECT_EQ(sounds.alive(), 1);
  control->change(ringtone::Settings{voice_audio::Endpoint{"sink:ringer", "Ringer"}, 30});
  loop.tick();
  ASSERT_EQ(sounds.count(), 2u) << "new settings restart a test ring";
  EXPECT_EQ(sounds.started[1]->output->id, "sink:ringer");
  EXPECT_EQ(sounds.started[1]->volume, 30);
  now += 100ms;
  loop.tick();
  EXPECT_EQ(sounds.alive(), 0) << "five seconds after the request the test ends";

  control->test(now);
  loop.tick();
  now += 3s;
  // The request at 105 s would end at 110 s. This one at 108 s moves the end to 113 s, so at 112 s
  // the test still rings.
  control->test(now);
  loop.tick();
  EXPECT_EQ(sounds.count(), 4u) << "pressing test again restarts it";
  now += 4s;
  loop.tick();
  EXPECT_EQ(sounds.alive(), 1) << "and its five seconds";
}

TEST_F(RingDecisions, AnIncomingCallOrABusyViewEndsATest) {
  control->test(now);
  loop.tick();
  view.set(false, true, "");
  loop.tick();
  EXPECT_EQ(sounds.alive(), 0);
  EXPECT_FALSE(control->control.test_started.has_value()) << "the test is cancelled, not paused";
  view.set(false, false, "");
  loop.tick();
  EXPECT_EQ(sounds.alive(), 0);

  control->test(now);
  loop.tick();
  view.set(true, false, "call-9");
  loop.tick();
  EXPECT_EQ(loop.purpose(), Purpose::Call);
  // One sound alive means the call's ring took the place of the test's, not that both play.
  EXPECT_EQ(sounds.alive(), 1);
}

TEST_F(RingDecisions, SettingsDoNotRestartTheRingOfAWaitingCall) {
  view.set(true, false, "call-1");
  loop.tick();
  control->change(ringtone::Settings{std::nullopt, 20});
  loop.tick();
  // In contrast to a test ring, the ring of a waiting call goes on with the sound it started with.
  EXPECT_EQ(sounds.count(), 1u);
}

TEST_F(RingDecisions, VolumeZeroPlaysNothingAndLeavesNoProblem) {
  control->change(ringtone::Settings{std::nullopt, 0});
  view.ring_problem = "old";
  view.set(true, false, "call-1");
  loop.tick();
  EXPECT_EQ(sounds.count(), 0u);
  EXPECT_EQ(loop.purpose(), Purpose::Call) << "the ring counts as running";
  EXPECT_EQ(view.problem(), "");
  control->test(now);
  view.set(false, false, "");
  loop.tick();
  // Two ticks, so that a sound started one tick late would be counted too.
  loop.tick();
  EXPECT_EQ(sounds.count(), 0u);
}

TEST_F(RingDecisions, AFailedRingIsShownAndNotRetriedForTheSameCall) {
  view.set(true, false, "call-1");
  loop.tick();
  sounds.fail_latest("Ringing output unavailable: Old. Choose another ringing output.");
  // The sound fails after it was started, so the loop learns of it by asking for its status in the
  // next tick.
  loop.tick();
  EXPECT_EQ(view.problem(), "Ringing output unavailable: Old. Choose another ringing output.");
  EXPECT_EQ(sounds.alive(), 0);
  EXPECT_FALSE(loop.has_sound());
  for (int i = 0; i < 5; ++i) loop.tick();
  EXPECT_EQ(sounds.count(), 1u);
  view.set(true, false, "call-2");
  loop.tick();
  EXPECT_EQ(sounds.count(), 2u);
  EXPECT_EQ(view.problem(), "") << "a new ring clears the problem";
}

TEST(Ringer, ThreadRingsSilencesAndStopsOnDrop) {
  FakeView view;
  Sounds sounds;
  {
    auto ringer = ringtone::Ringer::start(
        view.view(), ringtone::Settings{std::nullopt, 70},
        ringtone::Hooks{
            {}, [&](const std::optional<voice_audio::Endpoint>& o, std::uint8_t v) { return sounds.start(o, v); }});
    view.set(true, false, "call-1");
    (void)test_support::wait_until([&] { return sounds.count() != 0; }, 1s, 2ms);
    ASSERT_EQ(sounds.alive(), 1);
    auto t0 = Clock::now();
    ringer.silence("call-1");
    (void)test_support::wait_until([&] { return sounds.alive() == 0; }, 1s, 1ms);
    EXPECT_EQ(sounds.alive(), 0);
    EXPECT_LT(Clock::now() - t0, 250ms);  // a tick or two, not the rest of the cadence
    ringer.test();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(sounds.count(), 1u) << "a waiting incoming call cancels the test";
    view.set(false, false, "");
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(sounds.alive(), 0) << "a cancelled test does not come back";
    ringer.test();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(sounds.alive(), 1);
  }
  EXPECT_EQ(sounds.alive(), 0) << "dropping the ringer stops its ring";
}

}  // namespace
