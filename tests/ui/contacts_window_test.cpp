// The contacts window off screen: its State driven through its controls, its workers talking to the test
// service (faults injected through the service's control API) and its boxes answered by the test.
#include "ui/pairing_desktop.h"

#include <QtCore/qnamespace.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contacts/pending_contacts.h"
#include "contacts/pending_contacts_store_lock.h"
#include "core/local_settings.h"
#include "core/unicode.h"
#include "core/voice_identity.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "platform/winsys_testing.h"
#include "support/private_display.h"
#include "support/subprocess.h"
#include "support/served_data_folder.h"
#include "support/temp_dir.h"

namespace {

// Each test process has a display, and so a clipboard, of its own.
[[maybe_unused]] const ::testing::Environment* const kOwnDisplay =
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateDisplayEnvironment);

namespace pd = pairing_desktop;
namespace ws = platform::winsys;
using json::Value;
using namespace std::chrono_literals;

// The status line right after opening. BusyIgnoresEverythingButTheListAndReturn compares with it
// again to show that ignored commands left the status as it was.
const std::string kSavedText =
    "Enter the new contact's name, then Add contact. Their pending entry is saved until acceptance or expiry. "
    "Existing contacts are preserved.";

// Builds one saved invitation. Rows differ in label, code and state alone, and the id comes from
// the code: code "C1" gives "inv-C1". The expectations in this file rest on the given state, since
// `expires` is the same in each row.
Value row(const std::string& label, const std::string& code, const std::string& state) {
  return Value{{"code", code},  {"expires", 1},         {"invitation_id", "inv-" + code},
               {"known_peers", Value::array()}, {"label", label}, {"state", state}};
}

// ---------------------------------------------------------------- rules without a window

