/*
 * Runs the window's actions as one child process at a time and turns the way each ends into a
 * status line. start() prepares a job file path where the role needs one, launches the program
 * with the role word first, and then records child, path and role. poll() is called repeatedly
 * until the child has ended, then collects the result and cleans up; cancel() stops the child and
 * drops the same state. The presence of the child is what running() reports, so it is set and
 * cleared with care for order.
 */
#include <map>

#include "contacts/invitation_exit.h"
#include "contacts/invitation_text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "ui/desktop.h"

namespace desktop {

using platform::Error;

namespace {

constexpr std::string_view kGeneric =
    "The action failed. Check the connection when creating; check the invitation and file access when "
    "reviewing. No call was started.";
constexpr std::string_view kReady =
    "Your contact invitation is ready. Choose Save invitation, then attach the saved file to your message.";
constexpr std::string_view kFinished =
    "Action finished. If you accepted the invitation, the contact is now listed above. Return to Voice calling "
    "to call them.";
constexpr std::string_view kCheckFailed = "Could not check the current action. Use Cancel and retry.";
constexpr std::string_view kCannotStop =
    "Could not stop the action. Close its QR or acceptance window and retry.";
constexpr std::string_view kStopped = "Action stopped. Any contact already accepted remains saved.";

namespace ix = invitation_exit;

// Every exit code of the invitation flows but kOther, which reads as the generic message.
const std::map<int, std::string_view>& code_messages() {
  static const std::map<int, std::string_view> messages = {
      {ix::kEmpty, "The invitation box is empty. Paste invitation text or open an invitation file."},
      {ix::kNotAnInvitation,
       "This is not invitation text. It must begin SECURE-TOLLVANE-INVITATION-V1:. QR images cannot be imported "
       "here."},
      {ix::kEncoding,
       "The invitation text is damaged or the file is not text. Ask the sender to save and send an .tollvane file."},
      {ix::kSize, "The invitation is empty or too large. Open a single invitation file from the sender."},
      {ix::kExpired, "This invitation has expired. Ask the sender to create a new invitation."},
      {ix::kSelfContact, "This invitation belongs to this PC. Use an invitation created on the other PC."},
      {ix::kVerifyFailed,
       "The invitation failed signature or validity checks. Ask the sender for a fresh invitation; check this PC's "
       "date and time."},
      {ix::kNoText, "The clipboard contains no text. Copy invitation text, or open the saved invitation file."},
      {ix::kBusy, "Another app is using the clipboard. Try again, or use Open invitation."},
      {ix::kDropOne, "Drop one invitation file at a time."},
      {ix::kAlreadyExists, "A record already exists. Refresh saved contacts before retrying."},
      {ix::kPermissionDenied, "Windows denied file access. Choose a folder you can read or write."},
  };
  return messages;
}

// The reset makes a second call harmless; a failed removal is ignored.
void remove_job_file(std::optional<std::filesystem::path>& job_file) {
  if (job_file) (void)platform::fs::remove_file(*job_file);
  job_file.reset();
}

}  // namespace

std::string_view code_message(int exit_code) {
  auto it = code_messages().find(exit_code);
  return it == code_messages().end() ? kGeneric : it->second;
}

std::string_view running_text(std::string_view role_word) {
  if (role_word == kScanQr) return "Scanning with the first camera. Cancel stops scanning.";
  if (role_word == kCreate) return "Creating your invitation...";
  if (role_word == kReview) return "Verifying invitation. If valid, an Accept/Decline prompt will appear.";
  // Reached for kShowQr and for any role word not named above.
  return "Close the QR window or use Cancel action before starting another action.";
}

// The error is mapped to an exit code first, so a failure found in this process reads the same as
// one reported by a child.
void State::problem(const Error& error) const { show(code_message(ix::code_of(error))); }

platform::Result<std::filesystem::path> State::prepare_job_file(const std::optional<std::string>& invitation) {
  auto base = platform::local_app_data();
  if (!base) return Error::other("LOCALAPPDATA_UNAVAILABLE");
  const auto folder = *base / "SecureTollvane" / "Introductions" / "DesktopJobs";
  TRY_STATUS(platform::fs::create_directories(folder));
  auto path = folder / (platform::uuid_v4() + ".tollvane");
  // Without text only the name is reserved in the folder; no file is created, and poll() later
  // reads what the child wrote there.
  if (!invitation) return path;
  if (auto written = platform::fs::write_new_file(path, *invitation); !written) {
    // A file of this name that existed before is not ours and stays.
    if (written.error().kind() != platform::ErrorKind::AlreadyExists) (void)platform::fs::remove_file(path);
    return written.error();
  }
  return path;
}

void State::start(std::string_view role_word) {
  if (running()) return enable_controls();
  std::optional<std::filesystem::path> job;
  if (role_word == kReview) {
    auto invitation = editor_text();
    if (!invitation) return problem(invitation.error());
    // Decoding here reports bad text without launching a child. The payload is dropped, as the
    // child gets the original text.
    if (auto payload = invitation_text::decode(*invitation); !payload) return problem(payload.error());
    auto path = prepare_job_file(*invitation);
    if (!path) return problem(path.error());
    job = *path;
  } else if (role_word == kCreate) {
    auto path = prepare_job_file(std::nullopt);
    if (!path) return problem(path.error());
    job = *path;
  }
  std::vector<std::string> args = {std::string(role_word)};
  if (job) args.push_back(job->string());
  auto started = program.empty() ? Error(platform::ErrorKind::NotFound, "The executable's path is unknown.")
                                 : platform::ChildProcess::start(program, args, platform::ChildStreams::Null);
  if (!started) {
    // No child will use the file now, and job_file was not set yet, so poll() and cancel() could
    // not remove it.
    remove_job_file(job);
    problem(started.error());
    return enable_controls();
  }
  // State changes only after a successful start, so a failed one leaves running() false.
  child = std::move(*started);
  job_file = std::move(job);
  role = std::string(role_word);
  show(running_text(role));
  enable_controls();
}

void State::poll() {
  if (!child) return enable_controls();
  auto ended = child->poll();
  // Two layers are unpacked: an error means the check itself failed, and an empty value means the
  // child still runs. In both cases the child is kept, so Cancel stays enabled.
  if (!ended) {
    show(kCheckFailed);
    return enable_controls();
  }
  if (!*ended) return enable_controls();
  const platform::ChildExit exit = **ended;
  // Cleared before the result is handled, because load_text() updates the controls and focuses
  // Review, which stays disabled while running() is true.
  child.reset();
  if (exit.exited && exit.status == 0 && role == kCreate) {
    if (!job_file) {
      problem(Error::other("INVITATION_OUTPUT_MISSING"));
    } else if (auto invitation = invitation_text::read_file(*job_file); !invitation) {
      problem(invitation.error());
    } else {
      load_text(*invitation);
      // Must follow load_text(), which writes its own message to the status line.
      show(kReady);
    }
  } else if (exit.exited && exit.status == 0) {
    show(kFinished);
  } else {
    // A child that ended without an exit status has no code to look up.
    show(exit.exited ? code_message(exit.status) : kGeneric);
  }
  // Only now, since the created invitation was read from this file above.
  remove_job_file(job_file);
  refresh();
  enable_controls();
}

bool State::cancel() {
  if (child) {
    // A child that has already ended is not terminated; one whose state cannot be read is.
    auto ended = child->poll();
    if (!ended || !*ended) {
      if (auto stopped = child->terminate(); !stopped) {
        show(kCannotStop);
        // Child and job file are kept for another try, and the false result makes Window::close()
        // leave the window open.
        return false;
      }
      (void)child->wait();
    }
    child.reset();
  }
  remove_job_file(job_file);
  enable_controls();
  return true;
}

void State::cancel_action() {
  if (!cancel()) return;
  show(kStopped);
  // The child may have saved a contact before it was stopped.
  refresh();
}

}  // namespace desktop
