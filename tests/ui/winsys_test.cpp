/*
 * Exercises the window layer through real Qt widgets: windows, controls, timers, boxes, dialogs,
 * signals and images. Most tests build a window with a recording owner, cause events through
 * ws::testing or a timer, and compare the owner's log, so both the notices and their order are
 * pinned. Calls that block in a loop of their own, such as a message box, are answered from a
 * QTimer started beforehand, which fires inside that loop. Small owner subclasses react within a
 * callback, for instance by destroying the window, to check that the layer survives it.
 */
#include <signal.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "window_fixture.h"

namespace ui_test {
namespace {

using ws::Handle;

struct Win {
  RecordingOwner owner;
  Handle h;
};

// Registers a new class for each window, because registering the same name twice fails. The checks
// are EXPECTs, as gtest's ASSERTs cannot be used in a function that returns a value; after a
// failure the caller gets an empty handle.
Handle make_window(ws::Owner* owner, ws::Size client = {400, 300}, bool vscroll = false) {
  std::string cls = fresh_class();
  EXPECT_TRUE(ws::register_class(cls).ok());
  auto w = ws::create_window(ws::WindowSpec{cls, u"test", client, true, vscroll}, owner);
  EXPECT_TRUE(w.ok());
  return w.ok() ? *w : Handle{};
}

// Adds the visible style to whatever the caller asks for. Controls made with the default rectangle
// lie on top of each other, which does no harm where events are sent to a handle and not to a
// position.
Handle make_control(Handle parent, std::string cls, int id, std::uint32_t style = 0, ws::Rect r = {0, 0, 100, 30}) {
  ws::ControlSpec spec;
  spec.class_name = std::move(cls);
  spec.id = id;
  spec.style = style | ws::style::visible;
  spec.rect = r;
  auto c = ws::create_control(parent, spec);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : Handle{};
}

using WinsysTest = WindowTest;

TEST_F(WinsysTest, ClassRegistersOnceAndWindowsNeedARegisteredClass) {
  std::string cls = fresh_class();
  ASSERT_TRUE(ws::register_class(cls).ok());
  auto again = ws::register_class(cls);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), platform::ErrorKind::AlreadyExists);

  auto w = ws::create_window(ws::WindowSpec{"NeverRegistered", u"x", {10, 10}}, nullptr);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), platform::ErrorKind::NotFound);

  // Each refusal has a single cause: here a known class without a parent, below a real parent with
  // a class the layer does not offer.
  auto bad = ws::create_control(Handle{}, ws::ControlSpec{"BUTTON", u"x", 0, 1, false, {}});
  EXPECT_FALSE(bad.ok());
  RecordingOwner o;
  Handle h = make_window(&o);
  auto unknown = ws::create_control(h, ws::ControlSpec{"SCROLLBAR", u"x", 0, 1, false, {}});
  EXPECT_FALSE(unknown.ok());
}

TEST_F(WinsysTest, ClientSizeAndControlGeometryArePhysicalPixels) {
  RecordingOwner o;
  Handle h = make_window(&o, {640, 480}, true);
  EXPECT_EQ(ws::client_size(h), (ws::Size{640, 480}));  // the scroll bar sits outside the client area
  // The rectangle holds edges, not a size: left 13, top 17, right 113, bottom 57, so the button is
  // 100 by 40.
  Handle b = make_control(h, "BUTTON", 5, 0, {13, 17, 113, 57});
  EXPECT_EQ(ws::control_rect(b), (ws::Rect{13, 17, 113, 57}));
  EXPECT_EQ(ws::control_id(b), 5);
  EXPECT_EQ(ws::control_by_id(h, 5), b);
  EXPECT_EQ(ws::parent(b), h);
  EXPECT_EQ(ws::kind(b), ws::ControlKind::Button);
  EXPECT_TRUE(ws::visible(b));
  ws::show(b, false);
  EXPECT_FALSE(ws::visible(b));
}

