// The legacy invitations window as a person uses it: the real executable on a display of the test's own, its
// real file dialogs, its children's real windows and boxes, driven by X input events.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "contacts/desktop_contacts.h"
#include "contacts/voice_call_contacts.h"
#include "contacts/inbound_introduction_relationship.h"
#include "contacts/invitation_text.h"
#include "core/build_settings.h"
#include "core/local_settings.h"
#include "support/files.h"
#include "support/installation.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "ui/desktop.h"
#include "x_input.h"
// Xlib's macros come after every header that uses their words.
#include "support/app_window.h"

namespace {

namespace fs = std::filesystem;
namespace id = desktop::id;
using test_support::AppWindow;
using test_support::slurp;
using ui_test::x_input;
using test_support::wait_until;
using test_support::XDisplay;
using namespace std::chrono_literals;

// The processes whose parent is `parent`, as /proc lists them.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(pid);
  }
  return out;
}

std::size_t files_in(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// One installation: its data folder and its own locks.
class Installation {
 public:
  explicit Installation(const std::string& id) : id_(id) {
    EXPECT_TRUE(local_settings::write(test_support::installation_id_file(data_.path() / "SecureTollvane"), id));
  }
  const std::string& id() const { return id_; }
  fs::path data() const { return data_.path(); }
  fs::path locks() const { return locks_.path(); }

 private:
  std::string id_;
  test_support::TempDir data_;
  test_support::TempDir locks_;
};

// The window of an installation and the status lines it showed.
class LegacyWindow : public AppWindow {
 public:
  LegacyWindow(XDisplay& x, const Installation& who, AppWindow::Env env)
      : AppWindow(x, {"legacy-contacts-ui"}, std::move(env), who.data(), who.locks()) {}
  std::vector<std::string> status_lines() const { return shown(id::status); }
  bool said(const std::string& start) const { return AppWindow::said(id::status, start); }
  std::string last_status() const { return text_of(report(), id::status); }
  bool wait_said(const std::string& start, std::chrono::milliseconds limit = 60s) {
    return AppWindow::wait_said(id::status, start, limit);
  }
  bool wait_status(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return wait_until([&] { return last_status() == text; }, limit);
  }
  // A point of the window where a dropped file lands on no control: between the contacts list and the
  // buttons below it.
  std::pair<std::string, std::string> drop_zone() const {
    const json::Value r = report();
    const json::Value list = control(r, id::contacts)["rect"], below = control(r, id::create)["rect"];
    return {std::to_string(r["client"][0].get<int>() / 2),
            std::to_string((list[3].get<int>() + below[1].get<int>()) / 2)};
  }
};

class LegacyWindowOnTheDisplay : public test_support::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(service_.ready());
  }

  // Starts the window of an installation and waits until it is shown.
  std::unique_ptr<LegacyWindow> open_window(const Installation& who, std::string& window) {
    AppWindow::Env env = service_.environment();
    env["SECURE_TOLLVANE_STUN_HOST_OVERRIDE"] = std::nullopt;
    auto w = std::make_unique<LegacyWindow>(x_, who, env);
    auto found = w->wait_painted().is_object() ? w->window() : std::nullopt;
    window = found ? std::to_string(found->id) : std::string();
    EXPECT_FALSE(window.empty()) << "the window did not appear; its output:\n" << w->log();
    if (found) {
      EXPECT_NE(found->title.find("Legacy invitations"), std::string::npos) << found->title;
    }
    return w;
  }
  // The id of a window whose title matches, once one shows (empty when none did).
  std::string wait_window(const std::string& title_regex, pid_t pid = 0) {
    auto found = x_.wait_window(title_regex, pid);
    return found ? std::to_string(found->id) : std::string();
  }
  std::vector<std::string> windows(const std::string& title_regex) {
    std::vector<std::string> out;
    for (const auto& w : x_.windows(title_regex)) out.push_back(std::to_string(w.id));
    return out;
  }
  void key(const std::string& window, const std::string& keys) { x_.keys(std::stoul(window), keys); }
  void type(const std::string& window, const std::string& text) { x_.type(std::stoul(window), text); }

  // Types a path into a file dialog and confirms it; Enter may first only take the completion offered.
  bool choose_in_dialog(const std::string& title, const fs::path& path) {
    const std::string dialog = wait_window("^" + title + "$");
    if (dialog.empty()) return false;
    key(dialog, "ctrl+a");
    type(dialog, path.string());
    for (int i = 0; i < 3; ++i) {
      key(dialog, "Return");
      if (wait_until([&] { return windows("^" + title + "$").empty(); }, 5s)) return true;
    }
    return false;
  }
  // An invitation file signed by the service, as someone would have sent it.
  testing::AssertionResult write_invitation(const fs::path& path) {
    auto text = service_.introduction_text("install-0e0e0e0e-5555-4555-8555-eeeeeeeeeeee");
    if (!text) return testing::AssertionFailure() << text.error().text();
    auto invitation = invitation_text::encode(*text);
    if (!invitation) return testing::AssertionFailure() << invitation.error().text();
    std::ofstream(path) << *invitation;
    return testing::AssertionSuccess();
  }
  // The window of an installation with an invitation file dropped on it and loaded; none when that failed.
  std::unique_ptr<LegacyWindow> open_with_dropped_invitation(const Installation& who, const fs::path& file,
                                                            std::string& window) {
    if (auto written = write_invitation(file); !written) {
      ADD_FAILURE() << written.message();
      return nullptr;
    }
    auto program = open_window(who, window);
    if (window.empty()) return nullptr;
    const auto [x, y] = program->drop_zone();
    const int dropped = x_input({"drop", window, x, y, file.string()});
    if (dropped != 0 || !program->wait_said("Contact invitation loaded.")) {
      ADD_FAILURE() << "the dropped file was not loaded (x_input " << dropped << "): " << program->last_status();
      return nullptr;
    }
    return program;
  }
  bool closes(const std::string& window, LegacyWindow& program) {
    EXPECT_EQ(x_input({"close", window}), 0);
    return program.wait_exit() == std::optional<int>(0);
  }

  // Puts a valid invitation from `sender` into the window's text box, as a person drops its file.
  void drop_invitation(const std::string& window, LegacyWindow& program, const std::string& sender) {
    auto text = service_.introduction_text(sender);
    ASSERT_TRUE(text) << text.error().text();
    auto invitation = invitation_text::encode(*text);
    ASSERT_TRUE(invitation);
    const fs::path file = mail_.path() / (sender + ".tollvane");
    std::ofstream(file) << *invitation;
    const auto [x, y] = program.drop_zone();
    ASSERT_EQ(x_input({"drop", window, x, y, file.string()}), 0);
    ASSERT_TRUE(program.wait_said("Contact invitation loaded.")) << program.last_status();
  }

  test_support::TestService service_;
  test_support::TempDir mail_;  // where the invitation travels from A to B
};

