// The calling window's procedure, tick and status rules, driven as a user drives it (clicks, typing, list
// choices) against real settings files and a private sound server, with the call worker replaced by its
// command queue and View.
#include <gtest/gtest.h>

#include <set>

#include <thread>

#include "audio/ringtone.h"
#include "audio/sidetone_level.h"
#include "contacts/contact_names.h"
#include "contacts/inbound_introduction_relationship.h"
#include "contacts/inbound_introduction.h"
#include "contacts/pairing.h"
#include "core/json.h"
#include "core/local_settings.h"
#include "core/unicode.h"
#include "platform/fs.h"
#include "platform/winsys_testing.h"
#include "support/closed_port.h"
#include "support/installation.h"
#include "support/pulse_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "ui/header_bitmap.h"
#include "ui/voice_desktop.h"

namespace {

namespace ws = platform::winsys;
namespace vd = voice_desktop;
using voice_call::Command;
using voice_desktop::Handle;
using voice_call::ViewFields;
using namespace std::chrono_literals;

// SetUp stores this as the installation's own id and pair() syncs under it, so the window finds
// the test's contacts as its own.
const std::string kOwnId = "install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd";
const std::string kAda = "install-ada-1111";
const std::string kBen = "install-ben-2222";

// A static counter gives each open() a name of its own, CallingWindowTest1, then
// CallingWindowTest2, so windows opened in one process do not share a class.
std::string class_name() {
  static int n = 0;
  return "CallingWindowTest" + std::to_string(++n);
}

// Runs a real window inside the test process with the call worker left out. A test plays the
// worker's part itself: set_view() publishes what the worker would report, and sent() reads what
// the window asked of it. Settings and contacts live in temporary directories, and message boxes
// are recorded instead of shown.
class CallingWindow : public test_support::PulseTest {
 protected:
  void SetUp() override {
    PulseTest::SetUp();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ws::testing::set_dpi(96);
    // The handler answers Ok at once, so a box cannot hold up a test, and keeps its text in boxes.
    // It captures the fixture, which is why TearDown takes it out.
    ws::testing::set_box_handler([this](const ws::BoxRequest& r) {
      boxes.push_back(brand::narrow(r.text));
      return ws::Answer::Ok;
    });
    ASSERT_TRUE(local_settings::write(test_support::installation_id_file(app()), kOwnId));
  }
  // The window goes first, while the box handler and the scale it was opened with still stand.
  // After that the handler is cleared, since it points at this fixture, and the toolkit's
  // leftovers are destroyed.
  void TearDown() override {
    window.reset();
    ws::testing::set_box_handler({});
    ws::testing::set_dpi(std::nullopt);
    ws::testing::destroy_all();
  }

  std::filesystem::path app() const { return data_.path() / "SecureTollvane"; }
  std::filesystem::path voice(const std::string& name) const { return app() / "Voice" / name; }

  // Goes through pairing::sync and not through the window's state, so contacts added after open()
  // show up when the next tick notices them.
  void pair(std::vector<std::pair<std::string, std::string>> peers) {
    json::Value contacts = json::Value::array();
    for (auto& [peer, name] : peers) contacts.push_back({{"peer", peer}, {"name", name}});
    ASSERT_TRUE(pairing::sync(kOwnId, json::Value{{"contacts", contacts}}));
  }
  // Audio choices already made: the window opens on the main page.
  void save_devices() {
    ASSERT_TRUE(voice_audio::save({{"source:microphone", "Test Microphone"}, {"sink:headset", "Test Headset"}}));
    ASSERT_TRUE(ringtone::save({std::nullopt, 70}));
  }