TEST_F(WinsysTest, ButtonClickArrivesAsCommandWithItsId) {
  RecordingOwner o;
  Handle h = make_window(&o);
  Handle b = make_control(h, "BUTTON", 231, ws::style::tabstop);
  ws::testing::click(b);
  // A log entry holds the control's id and then the notification code, which is 0 for a click.
  ASSERT_EQ(o.log, (std::vector<std::string>{"command 231 0"}));

  ws::enable(b, false);
  ws::testing::click(b);
  EXPECT_EQ(o.log.size(), 1u) << "a disabled button sends nothing";
}

TEST_F(WinsysTest, ListsNotifyUserChoicesOnlyAndEditsNotifyChanges) {
  RecordingOwner o;
  Handle h = make_window(&o);
  Handle list = make_control(h, "LISTBOX", 210, ws::style::lbs_notify);
  Handle combo = make_control(h, "COMBOBOX", 211, ws::style::cbs_dropdownlist);
  Handle edit = make_control(h, "EDIT", 220, ws::style::es_autohscroll);
  for (Handle l : {list, combo}) {
    EXPECT_EQ(ws::list_add(l, u"a"), 0);
    EXPECT_EQ(ws::list_add(l, u"b"), 1);
    // A Qt combo box makes the first row it receives current by itself, so the combo is the harder
    // case here.
    EXPECT_EQ(ws::list_selection(l), std::nullopt) << "adding rows selects nothing";
    ws::list_select(l, 1);
    EXPECT_EQ(ws::list_selection(l), 1);
    EXPECT_EQ(ws::list_row(l, 1), u"b");
  }
  EXPECT_TRUE(o.log.empty()) << "programmatic changes are not notified";

  // choose_row acts as the user, unlike list_select above, and so sends the notice with code 1.
  ws::testing::choose_row(list, 0);
  ws::testing::choose_row(combo, 0);
  EXPECT_EQ(o.log, (std::vector<std::string>{"command 210 1", "command 211 1"}));
  ws::list_clear(list);
  EXPECT_EQ(ws::list_count(list), 0);
  EXPECT_EQ(ws::list_selection(list), std::nullopt);

  o.log.clear();
  ws::edit_limit(edit, 3);
  // Six characters are typed against a limit of three: the text is cut to the first three, and the
  // whole input gives one notice, not one for each character.
  ws::testing::type_text(edit, u"abcdef");
  EXPECT_EQ(ws::text(edit), u"abc");
  EXPECT_EQ(o.log, (std::vector<std::string>{"command 220 768"}));
  // The explicit length of 4 takes the zero and the z into the string; without it the literal
  // would already end at xy.
  ws::set_text(edit, std::u16string(u"xy\0z", 4));
  EXPECT_EQ(ws::text(edit), u"xy") << "text stops at the first zero unit";
}

TEST_F(WinsysTest, TextsGoToControlsInUtf8) {
  RecordingOwner o;
  Handle w = make_window(&o);
  Handle label = make_control(w, "STATIC", 230);
  struct Case {
    std::string utf8;
    std::u16string shown;
  };
  // The four-byte case is code point 0x1F600. Less 0x10000 that is 0xF600, whose upper ten bits
  // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
  const Case cases[] = {
      {"plain", u"plain"},
      {"", u""},
      {"\xC3\xA9\xE2\x82\xAC \xE2\x80\x94", u"\u00E9\u20AC \u2014"},
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},  // a surrogate pair
      {std::string("ab\0cd", 5), u"ab"},                        // text stops at the first zero
  };
  // The same label is used throughout, so the empty text also has to clear the one before it.
  for (const auto& c : cases) {
    ws::set_text(label, std::string_view(c.utf8));
    EXPECT_EQ(ws::text(label), c.shown) << c.utf8;
  }
  ws::set_text(w, "Secure Tollvane \xC2\xB7 test");
  EXPECT_EQ(ws::text(w), u"Secure Tollvane \u00B7 test") << "a window's title too";
}