TEST_F(LegacyWindowOnTheDisplay, AnInvitationSavedByOneIsOpenedAndAcceptedByTheOther) {
  Installation a("install-0a0a0a0a-1111-4111-8111-aaaaaaaaaaaa"), b("install-0b0b0b0b-2222-4222-8222-bbbbbbbbbbbb");
  const fs::path sent = mail_.path() / "from-a.tollvane", taken = mail_.path() / "taken.tollvane";
  std::ofstream(taken) << "someone else's file";
  {
    std::string window;
    auto program = open_window(a, window);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(program->click(id::create));
    ASSERT_TRUE(program->wait_said("Your contact invitation is ready.")) << program->last_status();
    // A name that is taken is replaced only when the person says so: here they do not, and choose another.
    ASSERT_TRUE(program->click(id::save));
    const std::string dialog = wait_window("^Save invitation to send$");
    ASSERT_FALSE(dialog.empty());
    key(dialog, "ctrl+a");
    type(dialog, taken.string());
    key(dialog, "Return");
    std::string question;
    ASSERT_TRUE(wait_until([&] {
      for (const auto& w : windows("^Save invitation to send$"))
        if (w != dialog) question = w;
      return !question.empty();
    }));
    key(question, "alt+n");
    ASSERT_TRUE(wait_until([&] { return windows("^Save invitation to send$").size() == 1; }));
    EXPECT_EQ(slurp(taken), "someone else's file");
    ASSERT_TRUE(choose_in_dialog("Save invitation to send", sent));
    ASSERT_TRUE(program->wait_said("Invitation saved.")) << program->last_status();
    EXPECT_TRUE(closes(window, *program));
  }
  const std::string text = slurp(sent);
  ASSERT_TRUE(invitation_text::decode(text)) << text;
  EXPECT_EQ(slurp(taken), "someone else's file");
  EXPECT_EQ(std::distance(fs::directory_iterator(mail_.path()), fs::directory_iterator()), 2);

  {
    std::string window;
    auto program = open_window(b, window);
    ASSERT_FALSE(window.empty());
    key(window, "alt+o");  // Open invitation by its mnemonic
    ASSERT_TRUE(choose_in_dialog("Open invitation", sent));
    ASSERT_TRUE(program->wait_said("Contact invitation loaded.")) << program->last_status();
    ASSERT_TRUE(program->click(id::review));
    ASSERT_TRUE(program->wait_said("Verifying invitation.")) << program->last_status();
    // The review child asks in its own box whether to add the contact.
    const std::string question = wait_window("^Secure Tollvane$");
    ASSERT_FALSE(question.empty()) << program->last_status();
    key(question, "alt+y");
    ASSERT_TRUE(program->wait_said("Action finished.")) << program->last_status();
    EXPECT_FALSE(fs::exists(b.data() / "SecureTollvane" / "Introductions" / "DesktopJobs") &&
                 !fs::is_empty(b.data() / "SecureTollvane" / "Introductions" / "DesktopJobs"));
    EXPECT_TRUE(closes(window, *program));
  }
  test_support::EnvGuard local("LOCALAPPDATA", b.data().string());
  const auto callable = voice_call::contacts();
  EXPECT_NE(std::find(callable.begin(), callable.end(), a.id()), callable.end());
  EXPECT_EQ(desktop::read_saved_contacts().seats, std::vector<std::string>{a.id()});
}

