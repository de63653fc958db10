// The contacts window as a person uses it: the real executable on a display of the test's own, driven by real X
// input (XTest), two installations with their own data folders pairing through the test service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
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
#include "platform/named_mutex.h"
#include "platform/protect.h"
#include "support/installation.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "ui/invitation_clipboard.h"
#include "ui/pairing_desktop.h"
// Xlib's macros come after every header that uses their words.
#include "support/app_window.h"
#include "field_paste.h"

namespace roles_test {
// Takes the clipboard and lets it go, which ends the holder process serving a copied code.
void take_and_drop_clipboard();
}  // namespace roles_test

namespace {

using json::Value;
using namespace std::chrono_literals;
namespace id = pairing_desktop::id;
using test_support::AppWindow;
using test_support::wait_until;
using test_support::XDisplay;

// The owner-drawn buttons' fills: the default button blue, others grey, disabled ones lighter.
constexpr std::uint32_t kBlue = 0x005AB6, kGreen = 0x207535, kGrey = 0xE8E8E8, kDisabled = 0xEEEEEE;

// One installation: its data folder, its own lock folder (a user session of its own) and its window process.
class Installation {
 public:
  Installation(XDisplay& x, test_support::TestService& service) : x_(x), service_(service) {}

  const std::filesystem::path& data() const { return data_.path(); }
  std::filesystem::path voice(const std::string& name) const { return data_ / "SecureTollvane" / "Voice" / name; }

  // Starts "contacts-ui"; the lock folder is this installation's (the same user twice when one already runs).
  std::unique_ptr<AppWindow> start() {
    return std::make_unique<AppWindow>(x_, std::vector<std::string>{"contacts-ui"}, service_.environment(),
                                       data_.path(), runtime_.path());
  }
  void open() {
    window_ = start();
    ASSERT_TRUE(window_->wait_painted().is_object()) << "the contacts window did not appear\n" << window_->log();
    auto shown = window_->window();
    ASSERT_TRUE(shown) << "the contacts window did not appear";
    ASSERT_NE(shown->title.find("Contacts & invitations"), std::string::npos) << shown->title;
  }
  std::string log() const { return window_ ? window_->log() : std::string(); }
  pid_t pid() const { return window_->pid(); }

  // Real input: the window is raised, then the pointer clicks the control where the window report places it.
  void click(int id) const { EXPECT_TRUE(window_->click(id)) << "control " << id << " is not shown"; }
  void click_row(int row) const { EXPECT_TRUE(window_->click_row(id::list, row)) << "row " << row << " is not shown"; }
  void key(const std::string& keys) const { window_->keys(keys); }
  void type_into(int field, const std::string& text) const {
    EXPECT_TRUE(window_->type_into(field, text)) << "field " << field << " is not shown";
  }
  void paste_into(int field) const {
    click(field);
    key("ctrl+a ctrl+v");
  }
  std::string paste_two_lines(int field, paste_test::Way way) const {
    return paste_test::paste_two_lines(*window_, x_, field, way);
  }
  void wheel(int id, int notch) const { EXPECT_TRUE(window_->wheel(id, notch)) << "control " << id << " is not shown"; }
  json::Value report() const { return window_->report(); }
  // Answers the process's box with the given title by a key press.
  bool answer_box(const std::string& title, const std::string& keys) const {
    auto box = x_.wait_window(title, pid(), 60s);
    if (!box) return false;
    x_.keys(box->id, keys);
    return wait_until([&] { return x_.windows(title, pid()).empty(); });
  }