// Tells which row the list says is selected when its notice arrives.
class SelectionOwner : public RecordingOwner {
 public:
  // Has to be set before the first notice arrives, since command() asks this list for its
  // selection.
  Handle list;
  void command(Handle window, int id, int notification) override {
    // The base class adds the entry first; the row is then appended to that entry, so the order of
    // these steps matters.
    RecordingOwner::command(window, id, notification);
    auto row = ws::list_selection(list);
    log.back() += " row " + (row ? std::to_string(*row) : std::string("none"));
  }
};

TEST_F(WinsysTest, AListsNoticeComesOnceTheChosenRowIsSelected) {
  SelectionOwner o;
  Handle h = make_window(&o);
  o.list = make_control(h, "LISTBOX", 14, ws::style::lbs_notify | ws::style::tabstop, {0, 0, 200, 120});
  for (auto row : {u"Bo", u"Cy", u"Di"}) ws::list_add(o.list, row);
  ws::list_select(o.list, 2);
  ws::testing::choose_row(o.list, 0);  // a click makes the row current before it selects it
  ws::testing::choose_row(o.list, 0);  // the selected row again: no change, no notice
  ws::testing::key(o.list, Qt::Key_Down);  // the keyboard selects before it moves the current row
  // From row 2 the first choice gives row 0, the repeated one gives nothing, and the Down key
  // moves from row 0 to row 1.
  EXPECT_EQ(o.log, (std::vector<std::string>{"command 14 1 row 0", "command 14 1 row 1"}));
  o.log.clear();
  ws::list_clear(o.list);
  ws::list_add(o.list, u"Bo");
  ws::list_select(o.list, 0);
  // The message is built only when the check fails, so front() is not called on an empty log.
  EXPECT_TRUE(o.log.empty()) << o.log.front();
}

TEST_F(WinsysTest, TimerMessagesArriveThroughTheLoop) {
  RecordingOwner o;
  o.quit_on_timer = true;
  Handle h = make_window(&o);
  ASSERT_TRUE(ws::set_timer(h, 7, 1).ok());
  ASSERT_TRUE(ws::set_timer(h, 99, 60000).ok());  // far off: the loop ends by timer 7
  // The loop's result is the id of the timer that ended it, which shows that timer 7 did and not
  // timer 99.
  EXPECT_EQ(ws::run_loop(), 7);
  EXPECT_EQ(o.log.front(), "timer 7");
  ws::kill_timer(h, 7);

  // A handle that names no window is refused instead of starting a timer nobody would hear.
  EXPECT_FALSE(ws::set_timer(Handle{12345}, 1, 10).ok());
}

TEST_F(WinsysTest, QuitPostedBeforeTheLoopEndsItAtOnce) {
  // The request has to be remembered, since no loop is running yet that could end.
  ws::post_quit(3);
  EXPECT_EQ(ws::run_loop(), 3);
}

TEST_F(WinsysTest, CloseThenDestroyThenControlsGo) {
  RecordingOwner o;
  Handle h = make_window(&o);
  Handle b = make_control(h, "BUTTON", 1);
  // The subclass callback writes into the owner's log, so one list shows the order between the
  // window and its control.
  ws::subclass(b, [&o](Handle, ws::ControlEvent e) {
    if (e == ws::ControlEvent::Destroy) o.log.push_back("control destroyed");
  });
  ws::testing::request_close(h);
  EXPECT_EQ(o.log, (std::vector<std::string>{"close", "destroy", "control destroyed"}));
  EXPECT_FALSE(ws::exists(h));
  EXPECT_FALSE(ws::exists(b));
  // Gives deferred Qt work its turn first, so that the stale handles below are used after it.
  ws::process_events();
  // Operations on handles of destroyed windows do nothing.
  ws::set_text(b, u"gone");
  ws::testing::click(b);
  EXPECT_EQ(ws::text(b), u"");
  // Still the three entries from the close: the click on the dead button added none.
  EXPECT_EQ(o.log.size(), 3u);
}

class DestroyOnClick : public RecordingOwner {
 public:
  void command(Handle w, int id, int n) override {
    RecordingOwner::command(w, id, n);
    // The button's click is still being delivered at this point, and destroying the window takes
    // the button along. The code that sent the click must not touch the button afterwards.
    ws::destroy(w);
  }
};

