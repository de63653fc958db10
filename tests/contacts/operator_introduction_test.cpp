/*
 * Covers taking in an introduction, first as plain payload text and then as a QR code seen by a
 * camera. The receiving tests look at the traces a payload can leave: printed lines, questions
 * asked, stored inbound files and the relationship that makes a seat callable. Together they pin
 * the order of size check, JSON check, storing, verifying, printing, asking, and accepting or
 * declining, where a failure stops the later steps. The scanning tests reuse that fixture, play
 * recorded frames as the camera and expect a decoded code to go through the same steps.
 */
#include "contacts/operator_introduction.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "contacts/inbound_introduction.h"
#include "contacts/voice_call_contacts.h"
#include "test_issuer_env.h"
#include "core/build_settings.h"
#include "introduction_signing.h"
#include "invitation_support.h"
#include "platform/camera_recorded.h"
#include "qr_frames.h"
#include "support/temp_dir.h"

namespace {

using contacts_test::issuer;
using contacts_test::kIntroId;
using contacts_test::kOwnId;
using contacts_test::kPeer;
using contacts_test::kVerified;
using contacts_test::lines;
using operator_introduction::kAnswerNo;
using operator_introduction::kAnswerYes;
using operator_introduction::Question;
using platform::camera::PixelFormat;
using zel_introduction::ZelAuthorizedIntroduction;

// The introduction id is the same each time; the seat and the signer vary. The default issuer's
// signature verifies in these tests, so passing another one gives a well-formed text that is
// refused.
std::string introduction_text(const std::string& seat, const introduction_signing::Issuer& by = issuer()) {
  return introduction_signing::document_text(introduction_signing::current_introduction(seat, kIntroId, by));
}

const std::string kScanStart = lines({"SCAN_TOLLVANE=START", "CAMERA_QR_SCAN=START"});
// These two lines come at different moments: the first once the stream runs, the second when a
// code is decoded. A scan that finds no code prints just the first.
const std::string kCodeRead = lines({"CAMERA_STREAM_OPEN=PASS", "QR_PAYLOAD_DECODED=PASS"});

// A box that answers as told and remembers what it was asked.
class Receiving : public contacts_test::TestIssuerEnv {
 protected:
  // The returned function holds a pointer to the fixture and records the question before it
  // answers, so an empty questions_ proves that nobody was asked.
  operator_introduction::AskYesNo box(int answer) {
    return [this, answer](const Question& q) {
      questions_.push_back(q);
      return answer;
    };
  }
  platform::Status receive(std::string_view payload, int answer) {
    return operator_introduction::receive_invitation_payload(payload, box(answer), out_);
  }

  // A missing folder gives an empty list, where directory_iterator would throw. The order of
  // entries is unspecified, so don't rely on which file comes first.
  std::vector<std::filesystem::path> inbound_files() const {
    std::vector<std::filesystem::path> out;
    if (std::filesystem::exists(inbound()))
      for (const auto& e : std::filesystem::directory_iterator(inbound())) out.push_back(e.path());
    return out;
  }
  static bool callable(const std::string& seat) {
    const auto all = voice_call::contacts();
    return std::find(all.begin(), all.end(), seat) != all.end();
  }

  std::ostringstream out_;
  std::vector<Question> questions_;
};

// ---- The receiving sink -------------------------------------------------------------------------------------

TEST_F(Receiving, YesStoresVerifiesAsksAndAcceptsTheContact) {
  const std::string payload = introduction_text(kPeer);
  ASSERT_FALSE(callable(kPeer));
  auto s = receive(payload, kAnswerYes);
  ASSERT_TRUE(s) << s.error().text();

  EXPECT_EQ(out_.str(), kVerified + lines({"CONTACT_ID=" + inbound_introduction::contact_id(kOwnId, kPeer),
                                           "ACCEPTED_BY_SEAT_ID=" + kOwnId, "INTRODUCING_SEAT_ID=" + kPeer,
                                           "RELATIONSHIP_PATH=" + relationship().string(),
                                           "CONTACT_RELATIONSHIP_ESTABLISHED=TRUE", "SCAN_TOLLVANE_ACCEPT=PASS"}));
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0].caption, "Secure Tollvane");
  EXPECT_EQ(questions_[0].text, "Verified Secure Tollvane introduction.\n\nFrom seat:\n" + kPeer +
                                    "\n\nIntroduction:\n" + kIntroId + "\n\nAccept this contact?");
  EXPECT_TRUE(std::filesystem::exists(relationship()));
  EXPECT_TRUE(callable(kPeer));

  // The payload is kept byte for byte under a fresh name.
  const auto files = inbound_files();
  ASSERT_EQ(files.size(), 1u);
  // This is the shape of a random (version 4) UUID: the third group starts with 4, the fourth with
  // 8, 9, a or b.
  const std::regex name("scan-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json");
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), name)) << files[0];
  EXPECT_EQ(slurp(files[0]), payload);
}

