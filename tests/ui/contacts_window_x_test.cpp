// The contacts window as a person uses it: the real executable on the test display, driven by real X input
// (XTest through xdotool), two installations with their own data folders pairing through the test service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contacts/contact_names.h"
#include "contacts/voice_call_contacts.h"
#include "core/json.h"
#include "core/unicode.h"
#include "platform/fs.h"
#include "platform/protect.h"
#include "private_display.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "ui/invitation_clipboard.h"

extern char** environ;

namespace roles_test {
// Takes the clipboard and lets it go, which ends the holder process serving a copied code.
void take_and_drop_clipboard();
}  // namespace roles_test

namespace {

using json::Value;
using namespace std::chrono_literals;

// Waits for a condition, polling; generous limits, since other work shares the machine.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv).out;
}

// Centres of the controls, in client pixels (the window has no frame without a window manager).
struct Point {
  int x, y;
};
// The owner-drawn buttons' fills: the default button blue, others grey, disabled ones lighter.
const std::string kBlue = "#005AB6", kGreen = "#207535", kGrey = "#E8E8E8", kDisabled = "#EEEEEE";
// A point of a button's fill that its text never covers.
Point fill_of(Point centre) { return Point{centre.x - 100, centre.y - 12}; }

constexpr Point kOwnName{344, 88}, kNewName{344, 151}, kAdd{174, 198}, kCopy{556, 244}, kDelete{556, 284},
    kFirstRow{200, 312}, kCodeInput{229, 476}, kReview{556, 476}, kReturn{121, 636};
// The saved invitations' rows, 14 pixels each in the default font.
constexpr int kRowHeight = 14;
constexpr Point row(int index) { return Point{kFirstRow.x, kFirstRow.y + index * kRowHeight}; }

// One installation: its data folder, its own lock folder (a user session of its own) and its window process.
class Installation {
 public:
  explicit Installation(test_support::TestService& service) : service_(service) {}
  ~Installation() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::filesystem::path& data() const { return data_.path(); }
  std::filesystem::path voice(const std::string& name) const { return data_ / "SecureTollvane" / "Voice" / name; }