TEST_F(WinsysTest, WindowMayBeDestroyedFromItsOwnButtonsClick) {
  DestroyOnClick o;
  Handle h = make_window(&o);
  Handle b = make_control(h, "BUTTON", 304, ws::style::bs_ownerdraw);
  ws::testing::click(b);
  ws::process_events();
  EXPECT_FALSE(ws::exists(h));
  EXPECT_EQ(o.log, (std::vector<std::string>{"command 304 0", "destroy"}));
}

TEST_F(WinsysTest, WindowWithoutOwnerIsDestroyedOnClose) {
  // Without an owner nobody can decide about the close, so the window goes by default.
  Handle h = make_window(nullptr);
  ws::testing::request_close(h);
  EXPECT_FALSE(ws::exists(h));
}

TEST_F(WinsysTest, ScrollBarWheelAndDpiChangeReachTheOwner) {
  RecordingOwner o;
  Handle h = make_window(&o, {400, 300}, true);
  // The values are minimum, maximum, page and position. With a maximum of 789 and a page of 300
  // the last position is 789 - 300 + 1 = 490, so the 600 asked for below is cut to that.
  ws::set_scroll_info(h, ws::ScrollInfo{0, 789, 300, 100});
  EXPECT_EQ(ws::scroll_info(h).position, 100);
  EXPECT_EQ(ws::scroll_info(h).max, 789);
  ws::set_scroll_info(h, ws::ScrollInfo{0, 789, 300, 600});
  EXPECT_EQ(ws::scroll_info(h).position, 490) << "the position stops at max - page + 1";
  ws::testing::scroll_action(h, ws::ScrollRequest::LineDown);
  ws::testing::scroll_action(h, ws::ScrollRequest::PageUp);
  ws::testing::wheel(h, -240);
  ws::testing::set_dpi(144);
  // Taken before the notice, as the expected width is the old one scaled by 144 / 96: a window 420
  // wide would be told 630.
  int width = ws::window_rect(h).width();
  ws::testing::notify_dpi_change(h);
  EXPECT_EQ(o.log, (std::vector<std::string>{
                       "scroll " + std::to_string(static_cast<int>(ws::ScrollRequest::LineDown)),
                       "scroll " + std::to_string(static_cast<int>(ws::ScrollRequest::PageUp)), "wheel -240",
                       "dpi 144 " + std::to_string(width * 144 / 96)}));
  EXPECT_EQ(ws::window_dpi(h), 144);
}

TEST_F(WinsysTest, PropertiesComeAndGo) {
  RecordingOwner o;
  Handle h = make_window(&o);
  // An absent property is nullopt and not 0, so a stored 0 could be told from none.
  EXPECT_EQ(ws::property(h, "p"), std::nullopt);
  ws::set_property(h, "p", 5);
  EXPECT_EQ(ws::property(h, "p"), 5);
  ws::remove_property(h, "p");
  EXPECT_EQ(ws::property(h, "p"), std::nullopt);
}

TEST_F(WinsysTest, InjectedBoxHandlerAnswers) {
  std::vector<ws::BoxRequest> seen;
  // The handler takes the place of the real box, so message_box returns its answer without waiting
  // for a user.
  ws::testing::set_box_handler([&](const ws::BoxRequest& r) {
    seen.push_back(r);
    return ws::Answer::No;
  });
  ws::Answer a = ws::message_box(ws::BoxRequest{Handle{}, u"Delete?", u"Contacts", ws::BoxButtons::YesNo,
                                                ws::BoxIcon::Question});
  EXPECT_EQ(a, ws::Answer::No);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, u"Delete?");
  EXPECT_EQ(seen[0].caption, u"Contacts");
  EXPECT_EQ(seen[0].buttons, ws::BoxButtons::YesNo);
}

