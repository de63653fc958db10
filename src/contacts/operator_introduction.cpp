/*
 * Turns a QR code seen by the camera into an accepted or declined contact. scan_tollvane lets
 * read_code poll frames until one yields a payload or the deadline passes, then hands the text to
 * receive_invitation_payload. That stores it, has the stored file verified, asks the user and acts
 * on the answer. A failing step ends the run with its error, so the KEY=VALUE lines already
 * written show how far it came.
 */
#include "contacts/operator_introduction.h"

#include <optional>
#include <thread>

#include "contacts/inbound_introduction.h"
#include "core/json.h"
#include "core/local_settings.h"
#include "platform/fs.h"
#include "platform/qr_reader.h"
#include "platform/random.h"

namespace operator_introduction {

namespace {

using platform::Error;

// Each line goes out as it happens: a parent process may be watching.
void line(std::ostream& out, std::string_view key, std::string_view value) {
  out << key << '=' << value << '\n' << std::flush;
}

// The result of close is returned too, so a failure that shows only there still stops the payload
// from being used.
platform::Status write_inbound(const std::filesystem::path& path, std::string_view payload) {
  auto file = platform::fs::File::create_new(path);
  if (!file) return file.error();
  if (auto s = file->write_all(payload); !s) return s;
  if (auto s = file->sync(); !s) return s;
  return file->close();
}

// The first non-empty payload of the frame's codes, in the reader's order.
platform::Result<std::optional<std::string>> payload_in(const platform::camera::Frame& frame,
                                                        const platform::qr::Detector& detector) {
  auto image = platform::camera::to_grey(frame);
  if (!image) return image.error();
  auto codes = detector.detect(*image);
  if (!codes) return codes.error();
  for (auto& code : *codes)
    if (code.payload && !code.payload->empty()) return std::optional<std::string>(std::move(*code.payload));
  // No code in the frame is not an error: read_code takes the empty optional as a reason to try
  // the next frame.
  return std::optional<std::string>();
}

platform::Result<std::string> read_code(const ScanSettings& settings, std::ostream& out) {
  auto camera = settings.open_camera(0);
  if (!camera) return camera.error();
  if (auto s = (*camera)->start_stream(); !s) return s.error();
  line(out, "CAMERA_STREAM_OPEN", "PASS");

  // The time starts once the stream is open, so a slow camera start does not use it up. The steady
  // clock keeps changes of the system time out of the wait.
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  const platform::qr::Detector detector;
  for (;;) {
    // Looked at only between frames: a wait inside next_frame or the pause below can carry the
    // scan somewhat past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return Error::other("QR_SCAN_TIMEOUT");
    auto frame = (*camera)->next_frame();
    if (!frame) return frame.error();
    auto payload = payload_in(*frame, detector);
    if (!payload) return payload.error();
    if (*payload) {
      line(out, "QR_PAYLOAD_DECODED", "PASS");
      return std::move(**payload);
    }
    std::this_thread::sleep_for(settings.pause);
  }
  // The camera and the detector go when this returns.
}

}  // namespace

// 0 is neither kAnswerYes nor kAnswerNo, so the receiving path ends in an error and the
// introduction is neither accepted nor declined.
int no_question_box(const Question&) { return 0; }

std::string question_text(std::string_view from_seat_id, std::string_view introduction_id) {
  std::string text = "Verified Secure Tollvane introduction.\n\nFrom seat:\n";
  text.append(from_seat_id);
  text += "\n\nIntroduction:\n";
  text.append(introduction_id);
  text += "\n\nAccept this contact?";
  return text;
}

platform::Status receive_invitation_payload(std::string_view payload, const AskYesNo& ask, std::ostream& out) {
  // Both checks come before any folder or file is made. 65,536 bytes still pass, 65,537 do not.
  if (payload.size() > kMaxPayloadBytes) return Error::other("QR_PAYLOAD_TOO_LARGE");
  // Any JSON value will do here; verification reads the document itself.
  if (!json::parse(payload)) return Error::other("QR_PAYLOAD_NOT_JSON");

  auto data = local_settings::data_directory();
  if (!data) return data.error();
  const auto folder = *data / "Introductions" / "Inbound";
  if (auto s = platform::fs::create_directories(folder); !s) return s;
  // A random name per call gives the same code scanned twice two separate files.
  const auto path = folder / ("scan-" + platform::uuid_v4() + ".json");
  if (auto s = write_inbound(path, payload); !s) return s;

  // Verification, acceptance and decline all work from this path, so the file must be completely
  // written before this call.
  auto presented = inbound_introduction::present_introduction(path);
  if (!presented) return presented.error();
  const auto& introduction = presented->introduction.introduction;
  line(out, "REMOTE_INTRODUCTION_VERIFIED", "TRUE");
  line(out, "INTRODUCING_SEAT_ID", introduction.from_seat_id);
  line(out, "INTRODUCTION_ID", introduction.introduction_id);

  // The ids shown come from the verified introduction, not from the raw payload, which is what
  // lets the text say "Verified".
  const int answer = ask(Question{"Secure Tollvane", question_text(introduction.from_seat_id,
                                                                    introduction.introduction_id)});
  if (answer == kAnswerYes) {
    // The success lines follow only after this call returned without an error, so a watcher never
    // reads TRUE for an acceptance that failed.
    auto accepted = inbound_introduction::accept_introduction(path);
    if (!accepted) return accepted.error();
    const auto& relationship = accepted->relationship;
    line(out, "CONTACT_ID", relationship.contact_id);
    line(out, "ACCEPTED_BY_SEAT_ID", relationship.accepted_by_seat_id);
    line(out, "INTRODUCING_SEAT_ID", relationship.introducing_seat_id);
    line(out, "RELATIONSHIP_PATH", accepted->path.string());
    line(out, "CONTACT_RELATIONSHIP_ESTABLISHED", "TRUE");
    line(out, "SCAN_TOLLVANE_ACCEPT", "PASS");
    return {};
  }
  if (answer == kAnswerNo) {
    auto declined = inbound_introduction::decline_introduction(path);
    if (!declined) return declined.error();
    line(out, "CONTACT_RELATIONSHIP_ESTABLISHED", "FALSE");
    line(out, "INTRODUCTION_DECLINED", "TRUE");
    line(out, "SCAN_TOLLVANE_DECLINE", "PASS");
    return {};
  }
  // A box result of 2, for example, gives "ACCEPT_DIALOG_RESULT_INVALID:2"; the stored file
  // remains.
  return Error::other("ACCEPT_DIALOG_RESULT_INVALID:" + std::to_string(answer));
}

platform::Status scan_tollvane(const ScanSettings& settings, const AskYesNo& ask, std::ostream& out) {
  line(out, "SCAN_TOLLVANE", "START");
  line(out, "CAMERA_QR_SCAN", "START");
  auto payload = read_code(settings, out);
  if (!payload) return payload.error();
  return receive_invitation_payload(*payload, ask, out);
}

}  // namespace operator_introduction
