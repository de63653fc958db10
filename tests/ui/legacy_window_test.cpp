// The legacy invitations window's State, driven in-process on Qt's offscreen platform. The actions' children
// are small scripts standing in for this executable's console roles, so every exit can be produced.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "contacts/contact_names.h"
#include "contacts/inbound_introduction_relationship.h"
#include "contacts/invitation_exit.h"
#include "legacy_window_fixture.h"

namespace {

namespace ws = platform::winsys;
namespace fs = std::filesystem;
using contacts_test::kOwnId;

// The fallback text. The tests below expect it for exit codes without a message of their own, for
// a child killed by a signal, for a child that could not be started and for a path that is not a
// regular file. The view covers a whole literal, so its data() is also a terminated C string,
// which a later test uses.
constexpr std::string_view kGeneric =
    "The action failed. Check the connection when creating; check the invitation and file access when "
    "reviewing. No call was started.";
// Expected after exit 0 of add-tollvane and review-invitation-file. A create that exits 0 does not
// show it: its status tells how reading the job file went.
constexpr std::string_view kFinished =
    "Action finished. If you accepted the invitation, the contact is now listed above. Return to Voice calling "
    "to call them.";
constexpr std::string_view kStopped = "Action stopped. Any contact already accepted remains saved.";

using desktop_test::invitation;
using desktop_test::LegacyWindow;

// ---------------------------------------------------------------- rules without a window

TEST(LegacyWindowRules, EnablingTable) {
  namespace i = desktop::id;
  // These controls share one answer: enabled exactly while no action runs. Whether the box holds a
  // valid invitation makes no difference to them.
  const std::vector<int> actions = {i::show_qr, i::scan_qr, i::create, i::paste, i::editor, i::open, i::clear, i::copy};
  const std::vector<int> always = {i::contacts, i::refresh, i::help, i::voice, i::status};
  struct Case {
    const char* what;
    // The first flag says that an action runs, the second that the box holds a valid invitation.
    desktop::EnablingInputs in;
    bool actions, cancel, save_review;
  };
  // Two flags give four combinations and all four are here. Save and review need both "not
  // running" and "valid", so {true, true} still expects false for them, while cancel follows the
  // first flag alone.
  const Case cases[] = {
      {"idle, no invitation", {false, false}, true, false, false},
      {"idle with a valid invitation", {false, true}, true, false, true},
      {"running", {true, false}, false, true, false},
      {"running with a valid invitation", {true, true}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int id : actions) EXPECT_EQ(desktop::enabled(id, c.in), c.actions) << id;
    for (int id : always) EXPECT_TRUE(desktop::enabled(id, c.in)) << id;
    EXPECT_EQ(desktop::enabled(i::cancel, c.in), c.cancel);
    EXPECT_EQ(desktop::enabled(i::save, c.in), c.save_review);
    EXPECT_EQ(desktop::enabled(i::review, c.in), c.save_review);
    // What the window applies: every control the rule decides, once, and none of those always enabled.
    std::map<int, bool> applied;
    // emplace reports false for an id already in the map, so a control listed twice fails here
    // instead of the later entry being silently dropped.
    for (const auto& e : desktop::shown(c.in).enabling) EXPECT_TRUE(applied.emplace(e.id, e.enabled).second) << e.id;
    // at() throws for an id that shown() left out, so a missing control fails the test too.
    for (int id : actions) EXPECT_EQ(applied.at(id), c.actions) << id;
    EXPECT_EQ(applied.at(i::cancel), c.cancel);
    EXPECT_EQ(applied.at(i::save), c.save_review);
    EXPECT_EQ(applied.at(i::review), c.save_review);
    for (int id : always) EXPECT_EQ(applied.count(id), 0u) << id;
  }
}

TEST(LegacyWindowRules, EveryExitCodeOfTheFlowsHasAMessageOfItsOwn) {
  namespace ix = invitation_exit;
  // The set keeps views, not copies, so each message must outlive the call that returned it.
  std::set<std::string_view> seen;
  for (int code : {ix::kEmpty, ix::kNotAnInvitation, ix::kEncoding, ix::kSize, ix::kExpired,
                   ix::kSelfContact, ix::kVerifyFailed, ix::kNoText, ix::kBusy, ix::kDropOne,
                   ix::kAlreadyExists, ix::kPermissionDenied}) {
    const std::string_view message = desktop::code_message(code);
    EXPECT_NE(message, kGeneric) << code;
    // insert reports false when an equal text is already in the set, which means that two codes
    // would tell the user the same thing.
    EXPECT_TRUE(seen.insert(message).second) << code << " shares its message";
  }
  // Any other failure, and codes the flows never give, read as the generic message.
  for (int code : {ix::kOther, 0, 1, 19, 33, 255}) EXPECT_EQ(desktop::code_message(code), kGeneric) << code;
}

TEST(LegacyWindowRules, RunningTexts) {
  struct Case {
    std::string_view role, text;
  };
  const Case cases[] = {
      {desktop::kShowQr, "Close the QR window or use Cancel action before starting another action."},
      {desktop::kScanQr, "Scanning with the first camera. Cancel stops scanning."},
      {desktop::kCreate, "Creating your invitation..."},
      {desktop::kReview, "Verifying invitation. If valid, an Accept/Decline prompt will appear."},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::running_text(c.role), c.text) << c.role;
}

// Runs a scripted child to each kind of end and follows it through the State: start() records the
// child, the ticks in until_done() notice its exit, and the exit code picks the status text. The
// role matters as well for exit 0, where a create goes on to read the file its child should have
// written.
TEST_F(LegacyWindow, EachWayAChildEndsShowsItsMessageAndLeavesNoJobFile) {
  struct Case {
    std::string role;
    std::string body;
    std::string status;
  };
  // The codes 20 to 31 have their own texts, while 1, 19 and 32 fall back to the generic one. The
  // two kill lines end the shell by a signal, so there is no exit code to look up.
  const std::vector<Case> cases = {
      {"review-invitation-file", "exit 0", std::string(kFinished)},
      {"add-tollvane", "exit 0", std::string(kFinished)},
      {"review-invitation-file", "exit 20",
       "The invitation box is empty. Paste invitation text or open an invitation file."},
      {"review-invitation-file", "exit 21",
       "This is not invitation text. It must begin SECURE-TOLLVANE-INVITATION-V1:. QR images cannot be imported "
       "here."},
      {"review-invitation-file", "exit 22",
       "The invitation text is damaged or the file is not text. Ask the sender to save and send an .tollvane file."},
      {"review-invitation-file", "exit 23",
       "The invitation is empty or too large. Open a single invitation file from the sender."},
      {"review-invitation-file", "exit 24", "This invitation has expired. Ask the sender to create a new invitation."},
      {"review-invitation-file", "exit 25",
       "This invitation belongs to this PC. Use an invitation created on the other PC."},
      {"review-invitation-file", "exit 26",
       "The invitation failed signature or validity checks. Ask the sender for a fresh invitation; check this PC's "
       "date and time."},
      {"scan-tollvane", "exit 27",
       "The clipboard contains no text. Copy invitation text, or open the saved invitation file."},
      {"scan-tollvane", "exit 28", "Another app is using the clipboard. Try again, or use Open invitation."},
      {"review-invitation-file", "exit 29", "Drop one invitation file at a time."},
      {"create-invitation-file", "exit 30", "A record already exists. Refresh saved contacts before retrying."},
      {"create-invitation-file", "exit 31", "Windows denied file access. Choose a folder you can read or write."},
      {"create-invitation-file", "exit 32", std::string(kGeneric)},
      {"review-invitation-file", "exit 1", std::string(kGeneric)},
      {"review-invitation-file", "exit 19", std::string(kGeneric)},
      {"add-tollvane", "kill -9 $$", std::string(kGeneric)},
      {"scan-tollvane", "kill -15 $$", std::string(kGeneric)},
      // A create that ends well without leaving an invitation ends in the message of that read failure.
      {"create-invitation-file", "exit 0", std::string(kGeneric)},
      {"create-invitation-file", "printf 'not an invitation' > \"$2\"; exit 0",
       "This is not invitation text. It must begin SECURE-TOLLVANE-INVITATION-V1:. QR images cannot be imported "
       "here."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + ": " + c.body);
    // review-invitation-file refuses to start without a valid invitation in the box, so each case
    // begins with one.
    load(invitation());
    child_script(c.body);
    s().start(c.role);
    // This holds even for a child that exits at once, because its end is noticed only by a tick.
    // Without the check, a refused start would make until_done() return immediately and the status
    // below would be judged for an action that never ran.
    ASSERT_TRUE(s().running());
    // show_qr stands here for the controls that an action disables, and cancel is the one it
    // enables. Both must have swapped back once the action has ended.
    EXPECT_FALSE(enabled(desktop::id::show_qr));
    EXPECT_TRUE(enabled(desktop::id::cancel));
    until_done();
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(job_files(), 0u);
    EXPECT_FALSE(enabled(desktop::id::cancel));
    EXPECT_TRUE(enabled(desktop::id::show_qr));
  }
}

TEST_F(LegacyWindow, EachActionRunsItsRoleWithItsJobFileAndStatusText) {
  struct Case {
    int button;
    std::string role;
    // Whether the role gets a job file, and with it a second argument.
    bool job;
    std::string running;
  };
  const std::vector<Case> cases = {
      {desktop::id::show_qr, "add-tollvane", false,
       "Close the QR window or use Cancel action before starting another action."},
      {desktop::id::scan_qr, "scan-tollvane", false, "Scanning with the first camera. Cancel stops scanning."},
      {desktop::id::create, "create-invitation-file", true, "Creating your invitation..."},
      {desktop::id::review, "review-invitation-file", true,
       "Verifying invitation. If valid, an Accept/Decline prompt will appear."},
  };
  // The blanks and line breaks around the invitation do not stop it from being valid, but they
  // must reach the child unchanged. Trimming anywhere on the way would show in the comparison of
  // the contents.
  const std::string text = "\n  " + invitation('r') + "  \n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    load(text);
    // The script writes its report here. For a review it holds "2|review-invitation-file", the job
    // file's folder, its name and then its contents. For a create the last part is "none", as the
    // file does not exist yet. Roles without a job file skip everything after the first line. Exit
    // 3 counts as a failure, so a create does not go on to load its result.
    const fs::path seen = scratch("seen-" + c.role);
    // What the child was given, and what its job file held, while it ran.
    child_script("echo \"$#|$1\" > '" + seen.string() + "'; [ -n \"$2\" ] && { dirname \"$2\"; basename \"$2\"; " +
                 "if [ -e \"$2\" ]; then cat \"$2\"; else echo none; fi; } >> '" + seen.string() + "'; exit 3");
    // Pressing the button, instead of calling start(), also checks which role each button is tied
    // to.
    press(c.button);
    ASSERT_TRUE(s().running());
    EXPECT_EQ(s().role, c.role);
    EXPECT_EQ(status(), c.running);
    EXPECT_EQ(s().job_file.has_value(), c.job);
    until_done();
    // The action has ended, so the child has finished writing and the report can be read without
    // waiting.
    const std::string got = slurp(seen);
    if (!c.job) {
      EXPECT_EQ(got, "1|" + c.role + "\n");
      continue;
    }
    std::istringstream lines(got);
    std::string args, folder, name;
    std::getline(lines, args);
    std::getline(lines, folder);
    std::getline(lines, name);
    // The contents are taken to the end of the stream and not by lines, because the invitation
    // text itself begins with a line break and holds more.
    const std::string content(std::istreambuf_iterator<char>(lines), {});
    EXPECT_EQ(args, "2|" + c.role);
    EXPECT_EQ(fs::path(folder), jobs());
    // 36 characters and the 9 of ".tollvane" make a name of 45.
    EXPECT_EQ(name.size(), 36u + std::string(".tollvane").size()) << name;
    EXPECT_TRUE(name.ends_with(".tollvane"));
    // Create: a path that the child makes; review: the box's text byte for byte.
    EXPECT_EQ(content, c.role == "create-invitation-file" ? "none\n" : text);
    EXPECT_EQ(job_files(), 0u);
  }
}