// The real box: answered by pressing its Yes button from inside its own modal loop, while the owner window's
// timer keeps ticking.
TEST_F(WinsysTest, RealYesNoBoxRunsItsOwnLoopAndReturnsTheAnswer) {
  RecordingOwner o;
  Handle h = make_window(&o);
  ASSERT_TRUE(ws::set_timer(h, 1, 1).ok());
  QTimer presser;
  presser.setInterval(1);
  // message_box blocks until it is answered, so the press has to come from a timer that fires
  // inside the box's loop. Until the box is open there is no active modal widget and the tick does
  // nothing.
  QObject::connect(&presser, &QTimer::timeout, [&] {
    // No other loop runs in this test, so the entry can only come from a timer delivered while the
    // box was open.
    bool ticked = std::find(o.log.begin(), o.log.end(), "timer 1") != o.log.end();
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (ticked && box != nullptr) {
      EXPECT_EQ(box->text(), QStringLiteral("Accept?"));
      EXPECT_EQ(box->windowTitle(), QStringLiteral("Question"));
      box->button(QMessageBox::Yes)->click();
    }
  });
  presser.start();
  ws::Answer a =
      ws::message_box(ws::BoxRequest{h, u"Accept?", u"Question", ws::BoxButtons::YesNo, ws::BoxIcon::Question});
  EXPECT_EQ(a, ws::Answer::Yes);
}

class DestroyOnTimer : public RecordingOwner {
 public:
  void timer(Handle w, int id) override {
    RecordingOwner::timer(w, id);
    // Takes the window away while the box that names it as owner is still open.
    ws::destroy(w);
  }
};

TEST_F(WinsysTest, BoxSurvivesItsOwnerWindowGoingAway) {
  DestroyOnTimer o;
  Handle h = make_window(&o);
  ASSERT_TRUE(ws::set_timer(h, 1, 1).ok());
  QTimer closer;
  closer.setInterval(1);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    // Waits until the window is gone, so that the button is pressed on a box that has outlived its
    // owner. A box destroyed along with the window could not return Ok.
    if (ws::exists(h)) return;
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
      box->button(QMessageBox::Ok)->click();
  });
  closer.start();
  EXPECT_EQ(ws::message_box(ws::BoxRequest{h, u"Hello", u"Secure Tollvane"}), ws::Answer::Ok);
  EXPECT_FALSE(ws::exists(h));
}

// Ends the loop once its window is gone, as the windows' owners do.
class QuitsOnDestroy : public RecordingOwner {
 public:
  void destroy(Handle w) override {
    RecordingOwner::destroy(w);
    // Gives the loop a result of its own, so a test that gets 5 knows that it ended through the
    // window's destruction.
    ws::post_quit(5);
  }
};

// Asks in a box from its timer, as a handler that confirms a deletion does.
class AsksOnTimer : public QuitsOnDestroy {
 public:
  // Starts with a value other than No, so the test can tell a box that ended as No from one that
  // never ran.
  ws::Answer answer = ws::Answer::NotShown;
  void timer(Handle w, int id) override {
    // Comes before the box, whose own loop would deliver the timer again and open a second box on
    // top of the first.
    ws::kill_timer(w, id);
    log.push_back("asking");
    answer = ws::message_box(ws::BoxRequest{w, u"Delete?", u"Contacts", ws::BoxButtons::YesNo});
    log.push_back("answered");
  }
};

// The session's signal while a handler's box is open: the box ends as No, the handler finishes, and only then,
// from the loop, does the owner hear the close.
TEST_F(WinsysTest, SessionSignalEndsTheOpenBoxThenClosesFromTheLoop) {
  AsksOnTimer o;
  Handle h = make_window(&o);
  ASSERT_TRUE(ws::set_timer(h, 1, 1).ok());
  bool sent = false;
  QTimer signaller;
  signaller.setInterval(1);
  // Signals once, and only when the box is really open. Unhandled, SIGTERM would end the test
  // process, so reaching the checks below already shows that the layer took it over.
  QObject::connect(&signaller, &QTimer::timeout, [&] {
    if (sent || QApplication::activeModalWidget() == nullptr) return;
    sent = true;
    ::raise(SIGTERM);
  });
  signaller.start();
  EXPECT_EQ(ws::run_loop(), 5);
  EXPECT_EQ(o.answer, ws::Answer::No);
  EXPECT_EQ(o.log, (std::vector<std::string>{"asking", "answered", "close", "destroy"}));
  EXPECT_FALSE(ws::exists(h));
}