  // Whether the button's fill, at a point its text never covers, shows the colour (soon).
  bool shows(int button, std::uint32_t colour) const {
    return wait_until([&] {
      const Value r = AppWindow::control(window_->report(), button)["rect"];
      return r.is_array() && window_->pixel(r[0].get<int>() + 8, r[1].get<int>() + 4) == colour;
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
    auto id = platform::fs::read_file(test_support::installation_id_file(data_ / "SecureTollvane"));
    return id ? std::string(unicode::trim(*id)) : std::string();
  }
  // The seat ids the calling window would list for this installation.
  std::vector<std::string> callable() const {
    test_support::EnvGuard local("LOCALAPPDATA", data_.path().string());
    return voice_call::contacts();
  }
  // The window's exit status once it ended within the limit, else -2.
  int wait_exit(std::chrono::seconds limit) { return window_->wait_exit(limit).value_or(-2); }

 private:
  XDisplay& x_;
  test_support::TestService& service_;
  test_support::TempDir data_, runtime_;
  std::unique_ptr<AppWindow> window_;
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string state_of(const Value& row) { return row.value("state", std::string()); }

class ContactsWindowOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_) << "no display of the test's own (Xvfb)";
    ASSERT_TRUE(service_->ready());
    // The windows run with lock folders of their own; the keyring's one wrapping key is created here, under the
    // lock every process of the user shares, before they need it.
    ASSERT_TRUE(platform::protect("warm-up"));
    ASSERT_TRUE(service_->serve(a_.data()));
    ASSERT_TRUE(service_->serve(b_.data()));
  }
  void TearDown() override { roles_test::take_and_drop_clipboard(); }
  // A's window open with Ann's invitation for Bo created (Copy ready); `saved` gets the pending file it wrote.
  void open_with_bo_invited(std::string& saved) {
    a_.open();
    a_.type_into(id::own_name, "Ann");
    a_.type_into(id::new_name, "Bo");
    a_.click(id::add);
    ASSERT_TRUE(wait_until([&] { return a_.rows().size() == 1; }));
    ASSERT_TRUE(a_.shows(id::copy, kBlue));
    saved = platform::fs::read_file(a_.voice("pending-invitations.json")).value();
  }
  // A's window open with Ann's invitations for Bo and for Cy, made one after the other as a person makes them.
  void open_with_bo_and_cy_invited() {
    a_.open();
    a_.type_into(id::own_name, "Ann");
    for (const char* name : {"Bo", "Cy"}) {
      const std::size_t before = a_.rows().size();
      a_.type_into(id::new_name, name);
      a_.click(id::add);
      ASSERT_TRUE(wait_until([&] { return a_.rows().size() == before + 1; })) << "no pending row for " << name;
      // The window has taken the reply once its buttons are enabled again (Copy the blue default).
      ASSERT_TRUE(a_.shows(id::copy, kBlue));
      ASSERT_TRUE(a_.shows(id::add, kGrey));
    }
  }
  XDisplay x_;  // first: everything below meets this display
  std::unique_ptr<test_support::TestService> service_ = std::make_unique<test_support::TestService>();
  Installation a_{x_, *service_}, b_{x_, *service_};
};

TEST_F(ContactsWindowOnScreen, TwoInstallationsPairByCodeThenOneDeletesTheInvitation) {
  a_.open();
  b_.open();
  // A creates a code for Bo and copies it.
  a_.type_into(id::own_name, "Ann");
  a_.type_into(id::new_name, "Bo");
  a_.click(id::add);
  ASSERT_TRUE(wait_until([&] { return a_.rows().size() == 1; })) << "no pending row for Bo";
  const Value created = a_.rows()[0];
  EXPECT_EQ(created["label"], "Bo");
  EXPECT_EQ(state_of(created), "pending");
  const std::string code = created["code"];
  EXPECT_EQ(platform::fs::read_file(a_.voice("pairing-name.txt")).value(), "Ann");
  // The window has taken the reply once Copy is the blue default button.
  ASSERT_TRUE(a_.shows(id::copy, kBlue));
  a_.click(id::copy);
  ASSERT_TRUE(wait_until([&] {
    auto text = invitation_clipboard::read_text();
    return text && *text == code;
  })) << "the code did not reach the clipboard";

  // B pastes it, reviews it and accepts in the box (Yes is the default answer).
  b_.type_into(id::own_name, "Bo");
  b_.paste_into(id::code_input);
  b_.click(id::review);
  ASSERT_TRUE(b_.answer_box("Add this person\\?", "Return")) << "no confirmation box on B\n" << b_.log();
  const std::string a_id = a_.installation_id(), b_id = b_.installation_id();
  ASSERT_FALSE(a_id.empty());
  ASSERT_FALSE(b_id.empty());
  ASSERT_TRUE(wait_until([&] { return contains(b_.callable(), a_id); })) << "B does not list A";
  EXPECT_TRUE(b_.rows().empty()) << "the accepting side keeps no invitation";

  // A's background check (every 10 s) finds the code accepted: the row is Paired and A lists B.
  ASSERT_TRUE(wait_until([&] { return a_.rows().size() == 1 && state_of(a_.rows()[0]) == "accepted"; }, 90s));
  EXPECT_EQ(a_.rows()[0]["peer"], b_id);
  EXPECT_TRUE(contains(a_.callable(), b_id));

  // A deletes the entry through its box, whose default is No: the first Return keeps it.
  a_.click_row(0);
  ASSERT_TRUE(a_.shows(id::delete_invitation, kGrey)) << "Delete is not enabled for the selected row";
  a_.click(id::delete_invitation);
  ASSERT_TRUE(a_.answer_box("Delete invitation\\?", "Return"));
  EXPECT_EQ(a_.rows().size(), 1u) << "Return answers No";
  ASSERT_TRUE(a_.shows(id::delete_invitation, kGrey));
  a_.click(id::delete_invitation);
  ASSERT_TRUE(a_.answer_box("Delete invitation\\?", "alt+y"));
  ASSERT_TRUE(wait_until([&] { return a_.rows().empty(); })) << "the invitation entry stayed";
  EXPECT_TRUE(contains(a_.callable(), b_id)) << "the contact stays";

  // Once the window has the reply (Add turns green), Return to calling ends the process with status 0.
  ASSERT_TRUE(a_.shows(id::add, kGreen));
  a_.click(id::return_to_calling);
  EXPECT_EQ(a_.wait_exit(30s), 0);
}

TEST_F(ContactsWindowOnScreen, ASecondWindowShowsItsBoxAndEndsWithZero) {
  a_.open();
  auto second = a_.start();
  ASSERT_TRUE(second->started());
  auto box = x_.wait_window("^Contacts$", second->pid(), 60s);
  ASSERT_TRUE(box) << second->log();
  x_.keys(box->id, "Return");
  EXPECT_EQ(second->wait_exit(30s), std::optional<int>(0));
  EXPECT_FALSE(x_.windows("Contacts & invitations", a_.pid()).empty()) << "the first window stays";
}

TEST_F(ContactsWindowOnScreen, ReturnWhileACheckRunsClosesAtOnceAndWritesNothing) {
  std::string before;
  ASSERT_NO_FATAL_FAILURE(open_with_bo_invited(before));
  // Select the row while checks still answer at once: a check that began before the click would otherwise hold
  // Delete disabled for the whole delay below.
  a_.click_row(0);
  ASSERT_TRUE(a_.shows(id::delete_invitation, kGrey));
  // From now on every status check is answered only after 30 s; the window closes long before.
  ASSERT_TRUE(service_->fault(
      Value{{"route", "/v2/pair/status"}, {"action", "handle"}, {"delay_ms", 30000}, {"count", -1}}));
  // Delete turns disabled while the background check (10 s after the create) runs.
  ASSERT_TRUE(a_.shows(id::delete_invitation, kDisabled)) << "no background check started";
  const auto pressed = std::chrono::steady_clock::now();
  a_.click(id::return_to_calling);
  EXPECT_EQ(a_.wait_exit(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 20s);
  EXPECT_EQ(platform::fs::read_file(a_.voice("pending-invitations.json")).value(), before);
  for (const auto& e : std::filesystem::directory_iterator(a_.voice("")))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// The session's signals close the window as Return to calling does, whatever is open: the Delete box ends
// unanswered, a check that the service holds is abandoned, and each time the process ends with 0.
TEST_F(ContactsWindowOnScreen, TheSessionsSignalsCloseItWhateverIsOpen) {
  std::string saved;
  ASSERT_NO_FATAL_FAILURE(open_with_bo_invited(saved));

  // SIGTERM while the Delete box asks: nothing is deleted.
  a_.click_row(0);
  ASSERT_TRUE(a_.shows(id::delete_invitation, kGrey));
  a_.click(id::delete_invitation);
  ASSERT_TRUE(x_.wait_window("Delete invitation\\?", a_.pid(), 60s));
  ASSERT_EQ(::kill(a_.pid(), SIGTERM), 0);
  EXPECT_EQ(a_.wait_exit(20s), 0) << a_.log();
  EXPECT_EQ(platform::fs::read_file(a_.voice("pending-invitations.json")).value(), saved);

  // SIGINT with nothing open.
  ASSERT_NO_FATAL_FAILURE(a_.open());
  ASSERT_EQ(::kill(a_.pid(), SIGINT), 0);
  EXPECT_EQ(a_.wait_exit(20s), 0) << a_.log();

  // SIGHUP while the service holds a status check for 30 s: the window does not wait for it.
  ASSERT_NO_FATAL_FAILURE(a_.open());
  a_.click_row(0);
  ASSERT_TRUE(a_.shows(id::delete_invitation, kGrey));
  ASSERT_TRUE(service_->fault(
      Value{{"route", "/v2/pair/status"}, {"action", "handle"}, {"delay_ms", 30000}, {"count", -1}}));
  ASSERT_TRUE(a_.shows(id::delete_invitation, kDisabled)) << "no background check started";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(a_.pid(), SIGHUP), 0);
  EXPECT_EQ(a_.wait_exit(20s), 0) << a_.log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
  EXPECT_EQ(platform::fs::read_file(a_.voice("pending-invitations.json")).value(), saved);
}

TEST_F(ContactsWindowOnScreen, TheClickedRowsCodeIsCopiedAndTheRightNameSaved) {
  b_.open();
  ASSERT_NO_FATAL_FAILURE(open_with_bo_and_cy_invited());
  ASSERT_EQ(a_.rows()[0]["label"], "Bo");
  const std::string bo_code = a_.rows()[0]["code"], cy_code = a_.rows()[1]["code"];
  ASSERT_NE(bo_code, cy_code);

  // Adding Bo again is refused with "Select it below to copy its code": the person does so with the mouse.
  a_.type_into(id::new_name, "bo");
  a_.click(id::add);
  a_.click_row(0);
  a_.click(id::copy);
  std::string copied;
  ASSERT_TRUE(wait_until([&] {
    auto text = invitation_clipboard::read_text();
    copied = text ? *text : "nothing";
    return copied == bo_code;
  })) << "the clipboard holds " << copied << (copied == cy_code ? " (Cy's code)" : "");
  EXPECT_EQ(a_.rows().size(), 2u);

  b_.type_into(id::own_name, "Bea");
  b_.paste_into(id::code_input);
  b_.click(id::review);
  ASSERT_TRUE(b_.answer_box("Add this person\\?", "Return")) << "no confirmation box on B\n" << b_.log();
  const std::string b_id = b_.installation_id();
  ASSERT_TRUE(wait_until([&] { return contains(b_.callable(), a_.installation_id()); })) << "B does not list A";

  // A's background checks take the pending codes in turn: Bo's is found accepted, Cy's stays pending.
  ASSERT_TRUE(wait_until([&] { return a_.rows().size() == 2 && state_of(a_.rows()[0]) == "accepted"; }, 90s));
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
  a_.click_row(1);
  ASSERT_TRUE(a_.shows(id::delete_invitation, kGrey)) << "Delete is not enabled for Cy's row";
  a_.click(id::delete_invitation);
  ASSERT_TRUE(a_.answer_box("Delete invitation\\?", "alt+y"));
  ASSERT_TRUE(wait_until([&] { return a_.rows().size() == 1; }));
  ASSERT_TRUE(a_.shows(id::add, kGreen));
  ASSERT_TRUE(a_.shows(id::delete_invitation, kDisabled)) << "the deleted row stayed selected";
  a_.click_row(0);
  EXPECT_TRUE(a_.shows(id::delete_invitation, kGrey)) << "Delete is not enabled for the Paired row";
  EXPECT_TRUE(a_.shows(id::copy, kDisabled)) << "a Paired row has no code to copy";
}

TEST_F(ContactsWindowOnScreen, ReturnPressesTheFocusedButtonButNotFromAField) {
  a_.open();
  a_.type_into(id::own_name, "Ann");
  a_.type_into(id::new_name, "Bo");
  // Return in the name field is the window's command 1, which does nothing here.
  a_.key("Return");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(a_.rows().empty());
  // Tab moves on to Add contact & create invitation; Return presses it.
  a_.key("Tab");
  a_.key("Return");
  ASSERT_TRUE(wait_until([&] { return a_.rows().size() == 1; })) << "Return did not press Add";
  EXPECT_EQ(a_.rows()[0]["label"], "Bo");
}

// Every single-line field keeps only the first of two pasted lines, however they are pasted; the names so pasted
// are the ones Add saves.
TEST_F(ContactsWindowOnScreen, APastedLineBreakEndsEveryFieldsText) {
  a_.open();
  for (int field : {id::own_name, id::new_name, id::code_input})
    for (paste_test::Way way : paste_test::kWays)
      EXPECT_EQ(a_.paste_two_lines(field, way), "Bo") << "field " << field << ", " << paste_test::name(way);
  a_.click(id::add);
  ASSERT_TRUE(wait_until([&] { return a_.rows().size() == 1; })) << "no pending row\n" << a_.log();
  EXPECT_EQ(a_.rows()[0]["label"], "Bo");
  EXPECT_EQ(platform::fs::read_file(a_.voice("pairing-name.txt")).value(), "Bo");
}

// The wheel over the saved invitations never changes their selection.
TEST_F(ContactsWindowOnScreen, TheWheelOverTheListNeverChangesItsSelection) {
  ASSERT_NO_FATAL_FAILURE(open_with_bo_and_cy_invited());
  a_.click_row(0);
  ASSERT_TRUE(a_.shows(id::delete_invitation, kGrey)) << "the row is not selected";
  for (int notch : {-1, -1, 1, 1, 1}) a_.wheel(id::list, notch);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(AppWindow::control(a_.report(), id::list)["selected"], 0);
}

// A new installation whose Add waits for the data protection key, which another start of the program is creating
// (it holds the creation lock and does not finish): each way of closing ends the process at once, its
// single-instance lock is free as soon as the window is gone, so the window opens again at once, and nothing of
// the interrupted action is left in the data folder.
TEST(ContactsWindowClosing, WhileAddWaitsForAnotherProcessCreatingTheKeyEndsAtOnce) {
  XDisplay x;
  ASSERT_TRUE(x) << "no display of the test's own (Xvfb)";
  test_support::PrivateKeyring keyring;  // empty: the first protect has a key to create
  ASSERT_TRUE(keyring.ready());
  test_support::TempDir runtime;
  std::filesystem::path lock_file;
  {
    test_support::EnvGuard session("XDG_RUNTIME_DIR", runtime.path().string());
    auto path = platform::NamedMutex::lock_path("Local\\SecureTollvaneProtectionKey");
    ASSERT_TRUE(path) << path.error().text();
    lock_file = *path;
  }
  ASSERT_TRUE(platform::fs::write_new_file(lock_file, ""));
  test_support::Process creator({"/usr/bin/flock", lock_file.string(), "/bin/sleep", "600"});
  ASSERT_TRUE(wait_until([&] {
    test_support::EnvGuard session("XDG_RUNTIME_DIR", runtime.path().string());
    auto held = platform::NamedMutex::try_acquire("Local\\SecureTollvaneProtectionKey");
    return held && !*held;
  }));
  test_support::AppWindow::Env env = keyring.environment();

  enum class Close { Sigterm, Sigint, WindowManager };
  for (Close how : {Close::Sigterm, Close::Sigint, Close::WindowManager}) {
    const char* name = how == Close::Sigterm ? "SIGTERM" : how == Close::Sigint ? "SIGINT" : "window manager's close";
    SCOPED_TRACE(name);
    test_support::TempDir data;
    auto window = std::make_unique<AppWindow>(x, std::vector<std::string>{"contacts-ui"}, env, data.path(),
                                              runtime.path());
    ASSERT_TRUE(window->wait_painted().is_object()) << window->log();
    ASSERT_TRUE(window->type_into(id::own_name, "Ann"));
    ASSERT_TRUE(window->type_into(id::new_name, "Bo"));
    ASSERT_TRUE(window->click(id::add));
    ASSERT_TRUE(window->wait_said(id::status, "Checking securely"));
    // Far inside the lock's 20 s wait by now.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(window->running());

    const pid_t pid = window->pid();
    const auto closed = std::chrono::steady_clock::now();
    if (how == Close::Sigterm) ASSERT_EQ(::kill(pid, SIGTERM), 0);
    else if (how == Close::Sigint) ASSERT_EQ(::kill(pid, SIGINT), 0);
    else ASSERT_TRUE(window->request_close());
    ASSERT_TRUE(wait_until([&] { return x.windows("Contacts & invitations", pid).empty(); }, 30s, 10ms));
    // Started as soon as the window is gone: it opens, instead of saying that one is already open.
    AppWindow again(x, {"contacts-ui"}, env, data.path(), runtime.path());
    const auto status = window->wait_exit(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
    std::cout << name << ": ended " << took.count() << " ms after the close\n";
    EXPECT_EQ(status, std::optional<int>(0)) << window->log();
    // The lock's wait alone would last 20 s; only an action that ignores the close comes near that.
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(again.wait_painted(30s).is_object()) << "the second start did not open its window\n" << again.log();
    EXPECT_TRUE(x.windows("^Contacts$", again.pid()).empty()) << "the second start says one is already open";
    EXPECT_FALSE(std::filesystem::exists(data / "SecureTollvane" / "Voice" / "device-key.dpapi"));
    EXPECT_FALSE(std::filesystem::exists(data / "SecureTollvane" / "Voice" / "pending-invitations.json"));
    ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
    EXPECT_EQ(again.wait_exit(30s), std::optional<int>(0)) << again.log();
  }
}

}  // namespace