TEST(ContactsWindowRules, EnablingTable) {
  using E = pd::EnablingInputs;
  // The four inputs stand for busy, checking, a code shown and a row selected, in that order, as
  // the case names spell out.
  struct Case {
    const char* what;
    E in;
    std::vector<bool> expected;  // Add, Copy, Review, Return, Delete
  };
  // Busy turns all five off. Otherwise Add, Review and Return are on, Copy needs a shown code, and
  // Delete needs a selected row and no running check. So {false, true, true, true} gives Copy on
  // but Delete off, although a row is selected.
  const Case cases[] = {
      {"idle, nothing shown or selected", E{false, false, false, false}, {true, false, true, true, false}},
      {"idle with a code shown", E{false, false, true, false}, {true, true, true, true, false}},
      {"idle with a selected code", E{false, false, false, true}, {true, false, true, true, true}},
      {"a check runs: no Delete", E{false, true, true, true}, {true, true, true, true, false}},
      {"busy: nothing", E{true, false, true, true}, {false, false, false, false, false}},
      {"busy while a check runs", E{true, true, true, true}, {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    std::vector<bool> got;
    // The ids must stand in the order of the `expected` columns, as the results are compared by
    // position.
    for (int id : {pd::id::add, pd::id::copy, pd::id::review, pd::id::return_to_calling, pd::id::delete_invitation})
      got.push_back(pd::enabled(id, c.in));
    EXPECT_EQ(got, c.expected) << c.what;
    // What the window applies: the same buttons in the same order, nothing else.
    std::vector<bool> applied;
    std::vector<int> ids;
    // Both vectors grow in the same step, so entry i of `ids` belongs to entry i of `applied`.
    // Comparing them separately catches a right set of flags given to the wrong buttons.
    for (const auto& e : pd::shown(c.in).enabling) ids.push_back(e.id), applied.push_back(e.enabled);
    EXPECT_EQ(applied, c.expected) << c.what;
    EXPECT_EQ(ids, (std::vector<int>{pd::id::add, pd::id::copy, pd::id::review, pd::id::return_to_calling,
                                     pd::id::delete_invitation}));
  }
}

// The first argument stands for a received code and the second for a code on display. With both,
// Review wins over Copy; with neither, Add is left.
TEST(ContactsWindowRules, DefaultButtonAndTexts) {
  EXPECT_EQ(pd::default_button(true, true), pd::id::review) << "a received code comes first";
  EXPECT_EQ(pd::default_button(true, false), pd::id::review);
  EXPECT_EQ(pd::default_button(false, true), pd::id::copy);
  EXPECT_EQ(pd::default_button(false, false), pd::id::add);

  struct Busy {
    pd::Action action;
    std::string_view route, text;
  };
  // One entry per action with its service route and the text shown while it runs. A new action
  // needs an entry here to have both checked.
  for (const Busy& b : {Busy{pd::Action::Create, "create", "Checking securely..."},
                        Busy{pd::Action::Preview, "preview", "Checking securely..."},
                        Busy{pd::Action::Accept, "accept", "Connecting both contacts..."},
                        Busy{pd::Action::Status, "status", "Checking securely..."},
                        Busy{pd::Action::Revoke, "revoke", "Deleting invitation securely..."}}) {
    EXPECT_EQ(pd::route(b.action), b.route);
    // Create, Preview and Status share one text, so the failure message names the route to tell
    // them apart.
    EXPECT_EQ(pd::busy_text(b.action), b.text) << b.route;
  }
}

// Runs a real window against a test service and a data folder of its own. Tests change the store
// or the service, act through the controls, let pump_until() drive the events and the timer, then
// read back the window, the files and the requests. Background checks stay off unless a test
// allows them, so request lists hold what the test caused.
class ContactsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here skips the test body, but GoogleTest still calls TearDown, which
    // therefore has to work without a window.
    ASSERT_TRUE(served_.ready()) << "the test service did not start";
    // The registration lasts beyond one test when several run in the same process, so the class is
    // registered when it is missing and not once per fixture.
    if (!ws::class_registered(pd::kClassName)) {
      ASSERT_TRUE(ws::register_class(pd::kClassName));
    }
    // Before the locks move to a folder of the test's own: the keyring's one wrapping key is created under a
    // lock that every process of the user shares.
    auto identity = voice_identity::Identity::prepare();
    ASSERT_TRUE(identity) << identity.error().text();
    own_id_ = identity->installation_id();
    // Created here and not as a plain member, because the identity above must be prepared while
    // the user's own runtime folder is still in force.
    runtime_ = std::make_unique<test_support::EnvGuard>("XDG_RUNTIME_DIR", locks_.path().string());
    // Stands in for the user: records the box, then gives `answer_` to a Yes/No question and Ok to
    // anything else. A test sets `answer_` before the step that opens the box. The lambda holds
    // `this`, so it must not outlive the fixture.
    ws::testing::set_box_handler([this](const ws::BoxRequest& r) {
      boxes_.push_back(r);
      return r.buttons == ws::BoxButtons::YesNo ? answer_ : ws::Answer::Ok;
    });
  }
  // The order matters. Running work finishes first, while the box handler can still answer a
  // question it raises. Then the handler goes, as it refers to this fixture, then the windows, and
  // the runtime folder guard goes last.
  void TearDown() override {
    settle();
    ws::testing::set_box_handler({});
    ws::testing::destroy_all();
    runtime_.reset();
  }

  // Seed rows and write the name file before calling this when the window should show them from
  // the start.
  void open_window() {
    auto w = pd::Window::open();
    ASSERT_TRUE(w) << w.error().text();
    win_ = std::move(*w);
    // Also tells settle() that there is a window to wait for. A test that closes the window itself
    // has to clear it.
    window_ = win_->handle();
    no_checks();
  }
  // Puts the next background check a day ahead, beyond the length of a test. Once is not enough,
  // because the window sets a new time itself after a check, so pump_until() repeats it on each
  // turn.
  void no_checks() { state().next_check = pd::Clock::now() + 24h; }

  // Replaces the whole saved list, under the store's lock. An open window goes on showing its old
  // list until it reloads, through refresh() or a due check.
  void seed(const std::vector<Value>& rows) {
    auto lock = pending_contacts::StoreLock::acquire();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(pending_contacts::save(rows));
  }
  std::filesystem::path voice(const std::string& name) const { return served_.app() / "Voice" / name; }
  std::string file(const std::string& name) const {
    auto r = platform::fs::read_file(voice(name));
    return r ? *r : "<none>";
  }

  ws::Handle control(int id) const { return ws::control_by_id(window_, id); }
  // Replaces the whole text of the field in one step. The window reacts to it as to an edit:
  // filling the code box this way makes Review the default button.
  void type(int id, const std::string& text) { ws::set_text(control(id), std::string_view(text)); }
  // Goes through the control, so a disabled button does nothing. Tests that must reach the
  // window's own rules behind a disabled button call win_->command() instead.
  void click(int id) { ws::testing::click(control(id)); }
  std::string status() const { return unicode::utf16_to_utf8_lenient(ws::text(state().at(pd::id::status))); }
  std::string field(int id) const { return unicode::utf16_to_utf8_lenient(ws::text(control(id))); }
  // Same order as the expected columns of the tables: Add, Copy, Review, Return, Delete.
  std::vector<bool> enabled() const {
    std::vector<bool> out;
    for (int id : {pd::id::add, pd::id::copy, pd::id::review, pd::id::return_to_calling, pd::id::delete_invitation}) out.push_back(ws::enabled(control(id)));
    return out;
  }
  std::vector<std::string> list() const {
    std::vector<std::string> out;
    const ws::Handle list = state().at(pd::id::list);
    for (int i = 0; i < ws::list_count(list); ++i) out.push_back(unicode::utf16_to_utf8_lenient(ws::list_row(list, i)));
    return out;
  }

  // Timer ticks until the condition holds (background checks only when the test allows them).
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    // The condition is tested last in each turn, after the events and the tick, so it sees what
    // they changed. The result is false when the limit runs out, so callers that depend on the
    // outcome assert it.
    return test_support::wait_until([&] {
      ws::process_events();
      win_->tick();
      // After the tick, so that a new time set by the tick is pushed back as well.
      if (!allow_checks_) no_checks();
      return done();
    }, limit, 10ms);
  }
  // Waits for an action and a background check alike, since both may still change the list, the
  // status and the request log.
  bool settle() {
    // Nothing to wait for: the window was not opened, was opened by the test itself, or has been
    // closed and its handle cleared.
    if (!window_) return true;
    return pump_until([this] { return !state().busy && !state().checking; });
  }
  // Routes of the signed requests the service saw, with their bodies.
  std::vector<std::pair<std::string, Value>> signed_requests() {
    // Unwraps each logged request in order: the raw body is JSON, its `payload_b64` decodes to a
    // second JSON text, and that envelope's `body` is what the window meant to send. A request
    // that fails at one of these steps is left out, so a count of these is a count of readable
    // requests.
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& r : served_.service().requests()) {
      if (!r["path"].get<std::string>().starts_with("/v2/")) continue;
      // A faulted request is logged with its raw body only.
      auto wire = json::parse(r["body"].get<std::string>());
      if (!wire || !wire->is_object() || !(*wire)["payload_b64"].is_string()) continue;
      auto payload = platform::base64::decode((*wire)["payload_b64"].get<std::string>());
      // A failed decoding becomes a failed result, so the one check below covers bad base64 and
      // bad JSON.
      auto envelope = payload ? json::parse(*payload) : platform::Result<Value>(platform::Error::other("?"));
      if (envelope && envelope->is_object()) out.emplace_back(r["path"], (*envelope)["body"]);
    }
    return out;
  }
  // Keeps the order in which the service saw the codes, which the turn-taking test relies on.
  std::vector<std::string> status_codes() {
    std::vector<std::string> out;
    for (const auto& [path, body] : signed_requests())
      if (path == "/v2/pair/status") out.push_back(body["code"]);
    return out;
  }
  void fault(Value f) { ASSERT_TRUE(served_.service().fault(f)); }

  // Declared before the window, so it is destroyed after it: members go in reverse order, and the
  // window, the environment guard and the lock folder are gone before the service and its data
  // folder.
  test_support::ServedDataFolder served_{test_support::Pointing::ThisProcess};
  test_support::TempDir locks_;
  std::unique_ptr<test_support::EnvGuard> runtime_;
  std::string own_id_;
  pd::State& state() { return win_->state(); }
  const pd::State& state() const { return win_->state(); }
  std::unique_ptr<pd::Window> win_;
  ws::Handle window_;
  // True lets a due check start during pump_until(). A test also sets `next_check` to now, as the
  // time is otherwise a day ahead.
  bool allow_checks_ = false;
  ws::Answer answer_ = ws::Answer::Yes;
  // The boxes shown so far, in order. An empty list proves that no question was asked.
  std::vector<ws::BoxRequest> boxes_;
};