// Declining is a success, not an error. The inbound file stays as a record of what was received,
// while the Contacts folder is not even created.
TEST_F(Receiving, NoDeclinesKeepingTheFileAndMakingNoContact) {
  const std::string payload = introduction_text(kPeer);
  auto s = receive(payload, kAnswerNo);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(out_.str(), kVerified + lines({"CONTACT_RELATIONSHIP_ESTABLISHED=FALSE", "INTRODUCTION_DECLINED=TRUE",
                                           "SCAN_TOLLVANE_DECLINE=PASS"}));
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(app() / "Contacts"));
  EXPECT_FALSE(callable(kPeer));
  const auto files = inbound_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(slurp(files[0]), payload);
}

// The same bytes received twice must neither collide nor overwrite, so the file name cannot depend
// on the content alone.
TEST_F(Receiving, EveryPayloadGetsItsOwnFile) {
  const std::string payload = introduction_text(kPeer);
  ASSERT_TRUE(receive(payload, kAnswerNo));
  ASSERT_TRUE(receive(payload, kAnswerNo));
  const auto files = inbound_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0], files[1]);
}

TEST_F(Receiving, AnyOtherAnswerOfTheBoxFailsWithItsNumber) {
  // None of these counts as yes or no, so nothing is accepted or declined; -1, for example, ends
  // up as "ACCEPT_DIALOG_RESULT_INVALID:-1". The verified lines are already out by then, because
  // the question follows them.
  for (int answer : {0, 1, 2, -1}) {
    out_.str("");
    auto s = receive(introduction_text(kPeer), answer);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "ACCEPT_DIALOG_RESULT_INVALID:" + std::to_string(answer));
    EXPECT_EQ(s.error().kind(), platform::ErrorKind::Other);
    EXPECT_EQ(out_.str(), kVerified);
  }
  EXPECT_FALSE(std::filesystem::exists(app() / "Contacts"));
  // Without a box handed in, none can be shown.
  auto s = operator_introduction::receive_invitation_payload(introduction_text(kPeer));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ACCEPT_DIALOG_RESULT_INVALID:0");
}

TEST_F(Receiving, RefusedPayloadsStoreNothingAskNothingAndPrintNothing) {
  struct Row {
    std::string name;
    std::string payload;
    std::string code;
  };
  // The limit is 65536 bytes. The first row is valid JSON of 65535 letters plus two quotes, 65537
  // bytes, so size alone refuses it. The second row breaks both rules and must report the size,
  // which shows that the size is checked before any parsing.
  const std::vector<Row> rows = {
      {"one byte over the limit", "\"" + std::string(65535, 'a') + "\"", "QR_PAYLOAD_TOO_LARGE"},
      {"over the limit and not JSON", std::string(70000, 'x'), "QR_PAYLOAD_TOO_LARGE"},
      {"abc", "abc", "QR_PAYLOAD_NOT_JSON"},
      {"empty", "", "QR_PAYLOAD_NOT_JSON"},
      {"cut short", introduction_text(kPeer).substr(0, 40), "QR_PAYLOAD_NOT_JSON"},
      {"trailing text", "{} {}", "QR_PAYLOAD_NOT_JSON"},
      {"invitation text, not its payload", "SECURE-TOLLVANE-INVITATION-V1:e30=", "QR_PAYLOAD_NOT_JSON"},
  };
  for (const auto& row : rows) {
    auto s = receive(row.payload, kAnswerYes);
    ASSERT_FALSE(s) << row.name;
    EXPECT_EQ(s.error().message(), row.code) << row.name;
    EXPECT_EQ(s.error().kind(), platform::ErrorKind::Other) << row.name;
  }
  EXPECT_FALSE(std::filesystem::exists(inbound()));
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(questions_.empty());
}