  void open(bool visual_review = false, std::string scenario = "main") {
    vd::Options o;
    o.visual_review = visual_review;
    o.scenario = std::move(scenario);
    o.class_name = class_name();
    // Commands stay in the queue for sent() to read, and the view changes just when the window or
    // the test changes it.
    o.start_worker = false;
    auto w = vd::Window::open(o);
    ASSERT_TRUE(w) << w.error().text();
    window = std::move(*w);
    // Boxes raised while opening are set apart, so that a test can compare boxes with exactly what
    // its own clicks raised. The clear() gives the moved-from vector a known empty state.
    opening_boxes = std::move(boxes);
    boxes.clear();
  }
  vd::State& s() { return window->state(); }
  Handle h(int control_id) { return s().at(control_id); }
  void set_view(const ViewFields& f) {
    {
      // The mutex guards the view's fields. The inner block gives it back before apply_view()
      // runs, so the window's code is not entered with the lock held.
      std::lock_guard lock(s().view->mutex);
      static_cast<ViewFields&>(*s().view) = f;
    }
    s().apply_view();
  }
  static ViewFields ready_online() {
    ViewFields f;
    f.status = "Calling enabled. Select your headset and test it, then call a saved contact.";
    f.ready = f.online = true;
    return f;
  }
  // Empties the queue, so a second call returns just the commands sent since the first.
  std::vector<Command> sent() {
    std::vector<Command> out;
    while (auto c = window->commands()->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // Reads the text in the control, where the window's own message and the worker's status are
  // joined; s().status holds the own message alone.
  std::string status_text() { return brand::value(h(vd::id::status)); }
  void click(int control_id) { ws::testing::click(h(control_id)); }
  void type(int control_id, const std::string& text) {
    // The field may come filled with the stored name, so it is emptied before the keys are sent.
    ws::set_text(h(control_id), u"");
    ws::testing::type_text(h(control_id), unicode::to_utf16(text));
  }
  int row_of(int list, std::string_view row) {
    for (int i = 0; i < ws::list_count(h(list)); ++i)
      if (brand::narrow(ws::list_row(h(list), i)) == row) return i;
    return -1;
  }

  // Members are built from top to bottom and destroyed from bottom to top: the directories must
  // come before the guards that take their paths, and outlive them.
  test_support::TempDir data_;
  test_support::TempDir locks_;
  test_support::EnvGuard local_{"LOCALAPPDATA", data_.path().string()};
  test_support::EnvGuard runtime_{"XDG_RUNTIME_DIR", locks_.path().string()};
  // The update check the window starts on opening is refused at once.
  test_support::ClosedPort no_service_;
  // Built after no_service_, whose address it needs. The release host and the service origin both
  // point there, so neither setting leads to a real service.
  test_support::EnvGuard release_host_{"SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE", no_service_.host()};
  test_support::EnvGuard service_origin_{"SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE", no_service_.origin()};
  std::unique_ptr<vd::Window> window;
  std::vector<std::string> boxes;
  std::vector<std::string> opening_boxes;
};

// ---------------------------------------------------------------- rules without a window

TEST(CallingWindowRules, StatusTranslation) {
  // The match is on the start of the status and minds upper and lower case: "failed:" gives a
  // fixed sentence, "Failed:" keeps its trimmed reason, and "FAILED:" passes through unchanged.
  // The dash matters too: "Connecting —" is translated, "Connecting -" is not. A status without a
  // rule is shown as it is.
  struct Case {
    std::string_view status, shown;
  };
  const Case cases[] = {
      {"Microphone test failed: no device", "The audio test could not finish. Check your device selection and open "
                                            "Details for more information."},
      {"Playback test failed: x", "The audio test could not finish. Check your device selection and open Details "
                                  "for more information."},
      {"failed: anything", "The call could not finish. Open Details for more information."},
      {"Microphone activity detected (peak 40%).", "Microphone activity detected. No audio was saved or sent."},
      {"Signaling unavailable: 503", "Unable to connect. Check your connection; Details has more information."},
      {"Failed:   the peer vanished  ", "Call failed: the peer vanished. Details has the full message."},
      {"Calling enabled. Select your headset", "Choose a contact to start a call."},
      {"Connecting — preparing secure call", "Preparing your call…"},
      {"expired: nobody answered", "The call was not answered."},
      {"ended: by peer", "Call ended."},
      {"cancelled: by caller", "Call ended."},
      {"Ringing", "Ringing"},
      {"", ""},
      {"FAILED: upper case is not a prefix", "FAILED: upper case is not a prefix"},
      {"Connecting - plain hyphen", "Connecting - plain hyphen"},
  };
  for (const auto& c : cases) EXPECT_EQ(vd::translate_status(c.status), c.shown) << c.status;
}

// status_line picks one sentence for the situation and puts the window's own message before it. In
// StatusInputs the three flags after the page say whether both call devices are chosen, whether a
// ringer row is chosen, and whether the contact list is empty.
TEST(CallingWindowRules, StatusLineByPageAndOwnMessage) {
  const std::string busy = "Audio controls will be available when the call or test ends.";
  const std::string headset = "Connect your saved headset. Secure Tollvane will detect it automatically, or choose "
                              "devices in Audio settings.";
  const std::string ready = "Secure Tollvane is ready. Choose Add contact / invite to exchange a pairing code. Both "
                            "contact lists update automatically.";
  ViewFields ringing;
  ringing.status = "Ringing";
  ringing.ready = ringing.online = true;
  ViewFields ringing_busy = ringing;
  ringing_busy.busy = true;
  ViewFields idle;
  idle.status = "Calling enabled";
  idle.ready = idle.online = true;
  ViewFields ring_fault = idle;
  ring_fault.ring_problem = "device gone";
  ViewFields silent;  // the worker has nothing to say
  silent.ready = true;
  struct Case {
    const char* what;
    vd::StatusInputs in;
    std::string shown;
  };
  // Joining, by example: "Audio choices saved" has no closing mark, so ". " goes between it and
  // "Ringing"; "Rename Ada?" has one, so a space is enough. With an empty worker status the
  // message stands alone and gets no stop.
  const Case cases[] = {
      {"own message while busy", {ringing_busy, vd::Page::Main, true, true, false, "Audio choices saved"},
       "Audio choices saved. " + busy},
      {"own message once idle", {ringing, vd::Page::Main, true, true, false, "Audio choices saved"},
       "Audio choices saved. Ringing"},
      {"incoming page never shows the own message", {ringing, vd::Page::Incoming, true, true, false, "Saved"},
       "Ringing"},
      {"audio page without own message", {ringing_busy, vd::Page::Audio, true, true, false, ""}, busy},
      {"audio page with own message", {ringing, vd::Page::Audio, true, true, false, "Saved"}, "Saved. Ringing"},
      {"no headset", {idle, vd::Page::Main, false, true, false, ""}, headset},
      {"ring problem", {ring_fault, vd::Page::Main, true, true, false, ""},
       "Ringing needs attention. Open Details for the device error."},
      {"ready without contacts", {idle, vd::Page::Main, true, true, true, ""}, ready},
      {"no contacts but no ringer row", {idle, vd::Page::Main, true, false, true, ""},
       "Choose a contact to start a call."},
      {"no contacts on the audio page", {idle, vd::Page::Audio, true, true, true, ""},
       "Choose a contact to start a call."},
      // An own message that ends its sentence gets no second stop.
      {"ended own message while busy", {ringing_busy, vd::Page::Audio, true, true, false, "Sidetone saved. Use a "
       "headset to avoid feedback."}, "Sidetone saved. Use a headset to avoid feedback. " + busy},
      {"ended own message on the main page", {idle, vd::Page::Main, false, true, false, "Choose and save all three "
       "audio devices before continuing."}, "Choose and save all three audio devices before continuing. " + headset},
      {"ended own message once idle", {ringing, vd::Page::Main, true, true, false, "Audio devices could not be "
       "refreshed."}, "Audio devices could not be refreshed. Ringing"},
      {"own question", {ringing, vd::Page::Audio, true, true, false, "Rename Ada?"}, "Rename Ada? Ringing"},
      {"nothing to join", {silent, vd::Page::Main, true, true, false, "Contact name saved"},
       "Contact name saved"},
  };
  for (const auto& c : cases) EXPECT_EQ(vd::status_line(c.in), c.shown) << c.what;
}

TEST(CallingWindowRules, EnablingTable) {
  ViewFields ready;
  ready.ready = ready.online = true;
  ViewFields offline = ready;
  offline.online = false;
  ViewFields busy = ready;
  busy.busy = true;
  ViewFields incoming = ready;
  incoming.incoming = true;
  // Even with devices and a contact chosen, a worker that is not ready keeps the contact list,
  // Call and the ring test off, while sidetone and Details work.
  ViewFields starting;  // not ready yet
  using E = vd::EnablingInputs;
  struct Case {
    const char* what;
    E in;
    std::vector<int> on, off;
  };
  namespace i = vd::id;
  // Answer needs devices but Decline does not, so a call can be turned down with no headset
  // connected. Call needs the most: ready, online, not busy, no incoming call, devices and a
  // contact.
  const Case cases[] = {
      {"ready with everything", E{ready, true, true},
       {i::contact_list, i::refresh, i::microphone, i::headphones, i::ringer, i::ring_volume, i::test_ring,
        i::test_microphone, i::test_headphones, i::contacts_window, i::save_continue, i::rename_field, i::rename,
        i::call, i::sidetone, i::details},
       {i::answer, i::decline, i::end_call, i::mute}},
      {"offline: no Call", E{offline, true, true}, {i::contact_list, i::rename}, {i::call}},
      {"no selection: no Call", E{ready, false, true}, {i::rename}, {i::call}},
      {"no contact: no Call, no rename", E{ready, true, false}, {i::contact_list}, {i::call, i::rename, i::rename_field}},
      // Save & continue leads back to the call's controls.
      {"busy", E{busy, true, true}, {i::end_call, i::mute, i::sidetone, i::details, i::save_continue},
       {i::call, i::contact_list, i::microphone, i::headphones, i::ringer, i::test_microphone, i::answer,
        i::decline}},
      {"incoming with devices", E{incoming, true, true}, {i::answer, i::decline, i::details},
       {i::call, i::refresh, i::end_call, i::save_continue}},
      {"incoming without devices", E{incoming, false, true}, {i::decline}, {i::answer}},
      {"not ready", E{starting, true, true}, {i::sidetone, i::details}, {i::contact_list, i::call, i::test_ring}},
  };
  for (const auto& c : cases) {
    for (int id : c.on) EXPECT_TRUE(vd::enabled(id, c.in)) << c.what << ": " << id;
    for (int id : c.off) EXPECT_FALSE(vd::enabled(id, c.in)) << c.what << ": " << id;
  }
}

// update_row decides four things apart from each other: whether the check button is shown, whether
// it can be pressed, whether the notice is shown, and whether a release is offered. A hidden row
// still reports the button as enabled, as the busy case shows; a running check or visual review is
// what disables it.
TEST(CallingWindowRules, UpdateRowByViewPageAndNotice) {
  ViewFields idle;
  idle.ready = idle.online = true;
  ViewFields busy = idle;
  busy.busy = true;
  ViewFields incoming = idle;
  incoming.incoming = true;
  vd::Notice none;
  vd::Notice running;
  running.running = true;
  vd::Notice said;
  said.text = "No newer published Windows version is available.";
  vd::Notice offer;
  offer.text = "Secure Tollvane 0.7.0 is available.";
  // The release, not the text, makes the row an offer.
  offer.release = update_release::Release{"0.7.0", "https://example.test/x.exe"};
  struct Case {
    const char* what;
    ViewFields view;
    vd::Page page;
    vd::Notice notice;
    bool visual_review;
    bool check_shown, check_enabled, notice_shown, offered;
  };
  const Case cases[] = {
      {"idle, nothing to say", idle, vd::Page::Main, none, false, true, true, false, false},
      {"a check runs", idle, vd::Page::Main, running, false, true, false, false, false},
      {"visual review: never a check", idle, vd::Page::Main, none, true, true, false, false, false},
      {"an answer without a release", idle, vd::Page::Audio, said, false, true, true, true, false},
      {"a release on offer", idle, vd::Page::Main, offer, false, true, true, true, true},
      {"busy hides the row", busy, vd::Page::Main, offer, false, false, true, false, false},
      {"incoming hides the row", incoming, vd::Page::Main, offer, false, false, true, false, false},
      {"the incoming page hides the row", idle, vd::Page::Incoming, offer, false, false, true, false, false},
  };
  for (const auto& c : cases) {
    const vd::UpdateRow row = vd::update_row(c.view, c.page, c.notice, c.visual_review);
    EXPECT_EQ(row.check_shown, c.check_shown) << c.what;
    EXPECT_EQ(row.check_enabled, c.check_enabled) << c.what;
    EXPECT_EQ(row.notice_shown, c.notice_shown) << c.what;
    EXPECT_EQ(row.offered, c.offered) << c.what;
    EXPECT_EQ(row.notice, c.notice.text) << c.what;
  }
}

// shown() gathers the separate rules into one value. The test compares its parts with status_line,
// layout_signature and enabled called directly, so the gathered value cannot drift from the rules.
TEST(CallingWindowRules, ShownByViewAndPage) {
  ViewFields idle;
  idle.ready = idle.online = true;
  idle.status = "Calling enabled";
  ViewFields busy = idle;
  busy.busy = true;
  busy.muted = true;
  struct Case {
    const char* what;
    ViewFields view;
    vd::Page page;
    std::optional<bool> call_shown;  // none: the layout decides
    std::string mute;
  };
  const Case cases[] = {
      {"main page, idle: Call", idle, vd::Page::Main, true, "Mute"},
      {"main page, busy: End call and Mute", busy, vd::Page::Main, false, "Unmute"},
      {"audio page", busy, vd::Page::Audio, std::nullopt, "Unmute"},
      {"incoming page", idle, vd::Page::Incoming, std::nullopt, "Mute"},
  };
  for (const auto& c : cases) {
    vd::ShownInputs in;
    in.view = c.view;
    in.page = c.page;
    in.has_selection = in.contact_selected = in.ringer_selected = true;
    in.own = "Saved";
    const vd::Shown s = vd::shown(in);
    EXPECT_EQ(s.call_shown, c.call_shown) << c.what;
    EXPECT_EQ(s.mute, c.mute) << c.what;
    EXPECT_EQ(s.status, vd::status_line({c.view, c.page, true, true, false, "Saved"})) << c.what;
    EXPECT_EQ(s.signature, vd::layout_signature(c.page, c.view, "Saved")) << c.what;
    // Every control the enabling rule decides, once, as the rule decides it; the update row and the always
    // enabled controls are not among them.
    std::set<int> seen;
    for (const auto& [id, on] : s.enabling) {
      EXPECT_TRUE(seen.insert(id).second) << c.what << ": " << id;
      EXPECT_EQ(on, vd::enabled(id, vd::EnablingInputs{c.view, true, true})) << c.what << ": " << id;
    }
    for (int id : {vd::id::call, vd::id::answer, vd::id::end_call, vd::id::mute, vd::id::save_continue})
      EXPECT_EQ(seen.count(id), 1u) << c.what << ": " << id;
    for (int id : {vd::id::check_updates, vd::id::download, vd::id::later, vd::id::notice, vd::id::details,
                   vd::id::sidetone, vd::id::status})
      EXPECT_EQ(seen.count(id), 0u) << c.what << ": " << id;
  }
  // The page is laid out again when what it shows changes, and only then.
  EXPECT_NE(vd::layout_signature(vd::Page::Main, idle, ""), vd::layout_signature(vd::Page::Main, busy, ""));
  // This line changes just the page and the next one just the own message, so each has to alter
  // the signature by itself.
  EXPECT_NE(vd::layout_signature(vd::Page::Main, idle, ""), vd::layout_signature(vd::Page::Audio, idle, ""));
  EXPECT_NE(vd::layout_signature(vd::Page::Main, idle, ""), vd::layout_signature(vd::Page::Main, idle, "Saved"));
}

TEST(CallingWindowRules, LayoutArithmetic) {
  using R = ws::Rect;
  // Rectangles are left, top, right, bottom. At width 1000 Call spans 546 to 714, and Mute with
  // End call spans 462 to 798 with a 16-pixel gap. Both are centred on 630, so the row keeps its
  // middle when a call starts.
  EXPECT_EQ(vd::placement(vd::Page::Main, vd::id::call, 1000), (R{546, 390, 714, 438}));
  EXPECT_EQ(vd::placement(vd::Page::Main, vd::id::mute, 1000), (R{462, 390, 622, 438}));
  EXPECT_EQ(vd::placement(vd::Page::Main, vd::id::end_call, 1000), (R{638, 390, 798, 438}));
  // At 200 the status line has no room left, and its width is held at 1 instead of going below
  // zero.
  EXPECT_EQ(vd::placement(vd::Page::Main, vd::id::status, 200)->width(), 1) << "never negative";
  EXPECT_EQ(vd::placement(vd::Page::Incoming, vd::id::answer, 1060), (R{542, 416, 730, 464}));
  EXPECT_EQ(vd::placement(vd::Page::Incoming, vd::id::call, 1060), std::nullopt);
  // The range ends at 190 for height 600, which makes the content 790 high: 500 comes back to 190,
  // -5 to 0, and a window 900 high has nothing to scroll.
  struct Case {
    int scroll, height, clamped;
  };
  for (const Case c : {Case{500, 600, 190}, Case{-5, 600, 0}, Case{100, 600, 100}, Case{50, 900, 0}})
    EXPECT_EQ(vd::clamp_scroll(c.scroll, c.height), c.clamped) << c.scroll << " at " << c.height;
}

TEST(CallingWindowRules, HeaderImageIsTheBitmapFileTheHeaderCutsFrom) {
  std::string_view file = header_bitmap::bytes();
  // Joins four bytes, lowest first, as the format stores them. The cast through unsigned char
  // keeps a byte above 127 from spreading its sign over the higher bytes. Offsets such as 10 and
  // 14 are not multiples of four, so nothing is read through a wider pointer.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 3])) << 24;
  };
  // The reads below go up to byte 45, so the length has to be settled first.
  ASSERT_GT(file.size(), 54u);
  EXPECT_EQ(file.substr(0, 2), "BM");
  EXPECT_EQ(u32(2), file.size());
  EXPECT_EQ(u32(10), 54u) << "no colour table";
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(u32(18), 1717u);
  EXPECT_EQ(u32(22), 916u) << "positive: rows bottom-up";
  // The depth is a two-byte field, so the upper half of the four bytes read belongs to the next
  // field and is masked off.
  EXPECT_EQ(u32(28) & 0xFFFF, 24u);
  EXPECT_EQ(u32(30), 0u) << "uncompressed";
  // Pixels per metre, across and then down: 3780 × 0.0254 is about 96 per inch.
  EXPECT_EQ(u32(38), 3780u);
  EXPECT_EQ(u32(42), 3780u);
  // The part read straight from the rows is the same as the toolkit's decoding of the whole file.
  auto part = header_bitmap::shown_part(file);
  auto whole = ws::decode_image(file);
  ASSERT_TRUE(part);
  ASSERT_TRUE(whole);
  // source_y counts from the bottom row, as the file stores them, while the decoded image counts
  // from the top. A part 100 rows high at source_y 0 would begin at row 816.
  const int top = 916 - header_bitmap::source_y - header_bitmap::source_height;
  for (int y = 0; y < part->height; y += 7)
    for (int x = 0; x < part->width; x += 5)
      ASSERT_EQ(part->at(x, y), whole->at(header_bitmap::source_x + x, top + y)) << x << "," << y;
  // 1000 bytes hold the complete header but not the rows it promises, so the reader has to check
  // the length and not just the fields.
  EXPECT_FALSE(header_bitmap::shown_part(file.substr(0, 1000))) << "a cut file";
}

// ---------------------------------------------------------------- the window

TEST_F(CallingWindow, RenameAsksThenSavesAndAsksAgainForAnotherName) {
  save_devices();
  pair({{kAda, "Ada Quill"}, {kBen, "Ben Ortiz"}});
  open();
  set_view(ready_online());
  ASSERT_EQ(s().current(), kAda);
  EXPECT_EQ(brand::value(h(vd::id::rename_field)), "Ada Quill") << "the stored name is filled in";

  // The spaces around the name do not reach the question below: it asks about the trimmed "Ada
  // Q.".
  type(vd::id::rename_field, "  Ada Q.  ");
  // The first press just arms the button; the name is saved by a second press with the same text.
  click(vd::id::rename);
  EXPECT_EQ(brand::value(h(vd::id::rename)), "Confirm rename");
  EXPECT_EQ(s().status,
            "Rename Ada Quill to Ada Q.? This edits the existing contact. To add someone new, use Add contact / invite.");
  // Still armed for "Ada Q.", the button must not take "Ada Rose" as confirmed, so this press
  // counts as a first one.
  type(vd::id::rename_field, "Ada Rose");
  click(vd::id::rename);
  EXPECT_EQ(s().status, "Rename Ada Quill to Ada Rose? This edits the existing contact. To add someone new, use Add "
                        "contact / invite.")
      << "a different name asks again";
  EXPECT_FALSE(std::filesystem::exists(voice("contact-names.json")));
  click(vd::id::rename);
  EXPECT_EQ(s().status, "Contact name saved");
  EXPECT_EQ(brand::value(h(vd::id::rename)), "Rename contact");
  EXPECT_EQ(contact_names::local_names()->at(kAda), "Ada Rose");
  EXPECT_EQ(brand::narrow(ws::list_row(h(vd::id::contact_list), 0)), "Ada Rose");
  EXPECT_EQ(s().current(), kAda) << "the renamed contact stays selected";

  type(vd::id::rename_field, "Ada Rose");
  click(vd::id::rename);
  EXPECT_EQ(s().status, "Name unchanged. Use Add contact / invite to add someone new.");

  // Choosing another contact disarms: the first press asks again.
  type(vd::id::rename_field, "Ben O.");
  // Arms the button for Ada with the same text that is typed for Ben afterwards, so a check of the
  // text alone would let Ben's first press save.
  click(vd::id::rename);
  ws::testing::choose_row(h(vd::id::contact_list), 1);
  EXPECT_EQ(brand::value(h(vd::id::rename_field)), "Ben Ortiz");
  type(vd::id::rename_field, "Ben O.");
  click(vd::id::rename);
  EXPECT_EQ(brand::value(h(vd::id::rename)), "Confirm rename");
  EXPECT_FALSE(contact_names::local_names()->contains(kBen));
}

TEST_F(CallingWindow, RenameRefusesBadNames) {
  save_devices();
  pair({{kAda, "Ada Quill"}});
  open();
  set_view(ready_online());
  // Longer names cannot be typed: the field takes at most 80 characters.
  for (const std::string& bad : {std::string("   "), std::string("Ada\tQuill"), std::string()}) {
    boxes.clear();
    ws::set_text(h(vd::id::rename_field), unicode::to_utf16(bad));
    click(vd::id::rename);
    EXPECT_EQ(boxes, std::vector<std::string>{"Enter a contact name of 1–80 characters."}) << "[" << bad << "]";
    EXPECT_EQ(brand::value(h(vd::id::rename)), "Rename contact");
  }
  // The limit also holds for text set by the program: 81 letters come back as 80.
  ws::set_text(h(vd::id::rename_field), unicode::to_utf16(std::string(81, 'x')));
  EXPECT_EQ(brand::value(h(vd::id::rename_field)).size(), 80u);
  EXPECT_FALSE(std::filesystem::exists(voice("contact-names.json")));
}

TEST_F(CallingWindow, ListChoicesSaveAtOnce) {
  pair({{kAda, "Ada Quill"}});
  open();
  ASSERT_EQ(s().page(), vd::Page::Audio) << "no saved audio choices yet";
  set_view(ready_online());
  int mic = row_of(vd::id::microphone, "Test Microphone");
  int headset = row_of(vd::id::headphones, "Test Headset");
  ASSERT_GE(mic, 0);
  ASSERT_GE(headset, 0);

  // list_select changes the list without acting as a user, so nothing is saved here; choose_row
  // below also runs the window's handling of a choice. With the headphones cleared, the microphone
  // alone is half a choice and must not be written.
  ws::list_select(h(vd::id::headphones), std::nullopt);
  ws::testing::choose_row(h(vd::id::microphone), mic);
  EXPECT_EQ(s().status, "Choose both Microphone and Headphones to save your audio choices.");
  EXPECT_FALSE(std::filesystem::exists(voice("audio.json")));

  ws::testing::choose_row(h(vd::id::headphones), headset);
  EXPECT_EQ(s().status, "Microphone and Headphones selections saved");
  EXPECT_EQ(voice_audio::saved()->output.name, "Test Headset");
  EXPECT_TRUE(status_text().starts_with("Microphone and Headphones selections saved. "));

  ws::testing::choose_row(h(vd::id::ringer), 0);
  EXPECT_EQ(s().status, "Ringer selection saved");
  EXPECT_EQ(ringtone::load()->output, std::nullopt) << "the first row is the default output";
  ws::testing::choose_row(h(vd::id::ring_volume), 3);
  EXPECT_EQ(ringtone::load()->volume, 30);

  // A save that fails says so, and the ringer keeps the last saved settings.
  std::filesystem::remove(voice("ring.json"));
  // A directory in the file's place makes the save fail, whatever rights the test runs with.
  std::filesystem::create_directory(voice("ring.json"));
  ws::testing::choose_row(h(vd::id::ring_volume), 5);
  EXPECT_EQ(s().status, "Could not save this selection. Select it again to retry.");
  ASSERT_EQ(boxes.size(), 1u);
  // ring is the copy in memory; it still holds 30 and not the 50 of the row just chosen.
  EXPECT_EQ(s().ring.volume, 30) << "the ringer keeps the last saved settings";
  // Clears the way, so that a ring.json found at the end could come just from the choice made
  // during the call.
  std::filesystem::remove(voice("ring.json"));

  // While a call holds the devices, a choice saves nothing.
  ViewFields busy = ready_online();
  busy.busy = true;
  set_view(busy);
  ws::testing::choose_row(h(vd::id::ringer), 1);
  EXPECT_FALSE(std::filesystem::exists(voice("ring.json")));
}

TEST_F(CallingWindow, SidetoneChoiceSavesEvenDuringACall) {
  save_devices();
  open();
  ViewFields busy = ready_online();
  busy.busy = true;
  set_view(busy);
  ws::testing::choose_row(h(vd::id::sidetone), 2);
  EXPECT_EQ(s().status, "Sidetone saved. Use a headset to avoid feedback.");
  EXPECT_EQ(voice_audio::SIDETONE.load(), 20);
  // Sets the level back to zero: SIDETONE is global to the process and outlives this window, so
  // later tests would inherit it.
  ws::testing::choose_row(h(vd::id::sidetone), 0);
}

TEST_F(CallingWindow, TestRingAtZeroSavesAndSaysSo) {
  save_devices();
  open();
  set_view(ready_online());
  // Changes the row without saving, so the zero found below was written by the press on the ring
  // test.
  ws::list_select(h(vd::id::ring_volume), 0);
  click(vd::id::test_ring);
  EXPECT_EQ(boxes, std::vector<std::string>{"Ring volume is zero. Increase it to hear the test."});
  EXPECT_EQ(ringtone::load()->volume, 0);
  EXPECT_EQ(s().status, "Ringer selection saved");
}

TEST_F(CallingWindow, CallSendsOnlyWithAContactAndDevices) {
  save_devices();
  open();
  set_view(ready_online());
  // No contacts exist yet, so the press has to be ignored: no command goes out, and the view must
  // not turn busy, or the window would show a call that nobody started.
  click(vd::id::call);
  EXPECT_TRUE(sent().empty()) << "no contact";
  EXPECT_FALSE(s().view->copy().busy);

  // Written while the window is open; tick() is what notices the change. The test calls it
  // directly, so it need not wait for a timer.
  pair({{kAda, "Ada Quill"}});
  s().tick();
  ASSERT_EQ(s().current(), kAda) << "a paired contact is listed within one tick";
  // No apply_view() follows, so the button may still be enabled from before, and the press itself
  // has to find the headphones missing.
  ws::list_select(h(vd::id::headphones), std::nullopt);
  click(vd::id::call);
  EXPECT_TRUE(sent().empty()) << "no headphones";
  EXPECT_EQ(s().view->copy().status, ready_online().status);

  ws::list_select(h(vd::id::headphones), row_of(vd::id::headphones, "Test Headset"));
  s().apply_view();
  ASSERT_TRUE(ws::enabled(h(vd::id::call)));
  click(vd::id::call);
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  auto* call = std::get_if<Command::Call>(&commands[0].value);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->contact, kAda);
  EXPECT_EQ(call->selection.output.name, "Test Headset");
  // With no worker running, busy and the status can come just from the press itself. The window
  // marks the call at once, which hides Call and locks the contact list before a worker could
  // answer.
  auto v = s().view->copy();
  EXPECT_TRUE(v.busy);
  EXPECT_EQ(v.status, "Preparing call…");
  EXPECT_FALSE(ws::visible(h(vd::id::call)));
  EXPECT_TRUE(ws::visible(h(vd::id::end_call)));
  EXPECT_FALSE(ws::enabled(h(vd::id::contact_list)));
}

TEST_F(CallingWindow, IncomingPageAnswerDeclineMuteAndEnd) {
  save_devices();
  pair({{kAda, "Ada Quill"}});
  open();
  ViewFields ringing = ready_online();
  ringing.incoming = true;
  ringing.peer = kAda;
  ringing.call_id = "call-1";
  set_view(ringing);
  EXPECT_EQ(s().page(), vd::Page::Incoming);
  EXPECT_TRUE(ws::visible(h(vd::id::answer)));
  EXPECT_FALSE(ws::visible(h(vd::id::contact_list)));
  EXPECT_FALSE(ws::visible(h(vd::id::check_updates))) << "no update row while a call waits";
  click(vd::id::decline);
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::Decline>(commands[0].value));