TEST_F(ContactsWindow, StartsWithTheTableAndTheSavedName) {
  ASSERT_TRUE(local_settings::write(voice("pairing-name.txt"), "Ann\r\n"));
  // The last row has no label, no code and an unknown state. It must still be listed, as "Contact"
  // and as pending.
  seed({row("Ann", "AAAA-BBBB-CCCC", "pending"), row("Bob", "BBBB-CCCC-DDDD", "expired"),
        row("Cy", "CCCC-DDDD-EEEE", "accepted"), Value{{"state", "odd"}}});
  open_window();
  EXPECT_EQ(unicode::utf16_to_utf8_lenient(ws::text(window_)),
            "Secure Tollvane - Contacts & invitations - 0.6.8 beta / Renewal candidate 2");
  EXPECT_EQ(ws::client_size(window_), (ws::Size{700, 700}));
  EXPECT_EQ(field(pd::id::own_name), "Ann\r\n") << "the file's text, line end included";
  // The control holds "Ann\r\n" but field_text() trims, so the rules and the saved file work with
  // "Ann".
  EXPECT_EQ(pd::field_text(control(pd::id::own_name)), "Ann");
  EXPECT_EQ(status(), kSavedText);
  EXPECT_EQ(list(), (std::vector<std::string>{"Ann — Invitation pending", "Bob — Invitation expired", "Cy — Paired",
                                              "Contact — Invitation pending"}));
  EXPECT_EQ(ws::control_rect(control(pd::id::list)), (ws::Rect{24, 302, 664, 414}));
  EXPECT_EQ(ws::control_rect(control(pd::id::return_to_calling)), (ws::Rect{24, 618, 219, 654}));
  EXPECT_EQ(ws::font(control(pd::id::add)), ws::FontSpec{}) << "the stock GUI font";
  // Idle with no code and no selection.
  EXPECT_EQ(enabled(), (std::vector<bool>{true, false, true, true, false}));
  EXPECT_EQ(state().default_button, pd::id::add);

  // The first attempt writes the name back without its line end.
  click(pd::id::review);
  // Review saves the own name before it looks at the code box, so the file is rewritten although
  // the attempt stops here.
  EXPECT_EQ(status(), "Paste the code you received, then choose Review and accept.");
  EXPECT_EQ(file("pairing-name.txt"), "Ann");
}

TEST_F(ContactsWindow, TabGoesThroughTheControlsInTableOrder) {
  seed({row("Ann", "AAAA", "pending")});
  open_window();
  ws::testing::choose_row(state().at(pd::id::list), 0);  // Copy and Delete enabled
  ws::set_focus(control(pd::id::own_name));
  // Nine controls take part in the tab order, so the tenth entry must be the starting field again.
  // The order of the ids searched below does not matter; they serve to find which one has the
  // focus.
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) {
    ws::Handle focused;
    for (int id : {pd::id::own_name, pd::id::code_field, pd::id::code_input, pd::id::new_name, pd::id::list, pd::id::add, pd::id::review,
                   pd::id::copy, pd::id::return_to_calling, pd::id::delete_invitation})
      if (ws::has_focus(control(id))) focused = control(id);
    order.push_back(ws::control_id(focused));
    ws::testing::key(focused, Qt::Key_Tab);
  }
  // The read-only code field has no tab stop.
  EXPECT_EQ(order, (std::vector<int>{pd::id::own_name, pd::id::new_name, pd::id::add, pd::id::copy, pd::id::delete_invitation, pd::id::list,
                                     pd::id::code_input, pd::id::review, pd::id::return_to_calling, pd::id::own_name}));
}

TEST_F(ContactsWindow, AddWhileACheckRunsStartsAtOnceAndBothRepliesCount) {
  seed({row("Ann", "AAAA", "pending")});
  open_window();
  // The delay keeps the check open for 1.5 s, long enough to fill in the fields and click Add
  // while it runs.
  fault({{"route", "/v2/pair/status"}, {"action", "respond"}, {"status", 200}, {"delay_ms", 1500},
         {"body", {{"accepted", false}, {"expired", true}}}});
  allow_checks_ = true;
  state().next_check = pd::Clock::now();
  // The check is due now, so this tick starts its worker.
  win_->tick();
  ASSERT_TRUE(state().checking);
  type(pd::id::own_name, "Zoe");
  type(pd::id::new_name, "Bo");
  click(pd::id::add);
  EXPECT_TRUE(state().busy) << "started while the check runs";
  // Stops further checks from starting. The one under way still finishes, and settle() waits for
  // both it and the create.
  allow_checks_ = false;
  ASSERT_TRUE(settle());
  // Ann's change comes from the check's reply and Bo's row from the create. Had one reply
  // overwritten the other's save, one of the two would be missing here.
  EXPECT_EQ(list(), (std::vector<std::string>{"Ann — Invitation expired", "Bo — Invitation pending"}));
  EXPECT_EQ(state().default_button, pd::id::copy);
}

