#pragma once

#include <string>
#include <variant>

#include "audio/endpoints.h"

namespace voice_call {

// One message from the calling window to the call worker; the receiver drops what it does not use.
struct Command {
  struct TestMicrophone {
    voice_audio::Selection selection;
  };
  struct TestPlayback {
    voice_audio::Selection selection;
  };
  struct Call {
    std::string contact;  // seat id
    voice_audio::Selection selection;
  };
  struct Answer {
    voice_audio::Selection selection;
  };
  struct Decline {};
  struct Hangup {};
  struct SetMuted {
    bool muted = false;
  };
  struct Quit {};

  std::variant<TestMicrophone, TestPlayback, Call, Answer, Decline, Hangup, SetMuted, Quit> value;
};

}  // namespace voice_call
