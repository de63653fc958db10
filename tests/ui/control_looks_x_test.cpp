// How the windows' fields, lists and drop-downs look to a person: the real executable on an X display of the
// test's own, what the screen shows read back with XGetImage after real clicks. With TOLLVANE_SCREENSHOT_DIR set,
// the windows are also photographed there (scripts/screenshots.d/control-looks.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio/endpoints.h"
#include "audio/ringtone.h"
#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "core/build_settings.h"
#include "core/local_settings.h"
#include "support/calling_window_page.h"
#include "support/installation.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "ui/brand.h"
#include "ui/pairing_desktop.h"
#include "ui/voice_desktop.h"
// Xlib's macros (None, Status, ...) come after every header that uses those words.
#include "support/app_window.h"

namespace {

namespace vd = voice_desktop;
using namespace std::chrono_literals;
using test_support::AppWindow;
using test_support::photograph;
using test_support::XDisplay;

const std::string kOwnId = "install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd";
// The grey of disabled text on the platform the windows imitate.
constexpr std::uint32_t kGreyText = 0x6D6D6D;

// What the screen shows in a rectangle of screen pixels, 0xRRGGBB row by row.
struct Area {
  int left = 0, top = 0, width = 0, height = 0;
};
std::vector<std::uint32_t> grab(XDisplay& x, Area a) {
  std::vector<std::uint32_t> out;
  if (a.width <= 0 || a.height <= 0) return out;
  XImage* img = XGetImage(x.raw(), DefaultRootWindow(x.raw()), a.left, a.top, static_cast<unsigned>(a.width),
                          static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return out;
  for (int y = 0; y < a.height; ++y)
    for (int px = 0; px < a.width; ++px) out.push_back(static_cast<std::uint32_t>(XGetPixel(img, px, y) & 0xFFFFFF));
  XDestroyImage(img);
  return out;
}
int luminance(std::uint32_t p) { return (((p >> 16) & 0xFF) * 299 + ((p >> 8) & 0xFF) * 587 + (p & 0xFF) * 114) / 1000; }
std::uint32_t darkest(const std::vector<std::uint32_t>& px) {
  auto it = std::min_element(px.begin(), px.end(), [](auto a, auto b) { return luminance(a) < luminance(b); });
  return it == px.end() ? 0xFFFFFFu : *it;
}
std::uint32_t most_common(const std::vector<std::uint32_t>& px) {
  std::map<std::uint32_t, int> n;
  for (auto p : px) ++n[p];
  auto it = std::max_element(n.begin(), n.end(), [](auto& a, auto& b) { return a.second < b.second; });
  return it == n.end() ? 0u : it->first;
}
using test_support::wait_until;
std::string hex(std::uint32_t p) {
  char b[8];
  std::snprintf(b, sizeof b, "#%06X", p);
  return b;
}

// Where the text of a control sits on the screen: inside its frame, and for a drop-down left of its arrow.
Area text_area(const XDisplay::Found& win, const json::Value& control, bool drop_down) {
  const json::Value r = control["rect"];
  int left = win.x + r[0].get<int>(), top = win.y + r[1].get<int>();
  int width = r[2].get<int>() - r[0].get<int>(), height = r[3].get<int>() - r[1].get<int>();
  if (drop_down) width = width * 3 / 5;
  return Area{left + 4, top + 4, width - 8, height - 8};
}

class ControlLooks : public test_support::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    sound_ = test_support::PulseServer::start(&why);
    ASSERT_TRUE(sound_) << why;
  }
  std::filesystem::path app() const { return data_.path() / "SecureTollvane"; }
  // The window runs with no service and no release feed to reach: both addresses refuse at once.
  std::unique_ptr<AppWindow> start(std::vector<std::string> args, int dpi) {
    return std::make_unique<AppWindow>(x_, args, AppWindow::Env{{"QT_FONT_DPI", std::to_string(dpi)}}, data_.path(),
                                       runtime_.path());
  }
  // Raises the window and looks again until the area shows what `ok` wants, or the time is up.
  testing::AssertionResult shows(const XDisplay::Found& win, Area a,
                                 const std::function<bool(const std::vector<std::uint32_t>&)>& ok) {
    std::vector<std::uint32_t> seen;
    if (wait_until([&] {
          x_.raise(win.id);
          return ok(seen = grab(x_, a));
        }, 15s, 100ms))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the area " << a.width << " x " << a.height << " at (" << a.left << ", "
                                       << a.top << ") shows darkest " << hex(darkest(seen)) << ", mostly "
                                       << hex(most_common(seen));
  }

  std::unique_ptr<test_support::PulseServer> sound_;
  test_support::TempDir data_, runtime_;
};

// ---------------------------------------------------------------- disabled controls

struct DisabledCase {
  vd::Page page;
  int dpi;
  std::vector<int> disabled;  // fields, lists and drop-downs showing text while they are disabled
  int enabled;                // one beside them that stays enabled
};
void PrintTo(const DisabledCase& c, std::ostream* out) { *out << vd::page_name(c.page) << " page at " << c.dpi << " dpi"; }

class DisabledControls : public ControlLooks, public ::testing::WithParamInterface<DisabledCase> {
 protected:
  // An installation whose device key cannot be read: the call worker stops before it is ready, so the window
  // keeps its lists, fields and drop-downs disabled, with their contents shown.
  void SetUp() override {
    ControlLooks::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test_support::EnvGuard local("LOCALAPPDATA", data_.path().string());
    ASSERT_TRUE(local_settings::write(test_support::installation_id_file(app()), kOwnId + "\n"));
    ASSERT_TRUE(local_settings::write(app() / "Voice" / "device-key.dpapi", "not a protected key"));
    if (GetParam().page != vd::Page::Main) return;  // without saved devices the window asks for them first
    ASSERT_TRUE(voice_audio::save({{"source:microphone", "Test Microphone"}, {"sink:headset", "Test Headset"}}));
    ASSERT_TRUE(ringtone::save({std::nullopt, 70}));
    json::Value contacts = json::Value::array();
    contacts.push_back({{"peer", "install-ada-1111"}, {"name", "Ada Quill"}});
    contacts.push_back({{"peer", "install-ben-2222"}, {"name", "Ben Ortiz"}});
    ASSERT_TRUE(pairing::sync(kOwnId, json::Value{{"contacts", contacts}}));
    ASSERT_TRUE(pending_contacts::save({json::Value{{"code", "K7Q2-M4XD"}, {"expires", 1767225600},
                                                    {"invitation_id", "inv-1"}, {"label", "Cleo Hart"},
                                                    {"state", "expired"}}}));
  }
};

TEST_P(DisabledControls, AreGreyedWhileTheEnabledKeepTheKitColours) {
  const DisabledCase c = GetParam();
  auto w = start({}, c.dpi);
  json::Value r = w->wait_report(
      [&](const json::Value& v) {
        if (!AppWindow::painted(v) || test_support::calling_window_page(v) != vd::page_name(c.page)) return false;
        for (int id : c.disabled) {
          json::Value control = AppWindow::control(v, id);
          if (!control.is_object() || control["enabled"].get<bool>()) return false;
          const bool shows_text = control.contains("rows") && id == vd::id::contact_list
                                      ? !control["rows"].empty()
                                      : !control["text"].get<std::string>().empty();
          if (!shows_text) return false;
        }
        return AppWindow::text_of(v, vd::id::status).find("failed") != std::string::npos;
      },
      30s);
  ASSERT_TRUE(r.is_object()) << w->log() << "\n" << w->report().dump();
  auto win = w->window();
  ASSERT_TRUE(win);

  for (int id : c.disabled) {
    const json::Value control = AppWindow::control(r, id);
    const bool drop_down = control.contains("rows") && id != vd::id::contact_list;
    // A list's selected row is marked in a grey lighter than the text.
    EXPECT_TRUE(shows(*win, text_area(*win, control, drop_down), [](const auto& px) {
      return darkest(px) == kGreyText && luminance(most_common(px)) >= 250;
    })) << "control " << id << " is disabled: grey text on the kit's white";
  }
  const json::Value on = AppWindow::control(r, c.enabled);
  ASSERT_TRUE(on["enabled"].get<bool>());
  EXPECT_TRUE(shows(*win, text_area(*win, on, on.contains("rows")), [](const auto& px) {
    return darkest(px) == brand::colors::text.rgb() && luminance(most_common(px)) >= 250;
  })) << "control " << c.enabled << " is enabled: the kit's text on white";

  photograph(*win, std::string("calling-window-disabled-") + (c.page == vd::Page::Main ? "main" : "audio") + "-" +
                       std::to_string(c.dpi) + ".png");
  x_.request_close(win->id);
  EXPECT_EQ(w->wait_exit(10s), 0) << w->log();
}

const std::vector<int> kMainDisabled{vd::id::contact_list, vd::id::rename_field};
const std::vector<int> kAudioDisabled{vd::id::ringer, vd::id::ring_volume};
INSTANTIATE_TEST_SUITE_P(Pages, DisabledControls,
                         ::testing::Values(DisabledCase{vd::Page::Main, 96, kMainDisabled, vd::id::pending},
                                           DisabledCase{vd::Page::Main, 144, kMainDisabled, vd::id::pending},
                                           DisabledCase{vd::Page::Audio, 96, kAudioDisabled, vd::id::sidetone},
                                           DisabledCase{vd::Page::Audio, 144, kAudioDisabled, vd::id::sidetone}),
                         [](const auto& param_info) {
                           return std::string(vd::page_name(param_info.param.page)) + "_" + std::to_string(param_info.param.dpi);
                         });

// ---------------------------------------------------------------- the opened list of a drop-down

class OpenedDropDown : public ControlLooks, public ::testing::WithParamInterface<int> {};

TEST_P(OpenedDropDown, ListsItsRowsInTheKitColoursOnWhite) {
  const int dpi = GetParam();
  auto w = start({"--visual-review", "audio"}, dpi);
  json::Value r = w->wait_report(
      [](const json::Value& v) { return AppWindow::painted(v) && test_support::calling_window_page(v) == "Audio"; }, 30s);
  ASSERT_TRUE(r.is_object()) << w->log();
  auto win = w->window();
  ASSERT_TRUE(win);

  // The ring volume's eleven rows open over the window, the selected last one where the control sits.
  std::optional<XDisplay::Found> list;
  ASSERT_TRUE(wait_until(
      [&] {
        if (!w->click(vd::id::ring_volume)) return false;
        std::this_thread::sleep_for(300ms);
        for (const auto& f : x_.windows("", w->pid()))
          if (f.id != win->id && f.height > brand::scale(100, dpi)) list = f;
        return list.has_value();
      },
      30s))
      << "no list opened";
  const Area inside{list->x + 3, list->y + 3, list->width - 6, list->height * 2 / 3};
  std::vector<std::uint32_t> px;
  EXPECT_TRUE(wait_until([&] {
    px = grab(x_, inside);
    return most_common(px) == 0xFFFFFFu && darkest(px) == brand::colors::text.rgb();
  }, 15s))
      << "the open list shows " << hex(darkest(px)) << " on " << hex(most_common(px));
  photograph(*win, "calling-window-open-list-" + std::to_string(dpi) + ".png");

  x_.focus(list->id);
  x_.key(XK_Escape);
  EXPECT_TRUE(wait_until([&] { return x_.windows("", w->pid()).size() == 1; }, 10s)) << "the list closes";
  x_.request_close(win->id);
  EXPECT_EQ(w->wait_exit(10s), 0) << w->log();
}

INSTANTIATE_TEST_SUITE_P(Dpi, OpenedDropDown, ::testing::Values(96, 144));

// ---------------------------------------------------------------- a row wider than its list

TEST_F(ControlLooks, ALongContactLabelIsCutWithoutAHorizontalScrollBar) {
  const std::string label = "MAXIMILIANA WOLFGANGSDOTTIR-MONTMORENCY, WORSHIPFUL COMPANY OF GOLDSMITHS LONDON";
  ASSERT_EQ(label.size(), 80u);
  {
    test_support::EnvGuard local("LOCALAPPDATA", data_.path().string());
    ASSERT_TRUE(local_settings::write(test_support::installation_id_file(app()), kOwnId + "\n"));
    // Accepted: the window has nothing to ask the service about it.
    ASSERT_TRUE(pending_contacts::save({json::Value{{"code", "K7Q2-M4XD"}, {"expires", 1767225600},
                                                    {"invitation_id", "inv-1"}, {"label", label},
                                                    {"peer", "install-ada-1111"}, {"state", "accepted"}}}));
  }
  auto w = start({"contacts-ui"}, 96);
  const json::Value r = w->wait_painted();
  ASSERT_TRUE(r.is_object()) << w->log();
  auto win = w->window();
  ASSERT_TRUE(win) << w->log();
  EXPECT_NE(win->title.find("Contacts & invitations"), std::string::npos) << win->title;

  // The saved invitations list where the report places it, inside its frame of one pixel.
  const json::Value place = AppWindow::control(r, pairing_desktop::id::list)["rect"];
  ASSERT_TRUE(place.is_array()) << r.dump();
  const int left = win->x + place[0].get<int>() + 1, top = win->y + place[1].get<int>() + 1,
            width = place[2].get<int>() - place[0].get<int>() - 2, height = place[3].get<int>() - place[1].get<int>() - 2;
  EXPECT_TRUE(shows(*win, Area{left + 8, top + height - 14, width - 16, 12}, [](const auto& px) {
    return most_common(px) == 0xFFFFFFu && darkest(px) == 0xFFFFFFu;
  })) << "the bottom of the list is empty white: no scroll bar";
  EXPECT_TRUE(shows(*win, Area{left + width - 24, top + 2, 20, 14}, [](const auto& px) {
    return luminance(darkest(px)) < 100;
  })) << "the row's text runs to the list's right edge";
  photograph(*win, "contacts-window-long-label.png");

  x_.request_close(win->id);
  EXPECT_EQ(w->wait_exit(10s), 0) << w->log();
}

}  // namespace