TEST_F(ContactsWindow, UnreadableNameFilesLeaveTheFieldEmpty) {
  // Bytes that are not valid UTF-8, then an empty file. Neither may stop the window from opening.
  for (const std::string& bytes : {std::string("\xFF\xFE"), std::string()}) {
    ASSERT_TRUE(local_settings::write(voice("pairing-name.txt"), bytes));
    // Windows of the test's own, not `win_`, since the name file is read on opening and each case
    // needs a fresh one.
    auto w = pd::Window::open();
    ASSERT_TRUE(w);
    EXPECT_EQ(unicode::utf16_to_utf8_lenient(ws::text(ws::control_by_id((*w)->handle(), pd::id::own_name))), "");
    ws::destroy((*w)->handle());
  }
}

TEST_F(ContactsWindow, NameRulesOfBothFields) {
  open_window();
  std::string e80, e81;
  // Each character is two bytes, so the 80 make 160 bytes. That this name passes shows that the
  // limit counts characters; one more "x" makes 81 and is refused.
  for (int i = 0; i < 80; ++i) e80 += "\xC3\xA9";
  e81 = e80 + "x";
  struct Case {
    const char* what;
    std::string name;
    bool valid;
  };
  // The literal with U+0085 is split before "B", because a hex escape takes in as many hex digits
  // as follow and B is one.
  const Case cases[] = {
      {"one letter", "A", true},
      {"80 two-byte characters", e80, true},
      {"81 characters", e81, false},
      {"surrounding blanks are trimmed", "   Ann  ", true},
      {"only blanks", "    ", false},
      {"empty", "", false},
      {"a tab inside", "A\tnn", false},
      {"U+0085 inside", "Ann\xC2\x85" "B", false},
      {"U+007F inside", "A\x7Fnn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The own name: Review stops at the empty code box only after it saved a valid name.
    std::error_code ec;
    std::filesystem::remove(voice("pairing-name.txt"), ec);
    type(pd::id::own_name, c.name);
    type(pd::id::code_input, "");
    click(pd::id::review);
    if (c.valid) {
      EXPECT_EQ(status(), "Paste the code you received, then choose Review and accept.");
      // What is saved is the trimmed name: "   Ann  " is stored as "Ann".
      EXPECT_EQ(file("pairing-name.txt"), std::string(unicode::trim(c.name)));
    } else {
      EXPECT_EQ(status(), "Enter your name above first (1–80 characters).");
      EXPECT_EQ(file("pairing-name.txt"), "<none>");
    }
    // The new contact's name, with an invalid own name so a valid one stops at the next rule.
    type(pd::id::own_name, "");
    type(pd::id::new_name, c.name);
    click(pd::id::add);
    // The new contact's name is checked before the own name. With the own name empty, a valid
    // contact name shows up as the complaint about the own name, and the click never reaches the
    // service.
    EXPECT_EQ(status(), c.valid ? "Enter your name above first (1–80 characters)."
                                : "Enter the NEW CONTACT'S name above (1–80 characters).");
  }
  // All cases were stopped by the window's own rules, before a request was sent.
  EXPECT_TRUE(signed_requests().empty());
}

TEST_F(ContactsWindow, FieldReadsStopAt255UnitsAndReplaceLoneSurrogates) {
  open_window();
  ws::set_text(control(pd::id::new_name), std::u16string(300, u'a'));
  EXPECT_EQ(pd::field_text(control(pd::id::new_name)), std::string(255, 'a'));
  // A pair cut at the limit leaves a lone high surrogate.
  std::u16string cut(254, u'b');
  // The emoji takes two UTF-16 units, so the text has 256. A read of 255 keeps the 254 letters and
  // the first half of the pair.
  cut += u"\U0001F600";
  ws::set_text(control(pd::id::new_name), cut);
  // The half pair has no UTF-8 form, so it comes out as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(pd::field_text(control(pd::id::new_name)), std::string(254, 'b') + "\xEF\xBF\xBD");
}

TEST_F(ContactsWindow, DuplicateLabelsCompareAsciiCaseOnly) {
  struct Case {
    const char* what;
    Value existing;
    std::string typed;
    bool refused;
  };
  // A name is refused when a pending row has it as a string label, after trimming and with A-Z
  // equal to a-z. "É" and "é" stay different, accepted and expired rows block nothing, and the
  // number 7 does not match a typed "7".
  const Case cases[] = {
      {"same name", row("Ann", "C1", "pending"), "Ann", true},
      {"other ASCII case", row("Ann", "C1", "pending"), "aNN", true},
      {"typed with blanks", row("Ann", "C1", "pending"), "  ann ", true},
      {"non-ASCII case differs", row("\xC3\x89mile", "C1", "pending"), "\xC3\xA9mile", false},
      {"longer", row("Ann", "C1", "pending"), "Anna", false},
      {"accepted row", row("Ann", "C1", "accepted"), "ann", false},
      {"expired row", row("Ann", "C1", "expired"), "ann", false},
      {"label not a string", Value{{"code", "C1"}, {"label", 7}, {"state", "pending"}}, "7", false},
  };
  open_window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The window is open already and is not told to reload, so a refusal shows that Add goes by
    // the saved rows at the time of the click.
    seed({c.existing});
    type(pd::id::own_name, "");  // a name that passes goes on to the own-name rule
    type(pd::id::new_name, c.typed);
    click(pd::id::add);
    EXPECT_EQ(status(), c.refused ? "That name already has a pending invitation. Select it below to copy its code."
                                  : "Enter your name above first (1–80 characters).");
  }
}