  // The same call is reported again, since the press on Decline may have changed the view.
  set_view(ringing);
  click(vd::id::answer);
  commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::Answer>(commands[0].value));
  // The window announces the answer and goes back to the main page by itself, before a worker
  // reports a connected call.
  EXPECT_EQ(s().view->copy().status, "Answering…");
  EXPECT_EQ(s().page(), vd::Page::Main);

  ViewFields connected = ready_online();
  connected.busy = true;
  connected.peer = kAda;
  // Starts muted, so the button has to send the opposite: SetMuted with false.
  connected.muted = true;
  set_view(connected);
  EXPECT_EQ(brand::value(h(vd::id::mute)), "Unmute");
  click(vd::id::mute);
  click(vd::id::end_call);
  commands = sent();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(std::get<Command::SetMuted>(commands[0].value).muted, false);
  EXPECT_TRUE(std::holds_alternative<Command::Hangup>(commands[1].value));
}

TEST_F(CallingWindow, DeviceTestsNeedASelection) {
  save_devices();
  open();
  set_view(ready_online());
  ws::list_select(h(vd::id::microphone), std::nullopt);
  click(vd::id::test_microphone);
  EXPECT_EQ(boxes, std::vector<std::string>{"Choose a microphone and playback device first."});
  EXPECT_TRUE(sent().empty());
  ws::list_select(h(vd::id::microphone), row_of(vd::id::microphone, "Test Microphone"));
  click(vd::id::test_headphones);
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::TestPlayback>(commands[0].value));
  EXPECT_EQ(s().view->copy().status, "Starting audio test…");
}

