// The calling window as the real executable on a display of the test's own: the visual-review pages at two dpi
// values (every control of the page where the layout puts it, the others hidden, the sample texts), the single
// instance rule, a visual-review window beside a normal one, the session's signals, its contacts chosen with
// the mouse and the keyboard and renamed, the wheel over its drop-downs and list, and pastes into its field.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "audio/endpoints.h"
#include "audio/ringtone.h"
#include "audio/sidetone_level.h"
#include "contacts/contact_names.h"
#include "core/local_settings.h"
#include "platform/fs.h"
#include "platform/protect.h"
#include "support/calling_window_page.h"
#include "support/installation.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "ui/brand.h"
#include "ui/voice_desktop.h"
// Xlib's macros (None, Status, ...) come after every header that uses those words.
#include "support/app_window.h"
#include "field_paste.h"

namespace {

namespace vd = voice_desktop;
using namespace std::chrono_literals;
using test_support::AppWindow;
using test_support::photograph;
using test_support::XDisplay;
using test_support::calling_window_page;

class CallingWindowOnScreen : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_) << "no display of the test's own (Xvfb)"; }
  std::unique_ptr<AppWindow> start(std::vector<std::string> args, AppWindow::Env env = {},
                                   const test_support::TempDir* data = nullptr) {
    return std::make_unique<AppWindow>(x_, args, std::move(env), (data ? *data : data_).path(), runtime_.path());
  }
  static bool painted(const json::Value& r) { return AppWindow::painted(r); }

  XDisplay x_;
  test_support::TempDir data_;
  test_support::TempDir runtime_;
};

struct PageCase {
  const char* scenario;
  vd::Page page;
  int dpi;
};

class VisualReviewPages : public CallingWindowOnScreen, public ::testing::WithParamInterface<PageCase> {};

TEST_P(VisualReviewPages, ControlsWhereTheLayoutPutsThem) {
  const PageCase c = GetParam();
  auto w = start({"--visual-review", c.scenario}, {{"QT_FONT_DPI", std::to_string(c.dpi)}});
  json::Value r = w->wait_report(
      [&](const json::Value& v) { return painted(v) && calling_window_page(v) == vd::page_name(c.page); }, 20s);
  ASSERT_TRUE(r.is_object()) << w->log();
  EXPECT_EQ(r["dpi"], c.dpi);
  const int width = brand::unscale(r["client"][0].get<int>(), c.dpi);
  const int scroll = r["scroll"].get<int>();
  EXPECT_EQ(scroll, 0);

  auto list = vd::page_controls(c.page);
  for (const auto& row : vd::control_rows()) {
    json::Value shown = AppWindow::control(r, row.id);
    ASSERT_TRUE(shown.is_object()) << row.id;
    bool on_page = std::find(list.begin(), list.end(), row.id) != list.end();
    // The update row is on no page list: Check for updates shows unless a call waits.
    if (row.id == vd::id::check_updates) on_page = c.page != vd::Page::Incoming;
    // Call shows without a call; End call and Mute only during one.
    if (row.id == vd::id::end_call || row.id == vd::id::mute) on_page = false;
    EXPECT_EQ(shown["visible"].get<bool>(), on_page) << c.scenario << " control " << row.id;
    if (!on_page) continue;
    auto logical = vd::placement(c.page, row.id, width);
    ASSERT_TRUE(logical) << row.id;
    auto s = [&](int v) { return brand::scale(v, c.dpi); };
    int left = s(logical->left), top = s(logical->top - scroll);
    json::Value expected = {left, top, left + s(logical->width()), top + s(logical->height())};
    if (row.class_name == "COMBOBOX") {
      // A drop-down's height includes its opened list: only its top edge and width are its own.
      EXPECT_EQ(shown["rect"][0], expected[0]) << row.id;
      EXPECT_EQ(shown["rect"][1], expected[1]) << row.id;
      EXPECT_EQ(shown["rect"][2], expected[2]) << row.id;
    } else {
      EXPECT_EQ(shown["rect"], expected) << c.scenario << " control " << row.id;
    }
  }

  EXPECT_EQ(AppWindow::text_of(r, vd::id::status), vd::sample::status);
  auto contacts = AppWindow::control(r, vd::id::contact_list);
  EXPECT_EQ(contacts["rows"].size(), 3u);
  EXPECT_EQ(contacts["rows"][2], "98");
  EXPECT_EQ(contacts["selected"], 0);
  EXPECT_EQ(AppWindow::control(r, vd::id::ringer)["selected"], 2) << "the speakers ring";
  EXPECT_EQ(AppWindow::control(r, vd::id::ring_volume)["rows"][10], "100%");
  EXPECT_EQ(AppWindow::text_of(r, vd::id::rename_field), contacts["rows"][0].get<std::string>());

  // What the screen shows: the white header, and the primary button of the page drawn teal where it sits.
  auto win = w->window();
  ASSERT_TRUE(win);
  EXPECT_NE(win->title.find("Visual review"), std::string::npos) << win->title;
  // A busy machine repaints late: look again until the pixel shows or the time is up. The pointer rests on the
  // header's corner so no button is drawn hot.
  x_.move(win->x + 1, win->y + 1);
  auto pixel_shows = [&](int x, int y, std::uint32_t want) {
    std::uint32_t seen = 0;
    if (test_support::wait_until([&] {
          x_.raise(win->id);
          return (seen = x_.pixel(x, y)) == want;
        }, 15s, 100ms))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel " << std::hex << seen << " instead of " << want;
  };
  EXPECT_TRUE(pixel_shows(win->x + 5, win->y + brand::scale(50, c.dpi), 0xFFFFFFu)) << "header";
  int primary = c.page == vd::Page::Main ? vd::id::call : c.page == vd::Page::Incoming ? vd::id::answer : 0;
  if (primary != 0) {
    const json::Value rect = AppWindow::control(r, primary)["rect"];
    int inside_x = win->x + rect[0].get<int>() + brand::scale(6, c.dpi);
    int inside_y = win->y + (rect[1].get<int>() + rect[3].get<int>()) / 2;
    EXPECT_TRUE(pixel_shows(inside_x, inside_y, brand::colors::primary.rgb()));
  }

  x_.request_close(win->id);
  EXPECT_EQ(w->wait_exit(10s), 0) << w->log();
}