TEST_F(ContactsWindow, SelectionRules) {
  seed({row("Ann", "AAAA", "pending"), row("Bob", "BBBB", "accepted"), row("Cy", "CCCC", "expired"),
        Value{{"code", 12}, {"label", "Di"}, {"state", "pending"}}});
  open_window();
  struct Case {
    int index;
    std::string code_field;
    bool copy, remove;
  };
  // Index 0 comes twice: after rows without a code to copy, choosing Ann again must bring her code
  // and both buttons back.
  const Case cases[] = {
      {0, "AAAA", true, true},   // pending: its code, Copy and Delete
      {1, "", false, true},      // accepted: no code to copy, still deletable
      {2, "", false, true},      // expired: the same
      {3, "", false, false},     // no string code: nothing to copy or delete
      {0, "AAAA", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    ws::testing::choose_row(state().at(pd::id::list), c.index);
    EXPECT_EQ(field(pd::id::code_field), c.code_field);
    EXPECT_EQ(ws::enabled(control(pd::id::copy)), c.copy);
    EXPECT_EQ(ws::enabled(control(pd::id::delete_invitation)), c.remove);
  }
  // A reload keeps the selection on the same code wherever its row went.
  seed({row("Cy", "CCCC", "expired"), row("Ann", "AAAA", "pending")});
  // Ann was chosen last, at index 0, and now stands second. The selection must follow her code to
  // index 1 and not stay on the first row, which is now Cy.
  state().refresh();
  EXPECT_EQ(ws::list_selection(state().at(pd::id::list)), 1);
  // A selected row that has gone leaves nothing selected.
  seed({row("Cy", "CCCC", "expired")});
  state().refresh();
  // With AAAA gone from the store, the selection must not pass to Cy, or Delete would act on a row
  // the user never chose.
  EXPECT_EQ(ws::list_selection(state().at(pd::id::list)), std::nullopt);
  EXPECT_FALSE(state().selected_code());
  click(pd::id::copy);  // still enabled with the code on display
  state().code.clear();
  state().enable_buttons();
  EXPECT_FALSE(ws::enabled(control(pd::id::delete_invitation)));
}

TEST_F(ContactsWindow, EnablingInBusyCheckingAndIdle) {
  seed({row("Ann", "AAAA", "pending")});
  open_window();
  struct Case {
    bool busy, checking, code, selected;
    std::vector<bool> expected;  // 301, 303, 302, 304, 305
  };
  const Case cases[] = {
      {true, false, true, true, {false, false, false, false, false}},
      {true, true, true, true, {false, false, false, false, false}},
      {false, true, true, true, {true, true, true, true, false}},
      {false, true, false, false, {true, false, true, true, false}},
      {false, false, true, true, {true, true, true, true, true}},
      {false, false, false, true, {true, false, true, true, true}},
      {false, false, true, false, {true, true, true, true, false}},
  };
  for (const auto& c : cases) {
    // Selection and code are set apart from each other, and the code after the selection, to reach
    // mixes such as a selected row with no code shown.
    ws::list_select(state().at(pd::id::list), c.selected ? std::optional<int>(0) : std::nullopt);
    state().busy = c.busy;
    state().checking = c.checking;
    state().code = c.code ? "AAAA" : "";
    state().enable_buttons();
    EXPECT_EQ(enabled(), c.expected) << c.busy << c.checking << c.code << c.selected;
  }
  // These flags were set by hand and no worker will clear them. Left on, they would hold settle()
  // in TearDown for its full 30 s.
  state().busy = state().checking = false;
}

TEST_F(ContactsWindow, BusyIgnoresEverythingButTheListAndReturn) {
  seed({row("Ann", "AAAA", "pending")});
  open_window();
  // Set by hand, so no action is really running and the state stays busy until the test clears it.
  state().busy = true;
  ws::testing::choose_row(state().at(pd::id::list), 0);
  EXPECT_EQ(field(pd::id::code_field), "AAAA") << "the list answers while busy";
  ws::testing::type_text(control(pd::id::code_input), u"X");
  EXPECT_EQ(state().default_button, pd::id::add) << "the code box does not";
  // Sent straight to the window, so that the result does not depend on whether the buttons are
  // enabled: the window itself must ignore both while busy.
  win_->command(window_, pd::id::delete_invitation, ws::notify::clicked);
  win_->command(window_, pd::id::add, ws::notify::clicked);
  EXPECT_EQ(status(), kSavedText);
  state().busy = false;
  ws::testing::type_text(control(pd::id::code_input), u"Y");
  EXPECT_EQ(state().default_button, pd::id::review);
  ws::set_text(control(pd::id::code_input), u"");
  // Emptying the code box removes the reason for Review. The next choice is Copy, since AAAA from
  // the chosen row is still shown.
  EXPECT_EQ(state().default_button, pd::id::copy) << "a code is on display";
  state().checking = true;
  win_->command(window_, pd::id::delete_invitation, ws::notify::clicked);
  EXPECT_TRUE(boxes_.empty()) << "no delete while a check runs";
  state().checking = false;
  state().busy = true;  // an action is running: Return still closes at once
  win_->command(window_, pd::id::return_to_calling, ws::notify::clicked);
  EXPECT_FALSE(ws::exists(window_));
  EXPECT_FALSE(win_->attached());
  // The window is gone while `busy` is still set, so without this settle() in TearDown would go on
  // pumping a closed window until its limit.
  window_ = {};
}

TEST_F(ContactsWindow, CreateSendsItsBodyAndShowsTheNewCode) {
  open_window();
  type(pd::id::own_name, "Zoe");
  type(pd::id::new_name, "Ann");
  click(pd::id::add);
  // Nothing has been pumped since the click, so the busy state, its text and the disabled buttons
  // must be set by the click itself.
  EXPECT_TRUE(state().busy);
  EXPECT_EQ(status(), "Checking securely...");
  EXPECT_EQ(enabled(), (std::vector<bool>(5, false)));
  ASSERT_TRUE(settle());
  auto requests = signed_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "/v2/pair/create");
  // `name` is the own name, Zoe. The new contact's name, Ann, is not sent: it is found as the
  // label of the saved row below.
  EXPECT_EQ(requests[0].second,
            (Value{{"code", ""}, {"name", "Zoe"}, {"peer", ""}, {"preserve_pending", true}}));
  auto rows = pending_contacts::load();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["label"], "Ann");
  EXPECT_EQ(field(pd::id::code_field), (*rows)[0]["code"].get<std::string>());
  EXPECT_EQ(status(), "Ann saved as Invitation pending. Copy this code and send it privately. Valid for 24 hours.");
  EXPECT_EQ(state().default_button, pd::id::copy);
  EXPECT_FALSE(state().success) << "blue, not green";
  EXPECT_EQ(list(), (std::vector<std::string>{"Ann — Invitation pending"}));
  EXPECT_EQ(field(pd::id::new_name), "Ann");
  EXPECT_GT(state().next_check, pd::Clock::now());

  // The row's code turns up in the status turn; the service says it is still open.
  allow_checks_ = true;
  state().next_check = pd::Clock::now();
  // Waits for the request and for the worker's end. The request alone would let the test read the
  // status before the reply was handled.
  ASSERT_TRUE(pump_until([this] { return !status_codes().empty() && !state().checking; }));
  EXPECT_EQ(status_codes(), (std::vector<std::string>{(*rows)[0]["code"].get<std::string>()}));
  EXPECT_EQ(status(), "Ann saved as Invitation pending. Copy this code and send it privately. Valid for 24 hours.")
      << "a check of an open code shows nothing";
}