TEST_F(CallingWindow, SaveAndContinueNeedsAllThreeChoices) {
  open();
  set_view(ready_online());
  ASSERT_EQ(s().page(), vd::Page::Audio);
  ws::list_select(h(vd::id::microphone), row_of(vd::id::microphone, "Test Microphone"));
  ws::list_select(h(vd::id::headphones), row_of(vd::id::headphones, "Test Headset"));
  // Microphone and headphones are chosen and the ringer alone is missing, so the refusal below can
  // have no other cause.
  ws::list_select(h(vd::id::ringer), std::nullopt);
  click(vd::id::save_continue);
  EXPECT_EQ(s().status, "Choose and save all three audio devices before continuing.");
  EXPECT_EQ(boxes, std::vector<std::string>{"The saved ringing output is unavailable. Choose a device."});
  EXPECT_EQ(s().page(), vd::Page::Audio);
  EXPECT_FALSE(std::filesystem::exists(voice("ring.json")));

  // Row 0, the default output, counts as a choice; an empty selection does not.
  ws::list_select(h(vd::id::ringer), 0);
  click(vd::id::save_continue);
  EXPECT_EQ(s().page(), vd::Page::Main);
  EXPECT_EQ(s().status, "Audio choices saved");
  EXPECT_TRUE(ringtone::has_saved_settings());
  click(vd::id::audio_settings);
  EXPECT_EQ(s().page(), vd::Page::Audio);
}