TEST_F(LegacyWindow, ChildrenGetTheNullDeviceAndNothingElseOfTheWindow) {
  // An inheritable descriptor of the window process, as a toolkit or a lock might leave one.
  const int leaked = ::open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves the close-on-exec flag off on the new descriptor, so 50 would survive into a child
  // unless the start of the child closes it. A fixed number lets the script look for it by name.
  ASSERT_EQ(::dup2(leaked, 50), 50);
  const fs::path seen = scratch("fds");
  // $$ stays the process id of the script's own shell even inside $(...). The links read are
  // therefore those of the child itself and not of the subshell, whose output is a pipe.
  child_script("a=$(readlink /proc/$$/fd/0) b=$(readlink /proc/$$/fd/1) c=$(readlink /proc/$$/fd/2); "
               "printf '%s\\n' \"$a\" \"$b\" \"$c\" > '" + seen.string() + "'; " +
               "[ -e /proc/$$/fd/50 ] && echo 50 >> '" + seen.string() + "'; exit 0");
  press(desktop::id::scan_qr);
  until_done();
  ::close(50);
  ::close(leaked);
  // Exactly three lines: an inherited descriptor would have added a fourth, "50".
  EXPECT_EQ(slurp(seen), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(LegacyWindow, AFinishedCreateLoadsTheInvitationIntoTheBox) {
  const std::string made = invitation('c');
  // printf '%s' adds no line break, so the box must equal the invitation exactly. $2 is the job
  // file's path, which the child of a create writes itself.
  child_script("printf '%s' '" + made + "' > \"$2\"");
  press(desktop::id::create);
  until_done();
  EXPECT_EQ(box(), made);
  EXPECT_EQ(status(),
            "Your contact invitation is ready. Choose Save invitation, then attach the saved file to your message.");
  EXPECT_TRUE(enabled(desktop::id::save));
  // The focus has moved to the review button, which is enabled now that the box holds a valid
  // invitation.
  EXPECT_TRUE(ws::has_focus(s().at(desktop::id::review)));
  // The job file goes once its text is in the box, so the box then holds the only copy the window
  // keeps.
  EXPECT_EQ(job_files(), 0u);
}

TEST_F(LegacyWindow, AFailedStartLeavesNoActionAndNoJobFile) {
  load(invitation());
  // The invitation in the box is valid, so the action gets as far as starting the program and
  // fails there. Nothing of the attempt may stay behind, neither a recorded child nor a job file.
  s().program = scratch("no-such-program");
  press(desktop::id::review);
  EXPECT_FALSE(s().running());
  EXPECT_EQ(status(), kGeneric);
  EXPECT_EQ(job_files(), 0u);

  // Review with text that is not an invitation starts nothing.
  child_script("exit 0");
  load("Dear friend");
  // start() is called directly because the review button is disabled for this text. It checks the
  // box itself and does not rely on the button's state.
  s().start("review-invitation-file");
  EXPECT_FALSE(s().running());
  EXPECT_EQ(status(), "This is not invitation text. It must begin SECURE-TOLLVANE-INVITATION-V1:. QR images cannot "
                      "be imported here.");
}

TEST_F(LegacyWindow, WithoutADataFolderCreateStartsNothing) {
  // The window was opened by SetUp() with its data folder in place; only now do the variables that
  // lead to it disappear. A create needs a path in that folder for its job file, so it must fail
  // before any child is started.
  test_support::EnvGuard local("LOCALAPPDATA", std::nullopt), data("XDG_DATA_HOME", std::nullopt),
      home("HOME", std::nullopt);
  child_script("exit 0");
  press(desktop::id::create);
  EXPECT_FALSE(s().running());
  EXPECT_EQ(status(), kGeneric);
}

TEST_F(LegacyWindow, WhileAnActionRunsOthersAreRefused) {
  const fs::path starts = scratch("starts");
  // Each start appends a line, so a second child would show up in the file. exec replaces the
  // shell with sleep, so the process the window knows is the sleeping one and stopping it leaves
  // nothing behind.
  child_script("echo \"$1\" >> '" + starts.string() + "'; exec sleep 60");
  press(desktop::id::scan_qr);
  ASSERT_TRUE(s().running());
  const fs::path dropped = scratch("dropped.tollvane");
  // The dropped file holds a valid invitation, so its refusal can only come from the running
  // action.
  put(dropped, invitation('d'));
  for (int button : {desktop::id::show_qr, desktop::id::create, desktop::id::open, desktop::id::scan_qr,
                     desktop::id::clear})
    EXPECT_FALSE(enabled(button)) << button;
  // Commands that reach the window all the same start nothing; Voice calling is never disabled.
  int dialogs = 0;
  // Counts the dialogs asked for and answers as if the user had cancelled. The count must stay at
  // 0: open and save have to refuse before they ask for a file.
  ws::testing::set_file_dialog_handler([&](const ws::FileDialogRequest&) {
    ++dialogs;
    return platform::Result<std::optional<std::string>>(std::optional<std::string>());
  });
  // press() sends the command straight to the window, past the disabled state of the button. The
  // handlers must therefore check for a running action themselves.
  for (int button : {desktop::id::show_qr, desktop::id::create, desktop::id::scan_qr, desktop::id::voice,
                     desktop::id::open, desktop::id::save})
    press(button);
  EXPECT_EQ(dialogs, 0);
  s().start("add-tollvane");
  window_->drop(s().window, {dropped.string()});
  EXPECT_EQ(status(), "Finish or cancel the current action before opening an invitation.");
  EXPECT_EQ(box(), "");
  // The refused requests must not overwrite the role of the action that is still running.
  EXPECT_EQ(s().role, "scan-tollvane");
  // Only the first action's child ever started.
  EXPECT_TRUE(written(starts, "scan-tollvane\n"));
  press(desktop::id::cancel);
  EXPECT_FALSE(s().running());
  EXPECT_EQ(status(), kStopped);
}

TEST_F(LegacyWindow, CancelAndCloseStopTheChildAndRemoveItsJobFile) {
  child_script("exec sleep 60");
  press(desktop::id::create);
  ASSERT_TRUE(s().running());
  // The process id is taken before the cancel, as the State has no child to ask afterwards.
  const pid_t first = s().child->id();
  ASSERT_EQ(job_files(), 0u);  // create's job file is the child's to write
  // Puts a file at the job path by hand, as a child stopped halfway through its writing would
  // leave it. Without it the count after the cancel would be 0 whatever the cancel did.
  fs::create_directories(jobs());
  put(*s().job_file, "half-written");
  press(desktop::id::cancel);
  EXPECT_FALSE(s().running());
  // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
  // was not waited for still counts as existing, so this also shows that the cancel collected its
  // exit.
  EXPECT_NE(::kill(first, 0), 0) << "the child still exists";
  EXPECT_EQ(status(), kStopped);
  EXPECT_EQ(job_files(), 0u);

  load(invitation());
  press(desktop::id::review);
  ASSERT_TRUE(s().running());
  // A review, unlike a create, has its job file from the start, as the window writes the box's
  // text into it.
  EXPECT_EQ(job_files(), 1u);
  const pid_t second = s().child->id();
  // A copy of the handle, for use after the close has detached the window from its State.
  const Handle window = s().window;
  ws::testing::request_close(window);
  EXPECT_NE(::kill(second, 0), 0) << "the child still exists";
  EXPECT_EQ(job_files(), 0u);
  EXPECT_FALSE(ws::exists(window));
  EXPECT_FALSE(window_->attached());
}

TEST_F(LegacyWindow, AChildThatCannotBeCheckedStaysRecordedUntilCancelled) {
  child_script("exec sleep 60");
  press(desktop::id::show_qr);
  ASSERT_TRUE(s().running());
  // Someone else took the child's exit: this window can no longer learn how it ended.
  const pid_t pid = s().child->id();
  ::kill(pid, SIGKILL);
  // This wait collects the exit status, which the system hands out only once. The window's own
  // check in the next tick then finds no such child.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  tick();
  EXPECT_EQ(status(), "Could not check the current action. Use Cancel and retry.");
  // An unknown end is reported neither as finished nor as failed: the action stays recorded so
  // that Cancel remains available.
  EXPECT_TRUE(s().running());
  EXPECT_TRUE(enabled(desktop::id::cancel));
  // Further ticks must not drop the action either.
  tick();
  EXPECT_TRUE(s().running());
  // Cancel, and a close, still end the action: there is nothing left to stop.
  const Handle window = s().window;
  ws::testing::request_close(window);
  EXPECT_FALSE(ws::exists(window));
}

TEST_F(LegacyWindow, SaveAndReviewNeedAValidInvitationInTheBox) {
  // True only when both buttons are enabled.
  const auto ready = [&] { return enabled(desktop::id::save) && enabled(desktop::id::review); };
  EXPECT_FALSE(ready());
  // The right beginning alone is not enough; what follows it must decode as well.
  load("SECURE-TOLLVANE-INVITATION-V1:!!!");
  EXPECT_FALSE(ready());
  // The fixture's load() also applies the enabling, so the result shows at once, without a tick.
  load(invitation());
  EXPECT_TRUE(ready());
  EXPECT_EQ(status(), "Contact invitation loaded. Choose Review and accept to check it before adding this person.");
  // After Clear they stay enabled until the next tick, and reviewing then starts nothing.
  press(desktop::id::clear);
  EXPECT_EQ(status(), "Invitation box cleared.");
  EXPECT_TRUE(ready());
  child_script("exit 0");
  press(desktop::id::review);
  EXPECT_FALSE(s().running());
  EXPECT_EQ(status(), "The invitation box is empty. Paste invitation text or open an invitation file.");
  // The tick works out the enabling anew even when no action is running.
  tick();
  EXPECT_FALSE(ready());
}

TEST_F(LegacyWindow, DroppedAndOpenedFilesAreOutsideInput) {
  const fs::path good = scratch("good.tollvane");
  put(good, invitation('g'));
  const fs::path folder = scratch("folder.tollvane");
  fs::create_directory(folder);
  const fs::path link = scratch("link.tollvane");
  // The link leads to the good file, so only its being a link can cause the refusal.
  fs::create_symlink(good, link);
  const fs::path fifo = scratch("fifo.tollvane");
  // Opening a FIFO for reading normally blocks until a writer comes. None comes here, so the kind
  // of file must be found out without such a wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = scratch("large.tollvane");
  put(large, std::string(180003, 'A'));
  const fs::path binary = scratch("picture.png");
  // 8 bytes up to the second line break and 3 more make 11. The bytes 0xff and 0xfe never occur in
  // UTF-8, so this cannot pass as text.
  put(binary, std::string("\x89PNG\r\n\x1a\n\xff\xfe\xfd", 11));

  const std::string not_a_file = kGeneric.data();
  const std::string damaged =
      "The invitation text is damaged or the file is not text. Ask the sender to save and send an .tollvane file.";
  const std::string too_large = "The invitation is empty or too large. Open a single invitation file from the sender.";
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string status;
  };
  // Both paths of "two files" are the good one, so it is the number that is refused; an empty drop
  // gets the same text. /dev/zero never reaches an end, so reading it until the end would not
  // return. The last path has 40,001 bytes, far more than Linux accepts.
  const std::vector<Case> cases = {
      {"two files", {good.string(), good.string()}, "Drop one invitation file at a time."},
      {"nothing", {}, "Drop one invitation file at a time."},
      {"a folder", {folder.string()}, not_a_file},
      {"a link", {link.string()}, not_a_file},
      {"a FIFO", {fifo.string()}, not_a_file},
      {"a device", {"/dev/zero"}, not_a_file},
      {"too large", {large.string()}, too_large},
      {"not text", {binary.string()}, damaged},
      {"missing", {scratch("gone.tollvane").string()}, not_a_file},
      {"too long a path", {"/" + std::string(40000, 'a')}, not_a_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several neighbouring cases expect the same text. Emptying the status first makes sure that
    // each drop sets it itself.
    s().show("");
    window_->drop(s().window, c.paths);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(box(), "");
  }
  // Through the Open dialog the same rules hold; a cancelled dialog changes nothing.
  std::vector<ws::FileDialogRequest> asked;
  std::optional<std::string> answer = fifo.string();
  // The handler refers to answer, so changing that variable decides what the next dialog returns:
  // first the FIFO, then nothing, which is a cancelled dialog, then the good file.
  ws::testing::set_file_dialog_handler([&](const ws::FileDialogRequest& r) {
    asked.push_back(r);
    return platform::Result<std::optional<std::string>>(answer);
  });
  press(desktop::id::open);
  EXPECT_EQ(status(), not_a_file);
  s().show("");
  answer.reset();
  press(desktop::id::open);
  EXPECT_EQ(status(), "");
  answer = good.string();
  press(desktop::id::open);
  EXPECT_EQ(box(), invitation('g'));
  // One request for each press, the cancelled one included.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, u"Open invitation");
  EXPECT_FALSE(asked[0].save);
  EXPECT_EQ(asked[0].owner, s().window);

  window_->drop(s().window, {good.string()});
  EXPECT_EQ(box(), invitation('g'));
  EXPECT_EQ(status(), "Contact invitation loaded. Choose Review and accept to check it before adding this person.");
}

TEST_F(LegacyWindow, SaveReplacesOnlyTheChosenTarget) {
  const fs::path target = scratch("for-bob.tollvane");
  // The target already exists, so the save has to replace its contents and not only create a file.
  put(target, "an older invitation");
  std::optional<std::string> answer = target.string();
  ws::testing::set_file_dialog_handler([&](const ws::FileDialogRequest& r) {
    EXPECT_TRUE(r.save);
    EXPECT_EQ(r.title, u"Save invitation to send");
    EXPECT_EQ(r.default_name, u"SecureTollvane-invitation.tollvane");
    return platform::Result<std::optional<std::string>>(answer);
  });
  load(invitation('s'));
  press(desktop::id::save);
  EXPECT_EQ(slurp(target), invitation('s'));
  EXPECT_EQ(status(), "Invitation saved. Send the file; the recipient can open or drag it into Tollvane.");
  // The folder belongs to this test alone, so one entry means that the save left no temporary or
  // backup file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.path()), fs::directory_iterator()), 1);

  // A folder of that name is not replaced; a cancelled dialog writes nothing.
  const fs::path folder = scratch("folder.tollvane");
  fs::create_directory(folder);
  answer = folder.string();
  press(desktop::id::save);
  EXPECT_EQ(status(), kGeneric);
  EXPECT_TRUE(fs::is_directory(folder));
  answer.reset();
  s().show("");
  press(desktop::id::save);
  EXPECT_EQ(status(), "");
  // Only the saved file and the folder made above: neither the failed save nor the cancelled one
  // added anything.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.path()), fs::directory_iterator()), 2);
}

TEST_F(LegacyWindow, TheContactsFolderRules) {
  const fs::path contacts = app() / "Contacts";
  // Passes on two seat ids and, where a case needs it, a schema to use in place of the default
  // one.
  const auto record = [](const auto&... args) { return contacts_test::relationship_text(args...); };
  const std::string ann1 = "install-aaaa", ann2 = "install-bbbb", zed = "install-zzzz";
  // The row shown when no contact can be listed. It also appears when records exist but none of
  // them was accepted.
  constexpr std::string_view kNone = "No contacts yet. Send or accept a contact invitation below.";
  // An extra last row, present once if at least one .json entry was refused. Entries skipped for
  // their extension do not bring it up.
  constexpr std::string_view kSome = "Some contact records could not be read";
  struct Case {
    std::string name;
    // Runs inside the loop below, not while the table is built, so each case finds the folder just
    // emptied.
    std::function<void()> arrange;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"no folder", [] {}, {std::string(kNone)}},
      {"only a text file", [&] { put(contacts / "readme.txt", "hello"); }, {std::string(kNone)}},
      {"names in seat byte order, duplicates once",
       [&] {
         // The file names run against the order of the ids, so the rows cannot be sorted by file.
         // Files 3 and 4 hold the same two seats in either order and give one contact. By id the
         // contacts are ann1, ann2 and zed, which read "Ann", "Ann" and "Unnamed contact": equal
         // names with different ids stay separate.
         put(contacts / "1.json", record(kOwnId, zed));
         put(contacts / "2.json", record(ann2, kOwnId));
         put(contacts / "3.json", record(kOwnId, ann1));
         put(contacts / "4.json", record(ann1, kOwnId));
         ASSERT_TRUE(contact_names::set(ann1, "Ann"));
         ASSERT_TRUE(contact_names::set(ann2, "Ann"));
       },
       {"Ann", "Ann", "Unnamed contact"}},
      {"a symbolic link",
       [&] {
         // The record itself is good and lies outside the folder. Reached through a link, it still
         // counts as unreadable.
         put(data_.path() / "elsewhere.json", record(kOwnId, ann1));
         fs::create_directories(contacts);
         fs::create_symlink(data_.path() / "elsewhere.json", contacts / "link.json");
       },
       {std::string(kNone), std::string(kSome)}},
      {"a folder named x.json",
       [&] {
         // Makes the contacts folder as well. The good record beside it must still be listed: one
         // bad entry does not end the reading.
         fs::create_directories(contacts / "x.json");
         put(contacts / "ok.json", record(kOwnId, ann1));
       },
       {"Unnamed contact", std::string(kSome)}},
      {"a file of 65,537 bytes",
       [&] {
         std::string big = record(kOwnId, ann1);
         // Blanks before the last character bring the file to exactly 65,537 bytes. The next case
         // pads the same record to 65,536 and is read, so the size alone makes the difference.
         big.insert(big.size() - 1, std::string(65537 - big.size(), ' '));
         put(contacts / "big.json", big);
       },
       {std::string(kNone), std::string(kSome)}},
      {"a file of 65,536 bytes is read",
       [&] {
         std::string big = record(kOwnId, ann1);
         big.insert(big.size() - 1, std::string(65536 - big.size(), ' '));
         put(contacts / "big.json", big);
       },
       {"Unnamed contact"}},
      {"another schema", [&] { put(contacts / "old.json", record(kOwnId, ann1, "secure-tollvane-contact-relationship-v1")); },
       {std::string(kNone), std::string(kSome)}},
      {"not a record", [&] { put(contacts / "bad.json", "{\"schema\":1}"); }, {std::string(kNone), std::string(kSome)}},
      {"another seat's file", [&] { put(contacts / "other.json", record(ann1, ann2)); },
       {std::string(kNone), std::string(kSome)}},
      {"equal seats", [&] { put(contacts / "self.json", record(kOwnId, kOwnId)); },
       {std::string(kNone), std::string(kSome)}},
      {"a seat that is not a plain id", [&] { put(contacts / "odd.json", record(kOwnId, "install x")); },
       {std::string(kNone), std::string(kSome)}},
      {"upper-case extension skipped", [&] { put(contacts / "A.JSON", "garbage"); }, {std::string(kNone)}},
      {"a file named .json has no extension", [&] { put(contacts / ".json", "garbage"); }, {std::string(kNone)}},
      {"a FIFO", [&] {
         // mkfifo does not create missing parent folders, so the folder has to come first.
         fs::create_directories(contacts);
         ASSERT_EQ(::mkfifo((contacts / "pipe.json").c_str(), 0600), 0);
       },
       {std::string(kNone), std::string(kSome)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(contacts);
    // Names are kept outside the contacts folder. Left in place, the "Ann" given to ann1 in an
    // earlier case would replace the "Unnamed contact" that later cases expect.
    fs::remove(voice("contact-names.json"));
    c.arrange();
    press(desktop::id::refresh);
    EXPECT_EQ(rows(), c.rows);
  }
}

TEST_F(LegacyWindow, OnlyTheFirstThousandEntriesAreLookedAt) {
  const fs::path contacts = app() / "Contacts";
  fs::create_directories(contacts);
  // 1,001 good records: whatever order the folder lists them in, one is never looked at.
  for (int i = 0; i < 1001; ++i) {
    inbound_introduction::ContactRelationship r;
    r.schema = std::string(inbound_introduction::kRelationshipSchema);
    r.seat_a_id = kOwnId;
    // Each record gets an id of its own, from install-10000 to install-11000, so no two are merged
    // as duplicates and the number of rows equals the number of records read.
    r.seat_b_id = "install-" + std::to_string(10000 + i);
    put(contacts / (std::to_string(i) + ".json"), inbound_introduction::relationship_file_text(r));
  }
  press(desktop::id::refresh);
  // Exactly 1,000 also means that the entry left out adds no row about unreadable records.
  EXPECT_EQ(rows().size(), 1000u);
  EXPECT_EQ(rows().front(), "Unnamed contact");
}

TEST_F(LegacyWindow, OtherProgramsAndTheHelpBox) {
  // Voice calling starts this executable detached with "voice-ui".
  const fs::path seen = scratch("voice");
  // "$@" writes down every argument, so the expected line also shows that nothing follows
  // "voice-ui".
  child_script("echo \"$@\" > '" + seen.string() + "'");
  press(desktop::id::voice);
  // The started program is not recorded as an action, so no tick reports its end; written() polls
  // the file instead.
  EXPECT_TRUE(written(seen, "voice-ui\n"));
  EXPECT_FALSE(s().running());
  s().program = scratch("missing");
  press(desktop::id::voice);
  EXPECT_EQ(status(), "Could not open voice calling.");

  // The sound settings: the first program of the desktop that is installed; a clear message without one.
  const fs::path bin = scratch("bin");
  fs::create_directories(bin);
  // With an empty folder as the whole search path, no sound settings program of the machine
  // running the test can be found. The scripts still work, as they name /bin/sh in full and echo
  // is built into the shell.
  test_support::EnvGuard path("PATH", bin.string());
  s().show("");
  press(desktop::id::sound_settings);
  EXPECT_EQ(status(), "Could not open Windows sound settings. No sound settings program is installed (for example "
                      "pavucontrol).");
  const fs::path sound_seen = scratch("sound");
  put(bin / "pavucontrol", "#!/bin/sh\necho \"pavucontrol $*\" > '" + sound_seen.string() + "'\n");
  ::chmod((bin / "pavucontrol").c_str(), 0755);
  s().show("");
  window_->command(s().window, desktop::id::sound_settings, ws::notify::clicked);
  // "$*" is empty when no arguments are given, which leaves the blank before the line break.
  EXPECT_TRUE(written(sound_seen, "pavucontrol \n"));
  // A successful start leaves the status alone; only a failure writes to it.
  EXPECT_EQ(status(), "");

  std::vector<ws::BoxRequest> boxes;
  // Answers at once in place of a user, so the command returns, and keeps the request for the
  // checks below.
  ws::testing::set_box_handler([&](const ws::BoxRequest& r) {
    boxes.push_back(r);
    return ws::Answer::Ok;
  });
  press(desktop::id::help);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, u"Secure Tollvane");
  EXPECT_EQ(boxes[0].owner, s().window);
  EXPECT_EQ(boxes[0].icon, ws::BoxIcon::Information);
  EXPECT_TRUE(boxes[0].text.starts_with(u"Adding a contact\n\nA contact invitation connects you"));
}

TEST_F(LegacyWindow, TheWindowAsItStarts) {
  EXPECT_EQ(ws::text(s().window), u"Secure Tollvane - Legacy invitations - 0.6.8 beta / Renewal candidate 2");
  EXPECT_EQ(ws::client_size(s().window), desktop::kClient);
  // The hidden controls still exist and keep working: the invitation text lives in the editor,
  // which the other tests read and fill while it is out of sight.
  for (int hidden : {desktop::id::editor, desktop::id::copy, desktop::id::paste, desktop::id::clear})
    EXPECT_FALSE(ws::visible(s().at(hidden))) << hidden;
  EXPECT_EQ(status(), "Choose whether to invite someone or accept their invitation.");
  EXPECT_EQ(rows(), std::vector<std::string>{"No contacts yet. Send or accept a contact invitation below."});
  // The box takes at most 90,000 units however they arrive.
  ws::testing::type_text(s().at(desktop::id::editor), std::u16string(90001, u'A'));
  // Of the 90,001 units typed, the last one is dropped and the 90,000 before it stay.
  EXPECT_EQ(ws::text(s().at(desktop::id::editor)).size(), 90000u);
}

}  // namespace