  // Starts "contacts-ui"; the lock folder may be another installation's (the same user twice).
  pid_t start(const std::filesystem::path& runtime_dir) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("QT_QPA_PLATFORM");
    env["LOCALAPPDATA"] = data_.path().string();
    env["XDG_RUNTIME_DIR"] = runtime_dir.string();
    for (const auto& [k, v] : service_.environment())
      if (v) env[k] = *v;
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = SECURE_TOLLVANE_EXE, role = "contacts-ui";
    char* argv[] = {exe.data(), role.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (logs_ / ("window-" + std::to_string(++started_) + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }
  void open() {
    pid_ = start(runtime_.path());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(eventually([&] { return !find(pid_, "Contacts & invitations").empty(); }))
        << "the contacts window did not appear";
    window_ = find(pid_, "Contacts & invitations");
  }
  std::string log() const {
    auto r = platform::fs::read_file(logs_ / ("window-" + std::to_string(started_) + ".log"));
    return r ? *r : "";
  }
  const std::filesystem::path& runtime() const { return runtime_.path(); }
  pid_t pid() const { return pid_; }

  // A visible top-level window of the process whose title matches.
  static std::string find(pid_t pid, const std::string& title) {
    std::string out = xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", title});
    auto nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(0, nl);
  }

  // Real input: the window is raised and given the focus, then the pointer clicks.
  void click(Point p) const {
    front(window_);
    xdotool({"mousemove", "--window", window_, std::to_string(p.x), std::to_string(p.y), "click", "1"});
  }
  void key(const std::string& keys) const {
    front(window_);
    xdotool({"key", "--clearmodifiers", keys});
  }
  void type_into(Point field, const std::string& text) const {
    click(field);
    xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
    if (!text.empty()) xdotool({"type", "--delay", "15", text});
  }
  void paste_into(Point field) const {
    click(field);
    xdotool({"key", "--clearmodifiers", "ctrl+a", "ctrl+v"});
  }
  // Answers the process's box with the given title by a key press.
  bool answer_box(const std::string& title, const std::string& key) const {
    std::string box;
    if (!eventually([&] { return !(box = find(pid_, title)).empty(); })) return false;
    front(box);
    xdotool({"key", "--clearmodifiers", key});
    return eventually([&] { return find(pid_, title).empty(); });
  }

  // The colour of one pixel of the window as the screen shows it, "#RRGGBB".
  std::string pixel(Point p) const {
    auto shot = test_support::run_process({"/usr/bin/import", "-window", window_, "-crop",
                                           "1x1+" + std::to_string(p.x) + "+" + std::to_string(p.y), "-depth", "8", "txt:-"});
    auto hash = shot.out.find('#', shot.out.find('\n'));
    return hash == std::string::npos ? std::string() : shot.out.substr(hash, 7);
  }
  // The display is shared with the run's other window tests: what another left on screen may cover this window,
  // and a capture of a covered window shows what covers it. Raise it before each look.
  bool shows(Point p, const std::string& colour) const {
    return eventually([&] {
      xdotool({"windowraise", window_});
      return pixel(p) == colour;
    });
  }

  std::vector<Value> rows() const {
    auto text = platform::fs::read_file(voice("pending-invitations.json"));
    if (!text) return {};
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object() || !(*doc)["rows"].is_array()) return {};
    return (*doc)["rows"].get<std::vector<Value>>();
  }
  std::string installation_id() const {
    auto id = platform::fs::read_file(data_ / "SecureTollvane" / "Beta" / "installation-id.txt");
    return id ? std::string(unicode::trim(*id)) : std::string();
  }
  // The seat ids the calling window would list for this installation.
  std::vector<std::string> callable() const {
    test_support::EnvGuard local("LOCALAPPDATA", data_.path().string());
    return voice_call::contacts();
  }
  // The exit status once the process ended within the limit, else -2.
  int wait_exit(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        if (pid == pid_) pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -2;
  }

 private:
  static void front(const std::string& window) {
    xdotool({"windowraise", window});
    xdotool({"windowfocus", "--sync", window});
  }

  test_support::TestService& service_;
  test_support::TempDir data_, runtime_, logs_;
  pid_t pid_ = -1;
  std::string window_;
  int started_ = 0;
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string state_of(const Value& row) { return row.value("state", std::string()); }

class ContactsWindowOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-test-services.sh (a test display)";
    ASSERT_TRUE(service_->ready());
    // The windows run with lock folders of their own; the keyring's one wrapping key is created here, under the
    // lock every process of the user shares, before they need it.
    ASSERT_TRUE(platform::protect("warm-up"));
    ASSERT_TRUE(service_->serve(a_.data()));
    ASSERT_TRUE(service_->serve(b_.data()));
  }
  void TearDown() override { roles_test::take_and_drop_clipboard(); }
  std::unique_ptr<test_support::TestService> service_ = std::make_unique<test_support::TestService>();
  Installation a_{*service_}, b_{*service_};
};