TEST_F(CallingWindow, WheelAndScrollBarStayInRange) {
  save_devices();
  open();
  // The window is sized from outside, so the wanted client area of 1060 by 600 is first turned
  // into the outer size with its frame.
  ws::Size outer = ws::outer_size(window->handle(), ws::Size{1060, 600});
  ws::Rect r = ws::window_rect(window->handle());
  ws::set_window_rect(window->handle(), ws::Rect{r.left, r.top, r.left + outer.width, r.top + outer.height});
  ws::process_events();
  ASSERT_EQ(s().ui->size(window->handle()).height, 600);
  struct Step {
    const char* what;
    std::function<void()> act;
    int scroll;
  };
  Handle w = window->handle();
  // The steps build on each other. A notch is 120 wheel units and moves 48 pixels, so -240 gives
  // 96; a line adds 24 and gives 120; a page down would pass the end and stops at 190; ten more
  // notches change nothing; a page up from 190 reaches 0.
  const Step steps[] = {
      {"a small wheel turn does nothing", [&] { ws::testing::wheel(w, -60); }, 0},
      {"two notches down", [&] { ws::testing::wheel(w, -240); }, 96},
      {"a line down", [&] { ws::testing::scroll_action(w, ws::ScrollRequest::LineDown); }, 120},
      {"a page down", [&] { ws::testing::scroll_action(w, ws::ScrollRequest::PageDown); }, 190},
      {"far down stays at the end", [&] { ws::testing::wheel(w, -1200); }, 190},
      {"a page up", [&] { ws::testing::scroll_action(w, ws::ScrollRequest::PageUp); }, 0},
      {"far up stays at the top", [&] { ws::testing::wheel(w, 2400); }, 0},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(s().scroll, step.scroll) << step.what;
  }
  // Controls and painting move together.
  ws::testing::wheel(w, -240);
  ASSERT_EQ(s().scroll, 96);
  EXPECT_EQ(ws::control_rect(h(vd::id::contact_list)).top, 158 - 96);
  ws::Image shot = ws::testing::render(w);
  // The point is fixed in the window: unscrolled it lies in the white header, and after 96 pixels
  // the header has passed above it.
  EXPECT_EQ(shot.at(600, 50), brand::colors::background) << "the header moved up with the content";
  ws::testing::wheel(w, 240);
  shot = ws::testing::render(w);
  EXPECT_EQ(shot.at(600, 50), brand::colors::white);
}