INSTANTIATE_TEST_SUITE_P(Pages, VisualReviewPages,
                         ::testing::Values(PageCase{"main", vd::Page::Main, 96},
                                           PageCase{"incoming", vd::Page::Incoming, 96},
                                           PageCase{"audio", vd::Page::Audio, 96},
                                           PageCase{"main", vd::Page::Main, 144},
                                           PageCase{"incoming", vd::Page::Incoming, 144},
                                           PageCase{"audio", vd::Page::Audio, 144}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.scenario) + "_" + std::to_string(param_info.param.dpi);
                         });

TEST_F(CallingWindowOnScreen, CapitalisedSwitchIsNotTheVisualReview) {
  auto w = start({"--Visual-Review"});
  // Not a role word either: the entry refuses it before any window exists.
  EXPECT_NE(w->wait_exit(20s), 0);
  EXPECT_TRUE(x_.windows("", w->pid()).empty());
}

TEST_F(CallingWindowOnScreen, SecondWindowOnTheSameDataShowsTheOpenBoxAndEndsWithZero) {
  auto first = start({});
  ASSERT_TRUE(first->wait_report(painted, 20s).is_object()) << first->log();
  auto second = start({});
  auto box = x_.wait_window("Secure Tollvane", second->pid(), 20s);
  ASSERT_TRUE(box) << second->log();
  x_.focus(box->id);
  x_.key(XK_Return);
  EXPECT_EQ(second->wait_exit(10s), 0) << second->log();
  EXPECT_TRUE(first->running()) << "the first window stays";

  // A visual-review window runs beside the normal one (its own single-instance name).
  test_support::TempDir other;
  auto review = start({"--visual-review"}, {}, &other);
  json::Value r = review->wait_report(painted, 20s);
  ASSERT_TRUE(r.is_object()) << review->log();
  auto shown = review->window();
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->title.find("Visual review"), std::string::npos) << shown->title;
  EXPECT_TRUE(first->running());
  ASSERT_TRUE(first->request_close());
  EXPECT_EQ(first->wait_exit(20s), 0) << first->log();
}

struct SessionEnd {
  const char* name;
  int signal;
  bool unreadable_settings;  // the start shows its two boxes about them
};

class CallingWindowAtSessionEnd : public CallingWindowOnScreen, public ::testing::WithParamInterface<SessionEnd> {};