TEST_F(LegacyWindowOnTheDisplay, ShowQrRunsUntilCancelledOrTheWindowCloses) {
  Installation a("install-0c0c0c0c-3333-4333-8333-cccccccccccc");
  std::string window;
  auto program = open_window(a, window);
  ASSERT_FALSE(window.empty());
  const std::string qr_title = "^Secure Tollvane - Scan this QR$";
  ASSERT_TRUE(program->click(id::show_qr));
  ASSERT_FALSE(wait_window(qr_title).empty()) << program->last_status();
  EXPECT_TRUE(program->wait_status("Close the QR window or use Cancel action before starting another action.", 5s))
      << program->last_status();
  ASSERT_TRUE(program->click(id::cancel));
  ASSERT_TRUE(wait_until([&] { return windows(qr_title).empty(); }));
  ASSERT_TRUE(program->wait_status("Action stopped. Any contact already accepted remains saved."))
      << program->last_status();

  // Closing the window first ends the child it runs.
  ASSERT_TRUE(program->click(id::show_qr));
  ASSERT_FALSE(wait_window(qr_title).empty()) << program->last_status();
  EXPECT_TRUE(closes(window, *program));
  EXPECT_TRUE(wait_until([&] { return windows(qr_title).empty(); }));
}

TEST_F(LegacyWindowOnTheDisplay, AFileDroppedOnTheWindowIsLoadedAndTwoAreRefused) {
  Installation b("install-0d0d0d0d-4444-4444-8444-dddddddddddd");
  const fs::path one = mail_.path() / "dropped invitation.tollvane", two = mail_.path() / "second.tollvane";
  ASSERT_TRUE(write_invitation(one));
  ASSERT_TRUE(write_invitation(two));

  std::string window;
  auto program = open_window(b, window);
  ASSERT_FALSE(window.empty());
  const auto [x, y] = program->drop_zone();
  // A drag that holds no local file is refused as it enters: a link alone, or an empty list.
  EXPECT_EQ(x_input({"drop", window, x, y, "https://example.invalid/invitation.tollvane"}), 2);
  EXPECT_EQ(x_input({"drop", window, x, y}), 2);
  EXPECT_FALSE(program->said("Drop one invitation file at a time.")) << program->last_status();
  ASSERT_EQ(x_input({"drop", window, x, y, one.string()}), 0);
  ASSERT_TRUE(program->wait_said("Contact invitation loaded.")) << program->last_status();
  ASSERT_EQ(x_input({"drop", window, x, y, one.string(), two.string()}), 0);
  ASSERT_TRUE(program->wait_status("Drop one invitation file at a time.")) << program->last_status();
  std::size_t loaded = 0;
  for (const auto& l : program->status_lines()) loaded += l.starts_with("Contact invitation loaded.") ? 1 : 0;
  EXPECT_EQ(loaded, 1u);
  EXPECT_TRUE(closes(window, *program));
}