TEST_F(CallingWindow, UpdateRowOutcomes) {
  save_devices();
  open();
  set_view(ready_online());
  struct Case {
    const char* what;
    bool manual;
    std::optional<update_release::CheckResult> result;  // none: the checker ended without answering
    std::string text;
    bool offered;
  };
  using R = update_release::CheckResult;
  // An automatic check speaks up just for a newer release; a failure or an empty answer stays
  // quiet. After a manual check the user gets an answer in each case, also when the checker ended
  // without one.
  const Case cases[] = {
      {"automatic, nothing newer", false, R(std::nullopt), "", false},
      {"manual, nothing newer", true, R(std::nullopt), "No newer published Windows version is available.", false},
      {"automatic, failed", false, R(platform::Error::other("feed down")), "", false},
      {"manual, failed", true, R(platform::Error::other("feed down")), "Could not check for updates. Try again later.",
       false},
      {"manual, checker gone", true, std::nullopt, "Could not check for updates. Try again later.", false},
      {"automatic, newer", false, R(update_release::Release{"0.7.0", "https://example.test/x.exe"}),
       "Secure Tollvane 0.7.0 is available.", true},
  };
  for (const auto& c : cases) {
    // Opening the window started a check of its own; dropping its receiver keeps that answer out
    // of the case.
    s().update_results.reset();
    s().notice = vd::Notice{};
    s().notice.running = true;
    s().notice.manual = c.manual;
    auto [tx, rx] = platform::channel<update_release::CheckResult>();
    s().update_results = std::move(rx);
    s().apply_view();
    EXPECT_FALSE(ws::enabled(h(vd::id::check_updates))) << c.what << ": a running check";
    // The answer, if there is one, is sent before the sender goes. With none, the closed channel
    // is what tells the window that the checker has ended.
    if (c.result) tx.try_send(*c.result);
    tx.reset();
    s().apply_view();
    EXPECT_FALSE(s().notice.running) << c.what;
    EXPECT_EQ(brand::value(h(vd::id::notice)), c.text) << c.what;
    EXPECT_EQ(ws::visible(h(vd::id::notice)), !c.text.empty()) << c.what;
    EXPECT_EQ(ws::visible(h(vd::id::download)), c.offered) << c.what;
    EXPECT_EQ(ws::visible(h(vd::id::later)), c.offered) << c.what;
    EXPECT_TRUE(ws::enabled(h(vd::id::check_updates))) << c.what;
  }
  // The last case left a release on offer. The call hides it without dropping it, so Later can
  // still be pressed once the view is idle again.
  ViewFields busy = ready_online();
  busy.busy = true;
  set_view(busy);
  EXPECT_FALSE(ws::visible(h(vd::id::download))) << "hidden during a call";
  EXPECT_FALSE(ws::visible(h(vd::id::check_updates)));
  set_view(ready_online());
  click(vd::id::later);
  EXPECT_FALSE(ws::visible(h(vd::id::download)));
  EXPECT_FALSE(ws::visible(h(vd::id::notice)));
  EXPECT_FALSE(s().notice.release);
}