// A signal while the window is still being built waits for the loop.
TEST_F(WinsysTest, SessionSignalBeforeTheLoopClosesOnceItRuns) {
  QuitsOnDestroy o;
  Handle h = make_window(&o);
  ::raise(SIGHUP);
  // Processing events alone must not deliver the close; the empty log and the living window show
  // that it stays pending until run_loop.
  ws::process_events();
  EXPECT_TRUE(o.log.empty());
  EXPECT_TRUE(ws::exists(h));
  EXPECT_EQ(ws::run_loop(), 5);
  EXPECT_EQ(o.log, (std::vector<std::string>{"close", "destroy"}));
}

TEST_F(WinsysTest, FileDialogCancelledOrAnsweredByAHandler) {
  RecordingOwner o;
  Handle h = make_window(&o);
  QTimer canceller;
  canceller.setInterval(1);
  QString title;
  QObject::connect(&canceller, &QTimer::timeout, [&] {
    if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      title = d->windowTitle();
      d->reject();
    }
  });
  canceller.start();
  ws::FileDialogRequest open{h, false, u"Open invitation", u"", u"tollvane",
                             {{u"Tollvane invitation (*.tollvane; *.txt)", u"*.tollvane;*.txt"},
                              {u"All files", u"*.*"}}};
  auto cancelled = ws::file_dialog(open);
  ASSERT_TRUE(cancelled.ok());
  // Cancelling is a success without a path, not an error; a caller has to check both levels of the
  // result.
  EXPECT_EQ(*cancelled, std::nullopt);
  EXPECT_EQ(title, QStringLiteral("Open invitation"));
  canceller.stop();

  using Chosen = platform::Result<std::optional<std::string>>;
  // Fails for opening and returns a path for saving, so the two calls below show that both
  // results, and the request's save flag, pass through file_dialog unchanged.
  ws::testing::set_file_dialog_handler([](const ws::FileDialogRequest& r) -> Chosen {
    if (!r.save) return platform::Error::other("FILE_DIALOG_FAILED");
    return std::optional<std::string>("/tmp/x.tollvane");
  });
  open.save = true;
  EXPECT_EQ(ws::file_dialog(open)->value_or(""), "/tmp/x.tollvane");
  open.save = false;
  EXPECT_FALSE(ws::file_dialog(open).ok());
}

TEST_F(WinsysTest, EnterAndEscapeArriveAsCommandsOneAndTwoAndReturnPressesAButton) {
  RecordingOwner o;
  Handle h = make_window(&o);
  Handle edit = make_control(h, "EDIT", 220, ws::style::es_autohscroll);
  Handle button = make_control(h, "BUTTON", 301, ws::style::tabstop | ws::style::bs_ownerdraw);
  ws::testing::key(edit, Qt::Key_Return);
  ws::testing::key(h, Qt::Key_Escape);
  // With the focus on a button the key gives the button's own id instead of command 1. Key_Return
  // is the main key and Key_Enter the one on the keypad.
  ws::testing::key(button, Qt::Key_Return);
  ws::testing::key(button, Qt::Key_Enter);
  EXPECT_EQ(o.log, (std::vector<std::string>{"command 1 0", "command 2 0", "command 301 0", "command 301 0"}));
}

TEST_F(WinsysTest, AddingRowsKeepsTheSelectedRow) {
  RecordingOwner o;
  Handle h = make_window(&o);
  Handle combo = make_control(h, "COMBOBOX", 215, ws::style::cbs_dropdownlist);
  ws::list_add(combo, u"0%");
  ws::list_select(combo, 0);
  ws::list_add(combo, u"10%");
  // The second row must not move the selection, nor drop it.
  EXPECT_EQ(ws::list_selection(combo), 0);
  ws::list_select(combo, std::nullopt);
  EXPECT_EQ(ws::list_selection(combo), std::nullopt);
  ws::list_select(combo, 5);
  EXPECT_EQ(ws::list_selection(combo), std::nullopt) << "a row beyond the list selects nothing";
}