// What is open when the session ends: the review child's own Yes/No box, the QR child's window with the
// window's own Help box in front, or the window's Open dialog.
enum class Open { ReviewChildAsks, QrChildAndHelpBox, OpenDialog };
struct SessionEnd {
  const char* name;
  int signal;
  Open open;
};

class LegacyWindowAtSessionEnd : public LegacyWindowOnTheDisplay, public ::testing::WithParamInterface<SessionEnd> {};

// The session's signal closes the window as its close button does: a running child ends with it (its box
// unanswered), the job file goes, an open box or dialog ends unanswered, and the process ends with 0.
TEST_P(LegacyWindowAtSessionEnd, EndsItsChildAndClosesAsItsCloseButtonDoes) {
  const SessionEnd c = GetParam();
  Installation b("install-0f0f0f0f-6666-4666-8666-ffffffffffff");
  const fs::path jobs = b.data() / "SecureTollvane" / "Introductions" / "DesktopJobs";
  std::string window;
  auto program = open_window(b, window);
  ASSERT_FALSE(window.empty());
  std::string shown;  // the title of what is open besides the window
  if (c.open == Open::ReviewChildAsks) {
    ASSERT_NO_FATAL_FAILURE(drop_invitation(window, *program, "install-0a1b2c3d-7777-4777-8777-0a1b2c3d4e5f"));
    ASSERT_TRUE(program->click(id::review));
    shown = "^Secure Tollvane$";
    ASSERT_FALSE(wait_window(shown).empty()) << program->last_status();
    EXPECT_EQ(files_in(jobs), 1u) << "the review's job file lies there while its child asks";
  } else if (c.open == Open::QrChildAndHelpBox) {
    ASSERT_TRUE(program->click(id::show_qr));
    shown = "^Secure Tollvane - Scan this QR$";
    ASSERT_FALSE(wait_window(shown).empty()) << program->last_status();
    ASSERT_TRUE(program->click(id::help));
    ASSERT_FALSE(wait_window("^Secure Tollvane$", program->pid()).empty()) << "no Help box";
  } else {
    key(window, "alt+o");
    shown = "^Open invitation$";
    ASSERT_FALSE(wait_window(shown).empty()) << program->last_status();
  }
  const std::vector<pid_t> children = children_of(program->pid());
  EXPECT_EQ(children.size(), c.open == Open::OpenDialog ? 0u : 1u);

  ASSERT_EQ(::kill(program->pid(), c.signal), 0);
  EXPECT_EQ(program->wait_exit(), std::optional<int>(0)) << program->log();
  for (pid_t child : children) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child))) << "a child outlived its window";
  EXPECT_TRUE(wait_until([&] { return windows(shown).empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(files_in(jobs), 0u);
  test_support::EnvGuard local("LOCALAPPDATA", b.data().string());
  EXPECT_TRUE(desktop::read_saved_contacts().seats.empty()) << "an unanswered box accepts nobody";
}

INSTANTIATE_TEST_SUITE_P(Signals, LegacyWindowAtSessionEnd,
                         ::testing::Values(SessionEnd{"Term", SIGTERM, Open::ReviewChildAsks},
                                           SessionEnd{"Hangup", SIGHUP, Open::QrChildAndHelpBox},
                                           SessionEnd{"Interrupt", SIGINT, Open::OpenDialog}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LegacyWindowOnTheDisplay, ReturnPressesReviewAndAcceptOnceADropGaveItTheFocus) {
  Installation b("install-0f0f0f0f-6666-4666-8666-ffffffffffff");
  std::string window;
  auto program = open_with_dropped_invitation(b, mail_.path() / "invitation.tollvane", window);
  ASSERT_TRUE(program);
  key(window, "Return");
  ASSERT_TRUE(program->wait_said("Verifying invitation.", 20s)) << program->last_status();
  const std::string question = wait_window("^Secure Tollvane$");
  ASSERT_FALSE(question.empty()) << program->last_status();
  key(question, "alt+y");
  ASSERT_TRUE(program->wait_said("Action finished.")) << program->last_status();
  EXPECT_TRUE(closes(window, *program));
}

TEST_F(LegacyWindowOnTheDisplay, TheSaveDialogStaysOpenOnAFolderThatDoesNotExist) {
  Installation b("install-0a1b2c3d-7777-4777-8777-abcdefabcdef");
  const fs::path file = mail_.path() / "invitation.tollvane", missing = mail_.path() / "no such folder",
                 saved = mail_.path() / "copy.tollvane";
  std::string window;
  auto program = open_with_dropped_invitation(b, file, window);
  ASSERT_TRUE(program);
  const std::size_t lines = program->status_lines().size();

  ASSERT_TRUE(program->click(id::save));
  const std::string title = "^Save invitation to send$";
  const std::string dialog = wait_window(title);
  ASSERT_FALSE(dialog.empty());
  key(dialog, "ctrl+a");
  type(dialog, (missing / "copy.tollvane").string());
  key(dialog, "Return");
  // The dialog says so in a box of its own and stays open.
  std::string refusal;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& w : windows(title))
      if (w != dialog) refusal = w;
    return !refusal.empty();
  }, std::chrono::seconds(20))) << "the dialog took the path; status: " << program->last_status();
  key(refusal, "Return");
  ASSERT_TRUE(wait_until([&] { return windows(title) == std::vector<std::string>{dialog}; }));
  EXPECT_EQ(program->status_lines().size(), lines) << program->last_status();
  EXPECT_FALSE(fs::exists(missing));

  ASSERT_TRUE(choose_in_dialog("Save invitation to send", saved));
  ASSERT_TRUE(program->wait_said("Invitation saved.")) << program->last_status();
  EXPECT_EQ(slurp(saved), slurp(file));
  EXPECT_TRUE(closes(window, *program));
}