TEST_F(CallingWindow, SavedHeadsetPluggedInIsSelected) {
  // These devices are not on the server yet. An id is made of the kind and the server's name for
  // the device, so a sink added as usb_headset is recognised by "sink:usb_headset".
  ASSERT_TRUE(voice_audio::save({{"source:usb_mic", "USB Mic"}, {"sink:usb_headset", "USB Headset"}}));
  ASSERT_TRUE(ringtone::save({voice_audio::Endpoint{"sink:usb_headset", "USB Headset"}, 70}));
  pair({{kAda, "Ada Quill"}});
  open();
  set_view(ready_online());
  EXPECT_EQ(s().page(), vd::Page::Main);
  EXPECT_EQ(status_text(), "Connect your saved headset. Secure Tollvane will detect it automatically, or choose "
                           "devices in Audio settings.");
  ASSERT_TRUE(server().add_sink("usb_headset", "USB Headset", 48000, 2, "float32le"));
  ASSERT_TRUE(server().add_microphone("usb_mic", "USB Mic"));
  // The probe's result arrives some ticks later, so the test ticks until both devices are
  // selected, for up to 20 seconds.
  test_support::wait_until([&] {
    s().tick();
    return s().selection().has_value();
  }, 20s);
  ASSERT_TRUE(s().selection()) << "the probe found the saved headset";
  EXPECT_EQ(s().selection()->output.id, "sink:usb_headset");
  EXPECT_EQ(s().selection()->input.id, "source:usb_mic");
  EXPECT_EQ(brand::narrow(ws::list_row(h(vd::id::ringer), *ws::list_selection(h(vd::id::ringer)))), "USB Headset");
  s().apply_view();
  EXPECT_EQ(status_text(), "Choose a contact to start a call.");
  ASSERT_TRUE(server().remove_sink("usb_headset"));
}