TEST_F(ContactsWindow, ServiceFailuresShowTheirSentenceAndKeepEverything) {
  const std::string details = "Could not complete pairing. Check your connection and retry. Details: ";
  struct Case {
    const char* what;
    Value fault;
    std::string text;  // exact, or the prefix when it ends with "Details: "
  };
  // The first three errors have sentences of their own. The rest show the general text followed by
  // details, exact where the reply fixes them and otherwise checked as a prefix. The two malformed
  // replies with status 200 count as failures too.
  const Case cases[] = {
      {"rate limit", {{"action", "respond"}, {"status", 429}, {"body", {{"error", "pair_rate_limit"}}}},
       "Too many attempts. Wait a minute before retrying. New codes are limited to ten per hour."},
      {"name refused", {{"action", "respond"}, {"status", 400}, {"body", {{"error", "pair_name"}}}},
       "Enter your name (1–80 characters)."},
      {"old server", {{"action", "respond"}, {"status", 404}, {"body", {{"error", "not_found"}}}},
       "The pairing server needs the Candidate 6 update. Contact your administrator."},
      {"unknown code", {{"action", "respond"}, {"status", 409}, {"body", {{"error", "PAIR_SELF"}}}},
       details + "PAIR_SELF"},
      {"error without a code", {{"action", "respond"}, {"status", 500}, {"body", "oops"}}, details},
      {"reply not an object", {{"action", "respond"}, {"status", 200}, {"body", Value::array({1, 2})}},
       details + "Enter a new contact name (1–80 characters)"},
      {"code not a string", {{"action", "respond"}, {"status", 200}, {"body", {{"code", 5}, {"invitation_id", "i"}}}},
       details + "Enter a new contact name (1–80 characters)"},
      {"oversized reply", {{"action", "respond"}, {"status", 200}, {"body_size", 2'000'001}}, details},
      {"dropped connection", {{"action", "drop"}, {"status", 200}}, details},
      {"slower than the time limit", {{"action", "handle"}, {"delay_ms", 9000}}, details},
  };
  seed({row("Old", "OOOO-OOOO-OOOO", "pending")});
  // The file's exact bytes, so that even a rewrite of the same rows in another form would count as
  // a change.
  const std::string pending_before = file("pending-invitations.json");
  open_window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because the route is added to it and the cases are const.
    Value f = c.fault;
    f["route"] = "/v2/pair/create";
    fault(f);
    type(pd::id::own_name, "Zoe");
    type(pd::id::new_name, "Ann");
    type(pd::id::code_input, "");
    click(pd::id::add);
    ASSERT_TRUE(settle());
    if (c.text.ends_with("Details: ")) {
      EXPECT_TRUE(status().starts_with(c.text)) << status();
      // A prefix match alone would also pass with nothing after "Details: ".
      EXPECT_GT(status().size(), c.text.size()) << "the details follow";
    } else {
      EXPECT_EQ(status(), c.text);
    }
    EXPECT_EQ(file("pending-invitations.json"), pending_before);
    EXPECT_EQ(field(pd::id::own_name), "Zoe");
    EXPECT_EQ(field(pd::id::new_name), "Ann");
    // Copy and Delete are off because no code is shown and no row is selected, not because the
    // window is still busy.
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, true, true, false})) << "usable again";
    EXPECT_EQ(list(), (std::vector<std::string>{"Old — Invitation pending"}));
  }
}

