#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/camera.h"
#include "platform/result.h"

// The face-to-face way of passing an introduction (reading its QR code with the camera) and the common end
// of every receiving path: store, verify, ask, accept or decline. Progress goes out as KEY=VALUE lines.
namespace operator_introduction {

inline constexpr std::size_t kMaxPayloadBytes = 65536;

// The results a Yes/No message box gives for its two buttons.
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

struct Question {
  std::string caption;
  std::string text;
};

// Shows the question and returns the box's result: kAnswerYes, kAnswerNo, or anything else when the box
// could not be shown (0) or ended otherwise.
using AskYesNo = std::function<int(const Question&)>;

// Until the console role hands in the window layer's box, no box can be shown and the answer is 0.
int no_question_box(const Question&);

// The text of the question for one verified introduction.
std::string question_text(std::string_view from_seat_id, std::string_view introduction_id);

// Stores the payload as a new file in "Introductions/Inbound", verifies it, asks, then accepts or declines.
// The file stays whatever happens.
platform::Status receive_invitation_payload(std::string_view payload, const AskYesNo& ask = no_question_box,
                                            std::ostream& out = std::cout);

struct ScanSettings {
  platform::camera::Opener open_camera = platform::camera::open;
  std::chrono::milliseconds timeout{120000};
  // After every frame without a usable code.
  std::chrono::milliseconds pause{40};
};

// Reads a QR code with the first camera and hands its payload to receive_invitation_payload; the camera is
// closed before the question is asked.
platform::Status scan_tollvane(const ScanSettings& settings = {}, const AskYesNo& ask = no_question_box,
                               std::ostream& out = std::cout);

}  // namespace operator_introduction