// More saved contacts than the list shows: the wheel over the list scrolls its rows and never changes the selected
// one.
TEST_F(LegacyWindowOnTheDisplay, TheWheelOverTheContactsListScrollsItsRowsButKeepsTheSelection) {
  Installation b("install-0b1c2d3e-8888-4888-8888-0b1c2d3e4f50");
  const fs::path contacts = b.data() / "SecureTollvane" / "Contacts";
  fs::create_directories(contacts);
  for (int i = 0; i < 12; ++i) {
    inbound_introduction::ContactRelationship r;
    r.schema = std::string(inbound_introduction::kRelationshipSchema);
    r.seat_a_id = b.id();
    r.seat_b_id = "install-" + std::to_string(10000 + i);
    std::ofstream(contacts / (std::to_string(i) + ".json")) << inbound_introduction::relationship_file_text(r);
  }
  std::string window;
  auto program = open_window(b, window);
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(program->click_row(id::contacts, 0));
  ASSERT_TRUE(program->wait_report([](const json::Value& r) {
    return AppWindow::control(r, id::contacts)["selected"] == 0;
  }).is_object()) << program->report().dump();
  for (int notch = 0; notch < 3; ++notch) ASSERT_TRUE(program->wheel(id::contacts, -1));
  // The first row scrolled out of sight.
  const json::Value r = program->wait_report([](const json::Value& v) {
    const json::Value first = AppWindow::control(v, id::contacts)["row_rects"][0];
    return first[3].get<int>() <= first[1].get<int>();
  }, 10s);
  EXPECT_TRUE(r.is_object()) << "the rows did not scroll: " << program->report().dump();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(AppWindow::control(program->report(), id::contacts)["selected"], 0);
  EXPECT_TRUE(closes(window, *program));
}

}  // namespace