TEST_F(ContactsWindow, PreviewAsksAndNoAddsNobody) {
  open_window();
  // The reply has no name and its peer is a number. The question must still appear, with "Unnamed
  // person" in place of the name.
  fault({{"route", "/v2/pair/preview"}, {"action", "respond"}, {"status", 200}, {"body", {{"peer", 3}}}});
  answer_ = ws::Answer::No;
  type(pd::id::own_name, "Zoe");
  type(pd::id::code_input, " abcd-efgh-jklm ");
  EXPECT_EQ(state().default_button, pd::id::review);
  click(pd::id::review);
  // The box alone is not enough: the answer is handled after it, and the status is final once the
  // window is no longer busy.
  ASSERT_TRUE(pump_until([this] { return !boxes_.empty() && !state().busy; }));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].caption, u"Add this person?");
  EXPECT_EQ(boxes_[0].owner, window_);
  EXPECT_EQ(boxes_[0].icon, ws::BoxIcon::Question);
  EXPECT_EQ(unicode::utf16_to_utf8_lenient(boxes_[0].text),
            "Connect with Unnamed person?\n\nAccept only if this code came from the person you intend to call. "
            "Names are supplied by users.\n\nAccepting adds each of you to the other's contacts. It does not start "
            "a call.");
  EXPECT_EQ(status(), "Not accepted. No contacts were added.");
  EXPECT_EQ(file("pending-invitations.json"), "<none>");
  auto requests = signed_requests();
  // The preview is the one request, so answering No sent no accept.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second["code"], "abcd-efgh-jklm") << "sent trimmed";
}

TEST_F(ContactsWindow, AcceptAfterYesShowsTheContactAndTurnsReturnGreen) {
  open_window();
  // Both replies are set up before the click, as a Yes leads from the preview to the accept within
  // the same pump_until().
  fault({{"route", "/v2/pair/preview"}, {"action", "respond"}, {"status", 200},
         {"body", {{"name", "Bo"}, {"peer", "seat-bo"}}}});
  fault({{"route", "/v2/pair/accept"}, {"action", "respond"}, {"status", 200}, {"body", {{"name", "Bo"}}}});
  type(pd::id::own_name, "Zoe");
  type(pd::id::code_input, "ABCD-EFGH-JKLM");
  click(pd::id::review);
  ASSERT_TRUE(pump_until([this] { return signed_requests().size() == 2 && !state().busy; }));
  auto requests = signed_requests();
  EXPECT_EQ(requests[1].first, "/v2/pair/accept");
  // The peer comes from the preview's reply and the name is the own name, so the accept refers to
  // the person shown in the question.
  EXPECT_EQ(requests[1].second,
            (Value{{"code", "ABCD-EFGH-JKLM"}, {"name", "Zoe"}, {"peer", "seat-bo"}, {"preserve_pending", true}}));
  EXPECT_EQ(status(), "Connected with Bo. Both contacts are saved. Next: Return to calling and choose your contact.");
  EXPECT_EQ(state().default_button, pd::id::return_to_calling);
  EXPECT_TRUE(state().success);
  // The green default button, as drawn.
  const ws::Image shot = ws::testing::render(control(pd::id::return_to_calling));
  // One pixel close to the corner is enough to tell the green fill.
  EXPECT_EQ(shot.at(3, 3), ws::Color::hex(0x207535));
}

TEST_F(ContactsWindow, StatusRepliesOfOtherCodesOnlyRefreshTheList) {
  seed({row("Ann", "AAAA", "pending"), row("Bob", "BBBB", "pending")});
  open_window();
  ws::testing::choose_row(state().at(pd::id::list), 0);
  // Puts a marker text in the status line. If Bob's reply touched the status, "shown" would be
  // gone below.
  state().progress(pd::id::copy, false, "shown");
  fault({{"route", "/v2/pair/status"}, {"action", "respond"}, {"status", 200},
         {"body", {{"accepted", true}, {"expired", false}, {"peer", "seat-bob"}}}});
  // The index counts the pending codes from 0, so 1 picks BBBB while AAAA stays the code on
  // display.
  state().check_index = 1;  // Bob's turn
  allow_checks_ = true;
  state().next_check = pd::Clock::now();
  ASSERT_TRUE(pump_until([this] { return !status_codes().empty() && !state().checking; }));
  EXPECT_EQ(status_codes(), (std::vector<std::string>{"BBBB"}));
  EXPECT_EQ(list(), (std::vector<std::string>{"Ann — Invitation pending", "Bob — Paired"}));
  EXPECT_EQ(status(), "shown");
  EXPECT_EQ(field(pd::id::code_field), "AAAA");
  auto requests = signed_requests();
  EXPECT_EQ(requests.back().first, "/v2/poll") << "an accepted code fetches the contacts";
}

TEST_F(ContactsWindow, StatusOfTheShownCodeClearsIt) {
  struct Case {
    Value reply;
    std::string text;
    int default_button;
    bool success;
    std::string listed;
  };
  // Each reply leaves out a field that does not matter for its outcome: `expired` in the first,
  // `peer` in the second.
  const Case cases[] = {
      {{{"accepted", true}, {"peer", "seat-x"}}, "Invitation accepted. Contact saved; existing contacts preserved.",
       pd::id::return_to_calling, true, "Ann — Paired"},
      {{{"accepted", false}, {"expired", true}}, "Invitation expired. Its name remains in the list.", pd::id::add,
       false, "Ann — Invitation expired"},
  };
  open_window();
  for (const auto& c : cases) {
    // The case before left Ann paired, and a check covers pending rows alone, so she is made
    // pending again.
    seed({row("Ann", "AAAA", "pending")});
    state().refresh();
    ws::list_select(state().at(pd::id::list), std::nullopt);
    ws::testing::choose_row(state().at(pd::id::list), 0);
    // Needed for the wait below, which ends when the code is empty: without a code at the start it
    // would end before any check had run.
    ASSERT_EQ(state().code, "AAAA");
    fault({{"route", "/v2/pair/status"}, {"action", "respond"}, {"status", 200}, {"body", c.reply}});
    allow_checks_ = true;
    state().next_check = pd::Clock::now();
    ASSERT_TRUE(pump_until([this] { return state().code.empty() && !state().checking; }));
    allow_checks_ = false;
    EXPECT_EQ(status(), c.text);
    EXPECT_EQ(field(pd::id::code_field), "");
    EXPECT_EQ(state().default_button, c.default_button);
    EXPECT_EQ(state().success, c.success);
    EXPECT_EQ(list(), (std::vector<std::string>{c.listed}));
  }
}