TEST_F(Receiving, AnyJsonValueWithinTheLimitIsStoredThenFailsVerification) {
  // Exactly at the limit: past the size and JSON checks, kept, then refused as an introduction.
  for (const std::string& payload : {"\"" + std::string(65534, 'a') + "\"", std::string("[1,2]"), std::string("7")}) {
    auto s = receive(payload, kAnswerYes);
    ASSERT_FALSE(s);
    // The exact verification error is left open; what counts is that it comes from a later step.
    // 65534 letters plus two quotes make 65536 bytes, which still passes, and an array or a bare
    // number is JSON enough to be stored.
    EXPECT_NE(s.error().message(), "QR_PAYLOAD_TOO_LARGE");
    EXPECT_NE(s.error().message(), "QR_PAYLOAD_NOT_JSON");
  }
  EXPECT_EQ(inbound_files().size(), 3u);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(questions_.empty());
}

TEST_F(Receiving, AnIntroductionThatDoesNotVerifyIsKeptButNeitherAskedNorAccepted) {
  // Only the signer differs from a good introduction, so the signature check alone must refuse it.
  // Storing comes before verifying, which is why the file is there afterwards.
  const std::string forged = introduction_text(kPeer, introduction_signing::Issuer(0x17));
  auto s = receive(forged, kAnswerYes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature");
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(questions_.empty());
  EXPECT_FALSE(std::filesystem::exists(app() / "Contacts"));
  const auto files = inbound_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(slurp(files[0]), forged);
}

// An own introduction is properly signed, so it verifies and prints its lines. The refusal comes
// with the acceptance, before anything is written under Contacts.
TEST_F(Receiving, AcceptingOwnIntroductionFailsAfterTheVerifiedLines) {
  auto s = receive(introduction_text(kOwnId), kAnswerYes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "SELF_CONTACT_NOT_PERMITTED");
  EXPECT_EQ(out_.str(), lines({"REMOTE_INTRODUCTION_VERIFIED=TRUE", "INTRODUCING_SEAT_ID=" + kOwnId,
                               "INTRODUCTION_ID=" + kIntroId}));
  EXPECT_FALSE(std::filesystem::exists(app() / "Contacts"));
}

// Accepting is not idempotent: the second time is an AlreadyExists error and the stored
// relationship must stay byte for byte the same. A test that accepts the same seat twice has to
// remove Contacts in between.
TEST_F(Receiving, AcceptingAnExistingContactAgainFailsAndKeepsTheFirstRelationship) {
  ASSERT_TRUE(receive(introduction_text(kPeer), kAnswerYes));
  const std::string first = slurp(relationship());
  out_.str("");
  auto s = receive(introduction_text(kPeer), kAnswerYes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), platform::ErrorKind::AlreadyExists);
  EXPECT_EQ(out_.str(), kVerified);
  EXPECT_EQ(slurp(relationship()), first);
}

TEST_F(Receiving, WithoutADataFolderNothingIsStored) {
  // All three variables must be unset, since any of them could supply a data folder. The error
  // names LOCALAPPDATA whichever platform the test runs on.
  test_support::EnvGuard a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
  auto s = receive(introduction_text(kPeer), kAnswerYes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "LOCALAPPDATA_NOT_AVAILABLE");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Receiving, AnInboundFolderThatCannotBeMadeFailsWithTheSystemError) {
  // A file where the "Introductions" folder belongs.
  put(app() / "Introductions", "x");
  auto s = receive(introduction_text(kPeer), kAnswerYes);
  ASSERT_FALSE(s);
  // Other is the kind of the sink's own codes, so a different kind shows that the file system's
  // error was passed on and not replaced by a code.
  EXPECT_NE(s.error().kind(), platform::ErrorKind::Other) << s.error().text();
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(questions_.empty());
}

// ---- The camera scan ----------------------------------------------------------------------------------------