TEST_F(ContactsWindowOnScreen, TwoInstallationsPairByCodeThenOneDeletesTheInvitation) {
  a_.open();
  b_.open();
  // A creates a code for Bo and copies it.
  a_.type_into(kOwnName, "Ann");
  a_.type_into(kNewName, "Bo");
  a_.click(kAdd);
  ASSERT_TRUE(eventually([&] { return a_.rows().size() == 1; })) << "no pending row for Bo";
  const Value created = a_.rows()[0];
  EXPECT_EQ(created["label"], "Bo");
  EXPECT_EQ(state_of(created), "pending");
  const std::string code = created["code"];
  EXPECT_EQ(platform::fs::read_file(a_.voice("pairing-name.txt")).value(), "Ann");
  // The window has taken the reply once Copy is the blue default button.
  ASSERT_TRUE(a_.shows(fill_of(kCopy), kBlue));
  a_.click(kCopy);
  ASSERT_TRUE(eventually([&] {
    auto text = invitation_clipboard::read_text();
    return text && *text == code;
  })) << "the code did not reach the clipboard";

  // B pastes it, reviews it and accepts in the box (Yes is the default answer).
  b_.type_into(kOwnName, "Bo");
  b_.paste_into(kCodeInput);
  b_.click(kReview);
  ASSERT_TRUE(b_.answer_box("Add this person\\?", "Return")) << "no confirmation box on B\n" << b_.log();
  const std::string a_id = a_.installation_id(), b_id = b_.installation_id();
  ASSERT_FALSE(a_id.empty());
  ASSERT_FALSE(b_id.empty());
  ASSERT_TRUE(eventually([&] { return contains(b_.callable(), a_id); })) << "B does not list A";
  EXPECT_TRUE(b_.rows().empty()) << "the accepting side keeps no invitation";

  // A's background check (every 10 s) finds the code accepted: the row is Paired and A lists B.
  ASSERT_TRUE(eventually([&] { return a_.rows().size() == 1 && state_of(a_.rows()[0]) == "accepted"; }, 90s));
  EXPECT_EQ(a_.rows()[0]["peer"], b_id);
  EXPECT_TRUE(contains(a_.callable(), b_id));

  // A deletes the entry through its box, whose default is No: the first Return keeps it.
  a_.click(kFirstRow);
  ASSERT_TRUE(a_.shows(fill_of(kDelete), kGrey)) << "Delete is not enabled for the selected row";
  a_.click(kDelete);
  ASSERT_TRUE(a_.answer_box("Delete invitation\\?", "Return"));
  EXPECT_EQ(a_.rows().size(), 1u) << "Return answers No";
  ASSERT_TRUE(a_.shows(fill_of(kDelete), kGrey));
  a_.click(kDelete);
  ASSERT_TRUE(a_.answer_box("Delete invitation\\?", "alt+y"));
  ASSERT_TRUE(eventually([&] { return a_.rows().empty(); })) << "the invitation entry stayed";
  EXPECT_TRUE(contains(a_.callable(), b_id)) << "the contact stays";

  // Once the window has the reply (Add turns green), Return to calling ends the process with status 0.
  ASSERT_TRUE(a_.shows(fill_of(kAdd), kGreen));
  a_.click(kReturn);
  EXPECT_EQ(a_.wait_exit(a_.pid(), 30s), 0);
}

TEST_F(ContactsWindowOnScreen, ASecondWindowShowsItsBoxAndEndsWithZero) {
  a_.open();
  const pid_t second = a_.start(a_.runtime());
  ASSERT_GT(second, 0);
  std::string box;
  ASSERT_TRUE(eventually([&] { return !(box = Installation::find(second, "^Contacts$")).empty(); }));
  xdotool({"windowraise", box});
  xdotool({"windowfocus", "--sync", box});
  xdotool({"key", "Return"});
  EXPECT_EQ(a_.wait_exit(second, 30s), 0);
  EXPECT_FALSE(Installation::find(a_.pid(), "Contacts & invitations").empty()) << "the first window stays";
}