// The session's signal closes the window as its close button does and the process ends with 0, also while the
// boxes of its start are open: they end unanswered and nothing is written.
TEST_P(CallingWindowAtSessionEnd, ClosesAsItsCloseButtonDoes) {
  const SessionEnd c = GetParam();
  test_support::TestService service;
  ASSERT_TRUE(service.ready());
  const auto voice = data_.path() / "SecureTollvane" / "Voice";
  if (c.unreadable_settings) {
    ASSERT_TRUE(local_settings::write(voice / "ring.json", "{\"volume\": 250}"));
    ASSERT_TRUE(local_settings::write(voice / "sidetone.json", "not json"));
  }
  auto w = start({}, service.environment());
  if (c.unreadable_settings) {
    ASSERT_TRUE(x_.wait_window("^" + std::string(brand::caption) + "$", w->pid(), 20s))
        << "no box at the start\n" << w->log();
  } else {
    ASSERT_TRUE(w->wait_report(painted, 20s).is_object()) << w->log();
  }
  ASSERT_EQ(::kill(w->pid(), c.signal), 0);
  EXPECT_EQ(w->wait_exit(20s), 0) << w->log();
  if (c.unreadable_settings) {
    EXPECT_EQ(platform::fs::read_file(voice / "ring.json").value(), "{\"volume\": 250}");
    EXPECT_EQ(platform::fs::read_file(voice / "sidetone.json").value(), "not json");
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, CallingWindowAtSessionEnd,
                         ::testing::Values(SessionEnd{"Term_BoxesOfTheStart", SIGTERM, true},
                                           SessionEnd{"Hangup", SIGHUP, false},
                                           SessionEnd{"Interrupt_BoxesOfTheStart", SIGINT, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------- contacts chosen and renamed

// One installation paired with Ada and Ben through the service, its audio choices made.
class CallingWindowContacts : public ::testing::Test {
 protected:
  static constexpr char kOwn[] = "install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd";
  static constexpr char kAda[] = "install-ada-1111", kBen[] = "install-ben-2222";

  void SetUp() override {
    ASSERT_TRUE(x_) << "no display of the test's own (Xvfb)";
    ASSERT_TRUE(service_.ready());
    ASSERT_TRUE(service_.serve(data_.path()));
    // The windows run with lock folders of their own; the keyring's one wrapping key is created here, under the
    // lock every process of the user shares, before they need it.
    ASSERT_TRUE(platform::protect("warm-up"));
    for (auto [peer, name] : {std::pair{kAda, "Ada"}, std::pair{kBen, "Ben"}})
      ASSERT_TRUE(service_.control("/control/pair", {{"a", kOwn}, {"a_name", "Me"}, {"b", peer}, {"b_name", name}}));
    {
      test_support::EnvGuard local("LOCALAPPDATA", data_.path().string());
      ASSERT_TRUE(local_settings::write(test_support::installation_id_file(data_.path() / "SecureTollvane"), kOwn));
      ASSERT_TRUE(voice_audio::save({{"source:microphone", "Test Microphone"}, {"sink:headset", "Test Headset"}}));
      ASSERT_TRUE(ringtone::save({std::nullopt, 70}));
    }
    window_ = std::make_unique<AppWindow>(x_, std::vector<std::string>{}, service_.environment(), data_.path(),
                                          runtime_.path());
    // Listed once the worker's first poll has stored the service's contacts.
    report_ = window_->wait_report(
        [](const json::Value& r) {
          auto list = AppWindow::control(r, vd::id::contact_list);
          return r["paints"].get<int>() > 0 && list.is_object() && list["enabled"].get<bool>() &&
                 list["rows"] == json::Value::array({"Ada", "Ben"});
        },
        60s);
    ASSERT_TRUE(report_.is_object()) << window_->log() << window_->report().dump();
    ASSERT_TRUE(window_->window());
  }
  void TearDown() override {
    if (!window_ || !window_->running()) return;
    window_->request_close();
    EXPECT_EQ(window_->wait_exit(20s), 0) << window_->log();
  }

  // A click in the middle of a row of the contact list, as the report places it.
  void click_row(int row) { ASSERT_TRUE(window_->click_row(vd::id::contact_list, row)) << "row " << row << " is not shown"; }
  void press(KeySym key) {
    auto w = window_->window();
    ASSERT_TRUE(w);
    x_.focus(w->id);
    x_.key(key);
  }
  json::Value wait(const std::function<bool(const json::Value&)>& ok) { return window_->wait_report(ok, 20s); }
  static std::function<bool(const json::Value&)> field_shows(const std::string& name, int row) {
    return [=](const json::Value& r) {
      return AppWindow::text_of(r, vd::id::rename_field) == name &&
             AppWindow::control(r, vd::id::contact_list)["selected"] == row;
    };
  }
  static std::function<bool(const json::Value&)> status_starts(const std::string& start) {
    return [=](const json::Value& r) { return AppWindow::text_of(r, vd::id::status).starts_with(start); };
  }

  XDisplay x_;  // first: everything below meets this display
  test_support::TempDir data_, runtime_;
  test_support::TestService service_{{data_.path()}};
  std::unique_ptr<AppWindow> window_;
  json::Value report_;
};

TEST_F(CallingWindowContacts, AClickedOrArrowedContactFillsTheRenameField) {
  // Every click after the first meets a window that is active already, so nothing reloads the list for it.
  for (int row : {1, 0, 1}) {
    click_row(row);
    const std::string name = row == 0 ? "Ada" : "Ben";
    EXPECT_TRUE(wait(field_shows(name, row)).is_object())
        << "after a click on " << name << ": " << window_->report().dump();
  }
  press(XK_Up);
  EXPECT_TRUE(wait(field_shows("Ada", 0)).is_object()) << window_->report().dump();
  press(XK_Down);
  EXPECT_TRUE(wait(field_shows("Ben", 1)).is_object()) << window_->report().dump();
}

TEST_F(CallingWindowContacts, AClickedContactIsRenamedAndReturnConfirms) {
  click_row(1);
  ASSERT_TRUE(wait(field_shows("Ben", 1)).is_object()) << window_->report().dump();
  ASSERT_TRUE(window_->type_into(vd::id::rename_field, "Benjamin"));
  // Return in the field is the window's command 1: it asks nothing and saves nothing.
  press(XK_Return);
  ASSERT_TRUE(window_->click(vd::id::rename));
  ASSERT_TRUE(wait(status_starts("Rename Ben to Benjamin? This edits the existing contact.")).is_object())
      << window_->report().dump();
  EXPECT_EQ(AppWindow::text_of(window_->report(), vd::id::rename), "Confirm rename");
  // The click left the focus on the button: Return presses it again and confirms.
  press(XK_Return);
  ASSERT_TRUE(wait(status_starts("Contact name saved")).is_object()) << window_->report().dump();
  EXPECT_TRUE(wait([](const json::Value& r) {
                return AppWindow::control(r, vd::id::contact_list)["rows"] == json::Value::array({"Ada", "Benjamin"});
              }).is_object());
  test_support::EnvGuard local("LOCALAPPDATA", data_.path().string());
  auto names = contact_names::local_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (contact_names::Names{{kBen, "Benjamin"}}));
}

// Neither notch of the wheel over the list changes its selection, whether the list has the focus (the click) or
// the rename field has it.
TEST_F(CallingWindowContacts, TheWheelOverTheContactListNeverChangesItsSelection) {
  click_row(1);
  ASSERT_TRUE(wait(field_shows("Ben", 1)).is_object()) << window_->report().dump();
  for (bool list_focused : {true, false}) {
    if (!list_focused) {
      ASSERT_TRUE(window_->click(vd::id::rename_field));
    }
    for (int notch : {1, -1, -1, 1}) ASSERT_TRUE(window_->wheel(vd::id::contact_list, notch));
    std::this_thread::sleep_for(500ms);
    const json::Value r = window_->report();
    EXPECT_EQ(AppWindow::control(r, vd::id::contact_list)["selected"], 1) << (list_focused ? "focused" : "unfocused");
    EXPECT_EQ(AppWindow::text_of(r, vd::id::rename_field), "Ben");
  }
}

// Pasted two lines leave the first in the rename field, however they are pasted; Rename contact then asks about it.
TEST_F(CallingWindowContacts, APastedLineBreakEndsTheRenameFieldsText) {
  int row = 0;
  for (paste_test::Way way : paste_test::kWays) {
    // Another contact each time: choosing one disarms the rename that the last press armed.
    row = 1 - row;
    const std::string name = row == 0 ? "Ada" : "Ben";
    click_row(row);
    ASSERT_TRUE(wait(field_shows(name, row)).is_object()) << window_->report().dump();
    EXPECT_EQ(paste_test::paste_two_lines(*window_, x_, vd::id::rename_field, way), "Bo") << paste_test::name(way);
    ASSERT_TRUE(window_->click(vd::id::rename));
    EXPECT_TRUE(wait(status_starts("Rename " + name + " to Bo? ")).is_object())
        << paste_test::name(way) << ": " << AppWindow::text_of(window_->report(), vd::id::status);
  }
}

// ---------------------------------------------------------------- the wheel over the audio page

// An installation known to the service with its audio, ring and sidetone choices saved, two microphones and three
// outputs to choose from; its window on the audio page (Audio settings clicked), made lower than the page so that
// the page scrolls.
class CallingWindowAudioPage : public ::testing::TestWithParam<int> {
 protected:
  static constexpr char kOwn[] = "install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd";
  static constexpr int kClientHeight = 660;  // logical units: the page's 790 scroll by up to 130
  static constexpr int kNotch = 48;          // what one notch scrolls, in logical units at every dpi

  void SetUp() override {
    ASSERT_TRUE(x_) << "no display of the test's own (Xvfb)";
    std::string why;
    sound_ = test_support::PulseServer::start(&why);
    ASSERT_TRUE(sound_) << why;
    ASSERT_TRUE(sound_->add_microphone("desk", "Desk Microphone"));
    ASSERT_TRUE(service_.ready());
    ASSERT_TRUE(service_.serve(data_.path()));
    ASSERT_TRUE(platform::protect("warm-up"));  // as for CallingWindowContacts
    {
      test_support::EnvGuard local("LOCALAPPDATA", data_.path().string());
      ASSERT_TRUE(local_settings::write(test_support::installation_id_file(data_.path() / "SecureTollvane"), kOwn));
      ASSERT_TRUE(voice_audio::save({{"source:microphone", "Test Microphone"}, {"sink:headset", "Test Headset"}}));
      ASSERT_TRUE(ringtone::save({std::nullopt, 70}));
      ASSERT_TRUE(voice_audio::save_sidetone(10));
    }
    for (const char* file : kFiles) saved_[file] = saved(file);
    const int dpi = GetParam();
    AppWindow::Env env = service_.environment();
    env["QT_FONT_DPI"] = std::to_string(dpi);
    window_ = std::make_unique<AppWindow>(x_, std::vector<std::string>{}, env, data_.path(), runtime_.path());
    ASSERT_TRUE(window_->wait_report([](const json::Value& r) { return calling_window_page(r) == "Main"; }, 60s)
                    .is_object())
        << window_->log();
    ASSERT_TRUE(window_->click(vd::id::audio_settings));
    // The drop-downs are enabled once the worker is ready.
    ASSERT_TRUE(window_->wait_report([](const json::Value& r) {
      if (calling_window_page(r) != "Audio") return false;
      for (const DropDown& d : kDropDowns)
        if (!AppWindow::control(r, d.id)["enabled"].get<bool>()) return false;
      return true;
    }, 60s).is_object()) << window_->log() << window_->report().dump();
    auto win = window_->window();
    ASSERT_TRUE(win);
    x_.resize(win->id, win->width, brand::scale(kClientHeight, dpi));
    report_ = window_->wait_report(
        [&](const json::Value& r) { return r["client"][1] == brand::scale(kClientHeight, dpi); }, 20s);
    ASSERT_TRUE(report_.is_object()) << window_->report().dump();
    ASSERT_EQ(report_["scroll"], 0);
  }
  void TearDown() override {
    if (!window_ || !window_->running()) return;
    window_->request_close();
    EXPECT_EQ(window_->wait_exit(20s), 0) << window_->log();
  }

  std::string saved(const std::string& file) const {
    auto bytes = platform::fs::read_file(data_.path() / "SecureTollvane" / "Voice" / file);
    return bytes ? *bytes : "<missing>";
  }
  // The top edge of a drop-down where the layout puts it on the page scrolled so far.
  int top_at(int id, int scroll) const {
    const int dpi = GetParam();
    auto logical = vd::placement(vd::Page::Audio, id, brand::unscale(report_["client"][0].get<int>(), dpi));
    return logical ? brand::scale(logical->top - scroll, dpi) : -1;
  }

  struct DropDown {
    int id;
    const char* name;
  };
  static constexpr DropDown kDropDowns[] = {{vd::id::microphone, "microphone"},
                                            {vd::id::headphones, "headphones"},
                                            {vd::id::ringer, "ringer"},
                                            {vd::id::ring_volume, "ring volume"},
                                            {vd::id::sidetone, "sidetone"}};
  static constexpr const char* kFiles[] = {"audio.json", "ring.json", "sidetone.json"};

  XDisplay x_;  // first: everything below meets this display
  std::unique_ptr<test_support::PulseServer> sound_;
  test_support::TempDir data_, runtime_;
  test_support::TestService service_{{data_.path()}};
  std::map<std::string, std::string> saved_;
  std::unique_ptr<AppWindow> window_;
  json::Value report_;
};

// A notch towards the user over each drop-down that has no focus scrolls the page down by 48 units and one away
// scrolls it back; no choice changes and nothing is saved.
TEST_P(CallingWindowAudioPage, TheWheelOverADropDownScrollsThePageAndChangesNoChoice) {
  const int dpi = GetParam();
  for (const DropDown& d : kDropDowns)
    ASSERT_FALSE(AppWindow::control(report_, d.id)["focus"].get<bool>()) << d.name << " has the focus";
  for (const DropDown& d : kDropDowns) {
    for (int notch : {-1, 1}) {
      const int want = notch < 0 ? kNotch : 0;
      ASSERT_TRUE(window_->wheel(d.id, notch)) << d.name;
      const json::Value r = window_->wait_report([&](const json::Value& v) { return v["scroll"] == want; }, 5s);
      const json::Value now = window_->report();
      EXPECT_TRUE(r.is_object()) << d.name << ", notch " << notch << ": the page is at " << now["scroll"].dump()
                                 << ", the drop-down on row " << AppWindow::control(now, d.id)["selected"].dump();
      if (!r.is_object()) continue;
      EXPECT_EQ(AppWindow::control(r, d.id)["rect"][1], top_at(d.id, want)) << d.name << " moves with the page";
      if (d.id == vd::id::ringer && notch < 0) {
        auto win = window_->window();
        ASSERT_TRUE(win);
        std::this_thread::sleep_for(300ms);  // the scrolled page painted
        photograph(*win, "calling-window-audio-wheel-" + std::to_string(dpi) + ".png");
      }
    }
  }
  const json::Value after = window_->report();
  for (const DropDown& d : kDropDowns)
    EXPECT_EQ(AppWindow::control(after, d.id)["selected"], AppWindow::control(report_, d.id)["selected"]) << d.name;
  for (const char* file : kFiles) EXPECT_EQ(saved(file), saved_[file]) << file;
}

// A drop-down that has the focus (chosen from, then closed with Escape) takes the wheel as on the platform the
// window imitates: one notch is the next row, saved as a choice by the keyboard is; the page stays.
TEST_P(CallingWindowAudioPage, AFocusedDropDownTakesTheWheelAsAChoice) {
  auto win = window_->window();
  ASSERT_TRUE(win);
  ASSERT_TRUE(window_->click(vd::id::ring_volume));
  std::optional<XDisplay::Found> list;
  ASSERT_TRUE(test_support::wait_until([&] {
    for (const auto& f : x_.windows("", window_->pid()))
      if (f.id != win->id) list = f;
    return list.has_value();
  }, 10s)) << "no list opened";
  x_.focus(list->id);
  x_.key(XK_Escape);
  ASSERT_TRUE(window_->wait_report([](const json::Value& r) {
    return AppWindow::control(r, vd::id::ring_volume)["focus"].get<bool>();
  }, 10s).is_object()) << window_->report().dump();
  x_.focus(win->id);
  ASSERT_TRUE(window_->wheel(vd::id::ring_volume, -1));
  EXPECT_TRUE(window_->wait_report([](const json::Value& r) {
    return AppWindow::control(r, vd::id::ring_volume)["selected"] == 8;
  }, 10s).is_object()) << window_->report().dump();
  EXPECT_TRUE(test_support::wait_until([&] { return saved("ring.json") != saved_["ring.json"]; }, 10s));
  EXPECT_NE(saved("ring.json").find("80"), std::string::npos) << saved("ring.json");
  EXPECT_EQ(window_->report()["scroll"], 0);
}

INSTANTIATE_TEST_SUITE_P(Dpi, CallingWindowAudioPage, ::testing::Values(96, 144));

}  // namespace