class Scanning : public Receiving {
 protected:
  // The recording's frames; the camera's format follows the first frame.
  operator_introduction::ScanSettings recorded(std::vector<platform::camera::Frame> frames) {
    // The format has to be read from the first frame before the vector is moved away. With no
    // frames the Recording keeps its default format.
    platform::camera::Recording r;
    if (!frames.empty())
      r.format = {frames[0].pixel_format, frames[0].width, frames[0].height, 30, 1};
    r.frames = std::move(frames);
    return recorded(std::move(r));
  }
  operator_introduction::ScanSettings recorded(platform::camera::Recording r) {
    operator_introduction::ScanSettings settings;
    settings.open_camera = platform::camera::recorded_opener(std::move(r), log_);
    settings.pause = std::chrono::milliseconds(1);
    return settings;
  }
  // Wraps the answering box to note, at the moment of the question, whether the camera was closed.
  // Looking after the scan would prove nothing, as the camera is closed by then anyway. If no
  // question is asked, the flag stays false.
  platform::Status scan(const operator_introduction::ScanSettings& settings, int answer) {
    auto ask = box(answer);
    return operator_introduction::scan_tollvane(
        settings,
        [this, ask](const Question& q) {
          // The camera is no longer in use while the user decides.
          closed_while_asked_ = log_->closed;
          return ask(q);
        },
        out_);
  }

  // Shared with the recorded camera, so a test can still read it after the scan. Reset its
  // content, not the pointer, to start a new round.
  std::shared_ptr<platform::camera::RecordedLog> log_ = std::make_shared<platform::camera::RecordedLog>();
  bool closed_while_asked_ = false;
};

platform::camera::Frame blank_frame(PixelFormat format) {
  const std::vector<bool> blank(qr_frames::kWidth * qr_frames::kHeight, false);
  if (format == PixelFormat::Mjpeg)
    return qr_frames::mjpeg_frame(
        qr_frames::jpeg_of(qr_frames::rgb_pixels(blank), qr_frames::kWidth, qr_frames::kHeight));
  return qr_frames::frame_of(format, blank);
}

std::vector<platform::camera::Frame> blank_frames(PixelFormat format, int count) {
  return std::vector<platform::camera::Frame>(static_cast<std::size_t>(count), blank_frame(format));
}

TEST_F(Scanning, ACodeInAnyPixelFormatIsReadAndAccepted) {
  const std::string payload = introduction_text(kPeer);
  for (auto& coded : qr_frames::frames_carrying(payload)) {
    SCOPED_TRACE(std::string(pixel_format_name(coded.pixel_format)));
    // Without this the second format would fail with AlreadyExists, because the peer is already a
    // contact. The inbound folder is left alone, so its files add up for the check after the loop.
    std::filesystem::remove_all(app() / "Contacts");
    out_.str("");
    *log_ = {};
    // Two frames without a code come first.
    auto frames = blank_frames(coded.pixel_format, 2);
    frames.push_back(coded);

    auto s = scan(recorded(frames), kAnswerYes);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(out_.str().rfind(kScanStart + kCodeRead + kVerified, 0), 0u) << out_.str();
    EXPECT_TRUE(out_.str().ends_with("CONTACT_RELATIONSHIP_ESTABLISHED=TRUE\nSCAN_TOLLVANE_ACCEPT=PASS\n"));
    EXPECT_EQ(log_->frames_taken, static_cast<int>(frames.size()));
    EXPECT_EQ(log_->streams_started, 1);
    EXPECT_TRUE(closed_while_asked_);
    EXPECT_TRUE(callable(kPeer));
  }
  // One stored file per scan, each holding the exact payload bytes.
  for (const auto& f : inbound_files()) EXPECT_EQ(slurp(f), payload);
}

TEST_F(Scanning, CodesWithAnEmptyPayloadAreSkipped) {
  // If such a code were passed on, the sink would refuse the empty text with QR_PAYLOAD_NOT_JSON
  // and end the scan. Instead the scan goes on, and the third frame supplies the one decoded
  // payload.
  const auto empty = qr_frames::frame_of(PixelFormat::Grey, qr_frames::code_mask(""));
  const std::string payload = introduction_text(kPeer);
  const auto coded = qr_frames::frame_of(PixelFormat::Grey, qr_frames::code_mask(payload));
  auto s = scan(recorded({empty, empty, coded}), kAnswerNo);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(log_->frames_taken, 3);
  EXPECT_EQ(out_.str(), kScanStart + kCodeRead + kVerified +
                            lines({"CONTACT_RELATIONSHIP_ESTABLISHED=FALSE", "INTRODUCTION_DECLINED=TRUE",
                                   "SCAN_TOLLVANE_DECLINE=PASS"}));
}