TEST_F(ContactsWindow, BackgroundChecksTakeThePendingCodesInTurn) {
  open_window();
  allow_checks_ = true;
  // Nothing pending: the list is reloaded on the check, no worker starts.
  state().next_check = pd::Clock::now();
  win_->tick();
  EXPECT_FALSE(state().checking);
  // The next check is due 10 s later; 9 s leaves room for the time the test itself takes.
  EXPECT_GT(state().next_check, pd::Clock::now() + 9s);
  // Three of the five rows take part. CX is accepted and the code 9 is not a string, so the turn
  // is C1, C2, C3.
  seed({row("A", "C1", "pending"), row("X", "CX", "accepted"), row("B", "C2", "pending"),
        Value{{"code", 9}, {"state", "pending"}}, row("C", "C3", "pending")});
  win_->tick();
  EXPECT_TRUE(list().empty()) << "not before its time";
  std::vector<std::string> expected;
  // Makes a check due, starts it with one tick and waits for its failure. The service does not
  // know these codes, so the rows stay pending and the turn can go round.
  auto one_check = [&](const std::string& code) {
    state().next_check = pd::Clock::now();
    win_->tick();
    EXPECT_TRUE(state().checking);
    expected.push_back(code);
    // The failed check (unknown code) is shown and the next one waits 10 s.
    ASSERT_TRUE(pump_until([&] { return !state().checking; }));
    EXPECT_TRUE(status().starts_with("Invitation check failed; will retry. That pairing code was not found."))
        << status();
    EXPECT_GT(state().next_check, pd::Clock::now() + 9s);
    // A tick right after the failure must not start another check before the 10 s are over.
    win_->tick();
    EXPECT_FALSE(state().checking);
  };
  // Two full rounds, to show that the turn starts again at C1 after C3.
  for (const char* code : {"C1", "C2", "C3", "C1", "C2", "C3"}) one_check(code);
  EXPECT_EQ(list().size(), 5u);
  // A new pending row joins the turn at the next check.
  auto rows = pending_contacts::load();
  ASSERT_TRUE(rows);
  rows->push_back(row("D", "C4", "pending"));
  seed(*rows);
  // The turn is a running count taken modulo the number of pending codes. Six checks are done and
  // there are now four codes: 6 mod 4 = 2 is C3, 7 mod 4 = 3 is C4 and 8 mod 4 = 0 is C1.
  for (const char* code : {"C3", "C4", "C1"}) one_check(code);
  // The service's own log confirms the order, with no check skipped, repeated or sent for the
  // other two rows.
  EXPECT_EQ(status_codes(), expected);
}

TEST_F(ContactsWindow, DeleteAsksWithNoAsDefault) {
  seed({row("Ann", "AAAA", "pending")});
  open_window();
  click(pd::id::delete_invitation);
  EXPECT_TRUE(boxes_.empty()) << "disabled without a selection";
  // Reaches the window past the disabled button, so its own rule for a missing selection has to
  // answer.
  win_->command(window_, pd::id::delete_invitation, ws::notify::clicked);
  EXPECT_EQ(status(), "Select a saved invitation first.");

  ws::testing::choose_row(state().at(pd::id::list), 0);
  answer_ = ws::Answer::No;
  click(pd::id::delete_invitation);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].caption, u"Delete invitation?");
  // The box opens with No as its default, so pressing Enter without reading keeps the invitation.
  EXPECT_TRUE(boxes_[0].no_is_default);
  EXPECT_EQ(unicode::utf16_to_utf8_lenient(boxes_[0].text),
            "Delete the invitation for Ann?\n\nAn unused code will stop working. This removes the saved invitation "
            "entry and keeps any existing contact.");
  EXPECT_EQ(status(), "Invitation kept.");
  EXPECT_FALSE(state().busy);
  // The question comes before any request, so a No leaves the code working at the service.
  EXPECT_TRUE(signed_requests().empty());
}

TEST_F(ContactsWindow, RevokeRepliesThatDoNotConfirmKeepTheRow) {
  struct Case {
    const char* what;
    Value reply;
    std::string text;
    std::vector<std::string> listed;
  };
  const std::string details = "Could not complete pairing. Check your connection and retry. Details: ";
  // The row goes when the reply has `inactive` true and `accepted` false. Without `accepted`, or
  // with `inactive` false, the deletion is not confirmed. An accepted invitation also needs its
  // contacts in the reply, or the row is kept.
  const Case cases[] = {
      {"no accepted", {{"inactive", true}}, details + "Server update required: invitation was not deleted",
       {"Ann — Invitation pending"}},
      {"not inactive", {{"inactive", false}, {"accepted", false}},
       details + "Server update required: invitation was not deleted", {"Ann — Invitation pending"}},
      {"accepted without contacts", {{"inactive", true}, {"accepted", true}, {"peer", "seat-x"}},
       details + "Incomplete server response; invitation retained", {"Ann — Invitation pending"}},
      {"deleted unused", {{"inactive", true}, {"accepted", false}},
       "Invitation deleted. The unused code can no longer be accepted. Existing contacts are preserved.", {}},
  };
  open_window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed({row("Ann", "AAAA", "pending")});
    state().refresh();
    ws::testing::choose_row(state().at(pd::id::list), 0);
    fault({{"route", "/v2/pair/revoke"}, {"action", "respond"}, {"status", 200}, {"body", c.reply}});
    // The default answer is Yes, so the click goes through the question to the request.
    click(pd::id::delete_invitation);
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), c.text);
    // Reloads from the store, so the list shows what was saved and not just what the window
    // displayed after the reply.
    state().refresh();
    EXPECT_EQ(list(), c.listed);
  }
  // Holds for the last case, the one that deletes the invitation whose code was on display.
  EXPECT_EQ(field(pd::id::code_field), "") << "the deleted code left the code field";
}

}  // namespace