TEST_F(ContactsWindowOnScreen, ReturnWhileACheckRunsClosesAtOnceAndWritesNothing) {
  a_.open();
  a_.type_into(kOwnName, "Ann");
  a_.type_into(kNewName, "Bo");
  a_.click(kAdd);
  ASSERT_TRUE(eventually([&] { return a_.rows().size() == 1; }));
  ASSERT_TRUE(a_.shows(fill_of(kCopy), kBlue));
  const auto before = platform::fs::read_file(a_.voice("pending-invitations.json")).value();
  // Select the row while checks still answer at once: a check that began before the click would otherwise hold
  // Delete disabled for the whole delay below.
  a_.click(kFirstRow);
  ASSERT_TRUE(a_.shows(fill_of(kDelete), kGrey));
  // From now on every status check is answered only after 30 s; the window closes long before.
  ASSERT_TRUE(service_->fault(
      Value{{"route", "/v2/pair/status"}, {"action", "handle"}, {"delay_ms", 30000}, {"count", -1}}));
  // Delete turns disabled while the background check (10 s after the create) runs.
  ASSERT_TRUE(a_.shows(fill_of(kDelete), kDisabled)) << "no background check started";
  const auto pressed = std::chrono::steady_clock::now();
  a_.click(kReturn);
  EXPECT_EQ(a_.wait_exit(a_.pid(), 20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 20s);
  EXPECT_EQ(platform::fs::read_file(a_.voice("pending-invitations.json")).value(), before);
  for (const auto& e : std::filesystem::directory_iterator(a_.voice("")))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// The session's signals close the window as Return to calling does, whatever is open: the Delete box ends
// unanswered, a check that the service holds is abandoned, and each time the process ends with 0.
TEST_F(ContactsWindowOnScreen, TheSessionsSignalsCloseItWhateverIsOpen) {
  a_.open();
  a_.type_into(kOwnName, "Ann");
  a_.type_into(kNewName, "Bo");
  a_.click(kAdd);
  ASSERT_TRUE(eventually([&] { return a_.rows().size() == 1; }));
  ASSERT_TRUE(a_.shows(fill_of(kCopy), kBlue));
  const auto saved = platform::fs::read_file(a_.voice("pending-invitations.json")).value();

  // SIGTERM while the Delete box asks: nothing is deleted.
  a_.click(kFirstRow);
  ASSERT_TRUE(a_.shows(fill_of(kDelete), kGrey));
  a_.click(kDelete);
  ASSERT_TRUE(eventually([&] { return !Installation::find(a_.pid(), "Delete invitation\\?").empty(); }));
  ASSERT_EQ(::kill(a_.pid(), SIGTERM), 0);
  EXPECT_EQ(a_.wait_exit(a_.pid(), 20s), 0) << a_.log();
  EXPECT_EQ(platform::fs::read_file(a_.voice("pending-invitations.json")).value(), saved);

  // SIGINT with nothing open.
  ASSERT_NO_FATAL_FAILURE(a_.open());
  ASSERT_EQ(::kill(a_.pid(), SIGINT), 0);
  EXPECT_EQ(a_.wait_exit(a_.pid(), 20s), 0) << a_.log();

  // SIGHUP while the service holds a status check for 30 s: the window does not wait for it.
  ASSERT_NO_FATAL_FAILURE(a_.open());
  a_.click(kFirstRow);
  ASSERT_TRUE(a_.shows(fill_of(kDelete), kGrey));
  ASSERT_TRUE(service_->fault(
      Value{{"route", "/v2/pair/status"}, {"action", "handle"}, {"delay_ms", 30000}, {"count", -1}}));
  ASSERT_TRUE(a_.shows(fill_of(kDelete), kDisabled)) << "no background check started";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(a_.pid(), SIGHUP), 0);
  EXPECT_EQ(a_.wait_exit(a_.pid(), 20s), 0) << a_.log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
  EXPECT_EQ(platform::fs::read_file(a_.voice("pending-invitations.json")).value(), saved);
}

// ---------------------------------------------------------------- on a display of the test's own

// Its pointer, keyboard and clipboard meet no other test's.
class ContactsWindowOnItsOwnDisplay : public ContactsWindowOnScreen {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    ContactsWindowOnScreen::SetUp();
  }
  x_session::PrivateDisplay display_;
};