// A 2 x 2 bottom-up 24-bit bitmap file: red, green on the bottom row; blue, white on the top row.
std::string tiny_bitmap() {
  // Builds the file by hand, lowest byte first, so u16(24) adds 18 00. A row has 2 * 3 = 6 bytes
  // of colour and 2 of padding; two rows make 16, and with the 54 bytes of headers the file has
  // 70.
  std::string b;
  auto u16 = [&](unsigned v) { b.push_back(char(v & 0xFF)), b.push_back(char(v >> 8)); };
  auto u32 = [&](unsigned v) { u16(v & 0xFFFF), u16(v >> 16); };
  b += "BM";
  u32(54 + 16), u32(0), u32(54);
  u32(40), u32(2), u32(2), u16(1), u16(24), u32(0), u32(16), u32(3780), u32(3780), u32(0), u32(0);
  const unsigned char rows[] = {0, 0, 255, 0, 255, 0, 0, 0,  // bottom: red, green (BGR), padding
                                255, 0, 0, 255, 255, 255, 0, 0};
  b.append(reinterpret_cast<const char*>(rows), sizeof rows);
  return b;
}

class ImageOwner : public RecordingOwner {
 public:
  ws::Image image;
  // Stretching 2 by 2 pixels to 40 by 40 gives each one a 20 by 20 square. The origin applies to
  // what is drawn after it: the black square's rows 110 to 120 land on 100 to 110.
  void paint(Handle, ws::Painter& p) override {
    p.fill(ws::Rect{0, 0, 400, 300}, ws::Color::hex(0xFFFFFF));
    p.stretch_image(ws::Rect{0, 0, 40, 40}, image, ws::Rect{0, 0, 2, 2});
    p.set_origin(0, -10);
    p.fill(ws::Rect{100, 110, 110, 120}, ws::Color::hex(0x000000));
  }
};

TEST_F(WinsysTest, BitmapDecodesTopDownAndStretches) {
  auto img = ws::decode_image(tiny_bitmap());
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->width, 2);
  // The file's first row is the bottom one, so red comes out at y = 1 and not at y = 0.
  EXPECT_EQ(img->at(0, 1), ws::Color::hex(0xFF0000));
  EXPECT_EQ(img->at(1, 1), ws::Color::hex(0x00FF00));
  EXPECT_EQ(img->at(0, 0), ws::Color::hex(0x0000FF));
  EXPECT_FALSE(ws::decode_image("not an image").ok());

  ImageOwner o;
  o.image = *img;
  Handle h = make_window(&o);
  ws::Image shot = ws::testing::render(h);
  // Both points lie near the outer corners, away from the middle where smoothing could mix the
  // colours.
  EXPECT_EQ(shot.at(2, 2), ws::Color::hex(0x0000FF));
  EXPECT_EQ(shot.at(37, 37), ws::Color::hex(0x00FF00));
  EXPECT_EQ(shot.at(105, 105), ws::Color::hex(0x000000)) << "the origin moved up by 10";
  // The black square would lie here if the origin were ignored.
  EXPECT_EQ(shot.at(105, 115), ws::Color::hex(0xFFFFFF));
}

TEST_F(WinsysTest, DefaultFontIsTheDesktopsOwn) {
  // The braces make this an object; with FontSpec() in their place, C++ would read the line as a
  // function declaration.
  ws::Font f(ws::FontSpec{});
  EXPECT_FALSE(f.resolved_family().empty());
}

TEST_F(WinsysTest, FontsResolveToAnInstalledFace) {
  ws::Font f(ws::FontSpec{"Segoe UI", -14, 400});
  // The family asked for is mapped to another one, so this needs Open Sans to be installed. The
  // spec keeps what was asked, including the sign of the height.
  EXPECT_EQ(f.resolved_family(), "Open Sans");
  EXPECT_EQ(f.spec().height, -14);
}

}  // namespace
}  // namespace ui_test