TEST_F(CallingWindow, ContactFilesChangedByOthersAppearWithinOneTick) {
  save_devices();
  pair({{kAda, "Ada Quill"}, {kBen, "Ben Ortiz"}});
  open();
  set_view(ready_online());
  // Ben is at row 1 now and moves to row 2 when Aaron is added, so a selection kept by row would
  // land on Ada.
  ws::testing::choose_row(h(vd::id::contact_list), 1);
  ASSERT_EQ(s().current(), kBen);
  pair({{"install-aaa-0000", "Aaron"}, {kAda, "Ada Quill"}, {kBen, "Ben Ortiz"}});
  s().tick();
  EXPECT_EQ(ws::list_count(h(vd::id::contact_list)), 3);
  EXPECT_EQ(s().current(), kBen) << "the selection follows the contact, not the row";
  ASSERT_TRUE(contact_names::set(kBen, "Benjamin"));
  s().tick();
  EXPECT_EQ(brand::narrow(ws::list_row(h(vd::id::contact_list), 2)), "Benjamin");

  // A contact accepted from an introduction (a new relationship file) is listed too.
  inbound_introduction::ContactRelationship r;
  r.schema = std::string(inbound_introduction::kRelationshipSchema);
  r.contact_id = inbound_introduction::contact_id(kOwnId, "install-zed-9999");
  r.seat_a_id = kOwnId;
  r.seat_b_id = r.introducing_seat_id = "install-zed-9999";
  r.accepted_by_seat_id = kOwnId;
  r.introducing_seat_entitlement_id = "ent-1";
  r.source_introduction_id = "intro-1";
  r.source_introduction_sha256 = std::string(64, 'e');
  r.accepted_at_unix = 1767225600;
  auto dir = inbound_introduction::contacts_directory();
  ASSERT_TRUE(dir);
  // The directory is made and ticked over first, so the window has already seen it empty and the
  // file written next is the one change to notice.
  std::filesystem::create_directories(*dir);
  s().tick();
  ASSERT_TRUE(platform::fs::write_new_file(*dir / (r.contact_id + ".json"),
                                           inbound_introduction::relationship_file_text(r)));
  s().tick();
  EXPECT_EQ(ws::list_count(h(vd::id::contact_list)), 4);
  EXPECT_EQ(s().current(), kBen);

  // A names file that is not JSON keeps the names shown.
  ASSERT_TRUE(local_settings::write(voice("contact-names.json"), "not json"));
  click(vd::id::refresh);
  EXPECT_EQ(s().status, "Contact names could not be loaded. Existing names have been preserved.");
  EXPECT_EQ(brand::narrow(ws::list_row(h(vd::id::contact_list), 2)), "Benjamin");
}

TEST_F(CallingWindow, VisualReviewTouchesNothing) {
  open(true, "audio");
  EXPECT_EQ(s().page(), vd::Page::Audio);
  EXPECT_EQ(s().view->copy().status, vd::sample::status);
  for (int live : {vd::id::test_ring, vd::id::refresh}) {
    boxes.clear();
    click(live);
    EXPECT_EQ(boxes, std::vector<std::string>{"Visual review only. No call, audio test, installation, or settings "
                                              "change was performed."});
  }
  // These choices would save at once in normal use; the missing directory below shows that they
  // did not.
  ws::testing::choose_row(h(vd::id::sidetone), 3);
  ws::testing::choose_row(h(vd::id::ring_volume), 2);
  click(vd::id::save_continue);
  EXPECT_EQ(s().page(), vd::Page::Main);
  EXPECT_EQ(s().status, "Audio choices saved");
  EXPECT_FALSE(std::filesystem::exists(app() / "Voice")) << "nothing was saved";
  EXPECT_TRUE(sent().empty());
}

TEST_F(CallingWindow, DpiChangeRescalesFontsAndControls) {
  save_devices();
  open();
  ASSERT_EQ(ws::control_rect(h(vd::id::contact_list)), (ws::Rect{20, 158, 240, 368}));
  // Sets what the toolkit reports as the scale; the window learns of it through the notification
  // on the next line.
  ws::testing::set_dpi(144);
  ws::testing::notify_dpi_change(window->handle());
  EXPECT_EQ(s().ui->dpi, 144);
  EXPECT_EQ(ws::font(h(vd::id::call)).height, -21) << "every control has the new body font";
  EXPECT_EQ(ws::font(h(vd::id::status)).height, -21);
  ws::Rect list = ws::control_rect(h(vd::id::contact_list));
  // 144 / 96 is 1.5: left goes from 20 to 30, and the width from 220 to 330.
  EXPECT_EQ(list.left, 30);
  EXPECT_EQ(list.width(), 330);
}

TEST_F(CallingWindow, UnreadableSettingsAreReportedAndReplaced) {
  pair({{kAda, "Ada Quill"}});
  // Three kinds of bad file: valid JSON with a volume out of range, text that is not JSON, and
  // JSON that breaks off.
  ASSERT_TRUE(local_settings::write(voice("ring.json"), "{\"volume\": 250}"));
  ASSERT_TRUE(local_settings::write(voice("sidetone.json"), "not json"));
  ASSERT_TRUE(local_settings::write(voice("contact-names.json"), "[1, 2"));
  open();
  // Ring and sidetone problems get a box each, in that order; the unreadable names are told in the
  // status line.
  ASSERT_EQ(opening_boxes.size(), 2u);
  EXPECT_TRUE(opening_boxes[0].starts_with(
      "Ring settings could not be read. Choose a ringing output to save a new selection.\n\nInvalid ringtone volume"))
      << opening_boxes[0];
  EXPECT_TRUE(opening_boxes[1].starts_with("Sidetone settings could not be read: ")) << opening_boxes[1];
  EXPECT_EQ(*ws::list_selection(h(vd::id::ring_volume)), 7) << "volume 70 without an output";
  EXPECT_EQ(*ws::list_selection(h(vd::id::sidetone)), 0) << "sidetone off";
  EXPECT_EQ(s().status, "Contact names could not be loaded. Existing names have been preserved.");
  EXPECT_EQ(brand::narrow(ws::list_row(h(vd::id::contact_list), 0)), "Unnamed contact");
  // The fallback values stay in memory, so the user's files are intact until a new choice is
  // saved.
  EXPECT_EQ(*platform::fs::read_file(voice("ring.json")), "{\"volume\": 250}") << "nothing was overwritten";
  EXPECT_EQ(*platform::fs::read_file(voice("sidetone.json")), "not json");
}

TEST_F(CallingWindow, ClosingSendsQuit) {
  save_devices();
  open();
  ws::testing::request_close(window->handle());
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  // Quit goes into the queue for the worker, and the window is gone without waiting for an answer,
  // as no worker is there to give one.
  EXPECT_TRUE(std::holds_alternative<Command::Quit>(commands[0].value));
  EXPECT_FALSE(ws::exists(window->handle()));
}

}  // namespace