TEST_F(Scanning, ACodeThatIsNotJsonEndsTheScanWithTheSinksError) {
  // The decoded line is printed before the sink judges the text. A readable code with unusable
  // content ends the scan; it does not wait for a better one.
  auto s = scan(recorded({qr_frames::frame_of(PixelFormat::Yuyv, qr_frames::code_mask("abc"))}), kAnswerYes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "QR_PAYLOAD_NOT_JSON");
  EXPECT_EQ(out_.str(), kScanStart + kCodeRead);
  EXPECT_TRUE(log_->closed);
}

TEST_F(Scanning, NoCameraFailsWithTheCameraErrorAfterTheStartLines) {
  test_support::TempDir no_devices;
  operator_introduction::ScanSettings settings;
  // An empty folder stands in for the device folder, so the result does not depend on the
  // machine's cameras. It is captured by reference and must outlive the scan.
  settings.open_camera = [&](int index) { return platform::camera::open_v4l2(index, no_devices.path()); };
  auto s = scan(settings, kAnswerYes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "CAMERA_NOT_FOUND");
  EXPECT_EQ(out_.str(), kScanStart);
  EXPECT_FALSE(std::filesystem::exists(inbound()));
}

TEST_F(Scanning, ACameraThatSeesNoCodeTimesOut) {
  auto settings = recorded(blank_frames(PixelFormat::Nv12, 3));
  // The recording has no end_error, so running out of codes shows as the scan's own timeout. How
  // many frames are taken in 300 ms is not fixed, hence the check for at least one.
  settings.timeout = std::chrono::milliseconds(300);
  auto s = scan(settings, kAnswerYes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "QR_SCAN_TIMEOUT");
  EXPECT_EQ(s.error().kind(), platform::ErrorKind::Other);
  EXPECT_EQ(out_.str(), kScanStart + "CAMERA_STREAM_OPEN=PASS\n");
  EXPECT_GE(log_->frames_taken, 1);
  EXPECT_TRUE(log_->closed);
  EXPECT_TRUE(questions_.empty());
}

TEST_F(Scanning, CameraAndFrameFailuresArePassedOn) {
  const platform::Error stream(platform::ErrorKind::PermissionDenied, "CAMERA_STREAM_FAILED: busy");
  const platform::Error lost(platform::ErrorKind::TimedOut, "CAMERA_FRAME_TIMEOUT");
  struct Row {
    std::string name;
    platform::camera::Recording recording;
    platform::Error error;
    std::string out;
  };
  // Each recording fails one step later than the one before: opening the camera, starting the
  // stream, delivering a frame, decoding it. CAMERA_STREAM_OPEN=PASS may appear only from the
  // third on, since a stream that fails to start must not be reported as open.
  platform::camera::Recording opening, streaming, ending, damaged;
  opening.open_error = platform::Error::other("CAMERA_FORMAT_UNSUPPORTED");
  streaming.stream_error = stream;
  ending.frames = blank_frames(PixelFormat::Grey, 1);
  ending.end_error = lost;
  // A JPEG starts with the bytes FF D8, so these hundred bytes cannot be decoded. Such a frame
  // ends the scan, unlike a blank one, which is skipped. Only the prefix of the message is
  // compared, as the rest carries the detail.
  damaged.frames = {qr_frames::mjpeg_frame(std::vector<std::uint8_t>(100, 0x5a))};
  const std::vector<Row> rows = {
      {"open", opening, *opening.open_error, kScanStart},
      {"stream", streaming, stream, kScanStart},
      {"frame", ending, lost, kScanStart + "CAMERA_STREAM_OPEN=PASS\n"},
  };
  for (const auto& row : rows) {
    out_.str("");
    auto s = scan(recorded(row.recording), kAnswerYes);
    ASSERT_FALSE(s) << row.name;
    EXPECT_EQ(s.error(), row.error) << row.name;
    EXPECT_EQ(out_.str(), row.out) << row.name;
  }
  out_.str("");
  auto s = scan(recorded(damaged), kAnswerYes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("JPEG_DECODE_FAILED:", 0), 0u) << s.error().message();
  EXPECT_TRUE(questions_.empty());
}

}  // namespace