TEST_F(ContactsWindowOnItsOwnDisplay, TheClickedRowsCodeIsCopiedAndTheRightNameSaved) {
  a_.open();
  b_.open();
  a_.type_into(kOwnName, "Ann");
  for (const char* name : {"Bo", "Cy"}) {
    const std::size_t before = a_.rows().size();
    a_.type_into(kNewName, name);
    a_.click(kAdd);
    ASSERT_TRUE(eventually([&] { return a_.rows().size() == before + 1; })) << "no pending row for " << name;
    // The window has taken the reply once its buttons are enabled again (Copy the blue default).
    ASSERT_TRUE(a_.shows(fill_of(kCopy), kBlue));
    ASSERT_TRUE(a_.shows(fill_of(kAdd), kGrey));
  }
  ASSERT_EQ(a_.rows()[0]["label"], "Bo");
  const std::string bo_code = a_.rows()[0]["code"], cy_code = a_.rows()[1]["code"];
  ASSERT_NE(bo_code, cy_code);

  // Adding Bo again is refused with "Select it below to copy its code": the person does so with the mouse.
  a_.type_into(kNewName, "bo");
  a_.click(kAdd);
  a_.click(row(0));
  a_.click(kCopy);
  std::string copied;
  ASSERT_TRUE(eventually([&] {
    auto text = invitation_clipboard::read_text();
    copied = text ? *text : "nothing";
    return copied == bo_code;
  })) << "the clipboard holds " << copied << (copied == cy_code ? " (Cy's code)" : "");
  EXPECT_EQ(a_.rows().size(), 2u);

  b_.type_into(kOwnName, "Bea");
  b_.paste_into(kCodeInput);
  b_.click(kReview);
  ASSERT_TRUE(b_.answer_box("Add this person\\?", "Return")) << "no confirmation box on B\n" << b_.log();
  const std::string b_id = b_.installation_id();
  ASSERT_TRUE(eventually([&] { return contains(b_.callable(), a_.installation_id()); })) << "B does not list A";

  // A's background checks take the pending codes in turn: Bo's is found accepted, Cy's stays pending.
  ASSERT_TRUE(eventually([&] { return a_.rows().size() == 2 && state_of(a_.rows()[0]) == "accepted"; }, 90s));
  EXPECT_EQ(a_.rows()[0]["peer"], b_id);
  EXPECT_EQ(state_of(a_.rows()[1]), "pending");
  {
    test_support::EnvGuard local("LOCALAPPDATA", a_.data().string());
    auto names = contact_names::local_names();
    ASSERT_TRUE(names);
    EXPECT_EQ(names->count(b_id) ? names->at(b_id) : "", "Bo");
  }

  // Cy's row, clicked, can be deleted; then Bo's Paired row is the only one, and a click enables Delete for it
  // (no background check runs any more to enable it).
  a_.click(row(1));
  ASSERT_TRUE(a_.shows(fill_of(kDelete), kGrey)) << "Delete is not enabled for Cy's row";
  a_.click(kDelete);
  ASSERT_TRUE(a_.answer_box("Delete invitation\\?", "alt+y"));
  ASSERT_TRUE(eventually([&] { return a_.rows().size() == 1; }));
  ASSERT_TRUE(a_.shows(fill_of(kAdd), kGreen));
  ASSERT_TRUE(a_.shows(fill_of(kDelete), kDisabled)) << "the deleted row stayed selected";
  a_.click(row(0));
  EXPECT_TRUE(a_.shows(fill_of(kDelete), kGrey)) << "Delete is not enabled for the Paired row";
  EXPECT_TRUE(a_.shows(fill_of(kCopy), kDisabled)) << "a Paired row has no code to copy";
}

TEST_F(ContactsWindowOnItsOwnDisplay, ReturnPressesTheFocusedButtonButNotFromAField) {
  a_.open();
  a_.type_into(kOwnName, "Ann");
  a_.type_into(kNewName, "Bo");
  // Return in the name field is the window's command 1, which does nothing here.
  a_.key("Return");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(a_.rows().empty());
  // Tab moves on to Add contact & create invitation; Return presses it.
  a_.key("Tab");
  a_.key("Return");
  ASSERT_TRUE(eventually([&] { return a_.rows().size() == 1; })) << "Return did not press Add";
  EXPECT_EQ(a_.rows()[0]["label"], "Bo");
}

}  // namespace
