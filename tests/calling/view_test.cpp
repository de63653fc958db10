/*
 * Pins the helpers around the shared view: what show() overwrites and leaves alone, which entries
 * count as an active call, and how fail() wraps a message.
 */
#include "calling/view.h"

#include <gtest/gtest.h>

namespace {

TEST(View, ShowWritesItsFieldsAndForgetsTheIncomingCall) {
  voice_call::View view;
  {
    // The extra block releases the mutex before show() and copy() run.
    std::lock_guard lock(view.mutex);
    view.incoming = true;
    view.call_id = "call-1";
    view.online = view.muted = view.ready = true;
    view.ring_problem = "ring";
  }
  voice_call::show(view, "Ringing", true, false, "install-b");
  const auto v = view.copy();
  EXPECT_EQ(v.status, "Ringing");
  EXPECT_TRUE(v.busy);
  EXPECT_FALSE(v.incoming);
  EXPECT_EQ(v.call_id, "");
  EXPECT_EQ(v.peer, "install-b");
  // Fields that show() has no argument for keep their values.
  EXPECT_TRUE(v.online && v.muted && v.ready);
  EXPECT_EQ(v.ring_problem, "ring");
}

TEST(View, ActiveStates) {
  // Matching is case-sensitive and strict about types; input that is not an object gives false,
  // not an error.
  const std::pair<const char*, bool> cases[] = {
      {R"({"state":"ringing"})", true},     {R"({"state":"connected"})", true},
      {R"({"state":"connecting"})", true},  {R"({"state":"Ringing"})", false},
      {R"({"state":"declined"})", false},   {R"({"state":3})", false},
      {R"({})", false},                     {R"(["ringing"])", false},
      {R"("ringing")", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(voice_call::active(json::Value::parse(text)), expected) << text;
}

TEST(View, FailKeepsTheMessageAsItsText) {
  auto e = voice_call::fail("Call connection timed out");
  EXPECT_EQ(e.text(), "Call connection timed out");
  EXPECT_EQ(e.kind(), platform::ErrorKind::Other);
}

}  // namespace
