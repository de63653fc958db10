/*
 * Checks the drawing kit that the application's windows share: scaling arithmetic, button colours,
 * text conversion, fonts, control placement, painting and message boxes. The first tests call
 * plain functions with tables of inputs and expected results. The later ones use a fixture that
 * opens a window at a chosen dpi, with an owner that hands drawing callbacks to the kit, and then
 * read back control rectangles, properties or rendered pixels. The dpi has to be set before the
 * window is opened, and the owner needs its kit object before anything is drawn.
 */
#include "ui/brand.h"

#include <memory>

#include "window_fixture.h"

namespace ui_test {
namespace {

using brand::colors::border;
using brand::colors::white;
using ws::Color;
using ws::Handle;

TEST(BrandScale, RuleTable) {
  struct Case {
    int v, dpi, physical;
  } cases[] = {
      {14, 96, 14},    {14, 144, 21},    {28, 144, 42},  {12, 144, 18},   {16, 144, 24},
      {14, 72, 14},    {14, 0, 14},      {1, 144, 1},    {7, 120, 8},     {1000, 97, 1010},
      {-7, 144, -10},  {0, 192, 0},      {1060, 192, 2120},
  };
  for (const Case& c : cases)
    EXPECT_EQ(brand::scale(c.v, c.dpi), c.physical) << c.v << " at " << c.dpi;
  EXPECT_EQ(brand::unscale(1590, 144), 1060);
  // Unscaling cuts as well: 1591 * 96 / 144 is 1060.67, so two neighbouring physical sizes map to
  // the same logical 1060.
  EXPECT_EQ(brand::unscale(1591, 144), 1060);
  EXPECT_EQ(brand::unscale(100, 72), 100);
  EXPECT_EQ(brand::effective_dpi(72), 96);
  EXPECT_EQ(brand::effective_dpi(120), 120);
}

// The requested 1060 x 800 is scaled first and limited by the screen second. At 96 dpi a screen
// 720 high leaves 620, which is 100 less than its height. At 72 dpi the size really shrinks, 1060
// * 72 / 96 = 795, unlike in brand::scale. A 40 x 60 screen has no room left, and the result stops
// at 1 x 1 instead of going negative.
TEST(BrandWindowSize, RequestedSizeAtSystemDpiKeptInsideTheScreen) {
  struct Case {
    int dpi;
    ws::Size screen, client;
  } cases[] = {
      {96, {1280, 720}, {1060, 620}},
      {72, {1280, 720}, {795, 600}},  // the system dpi is not clamped here
      {144, {3840, 2160}, {1590, 1200}},
      {96, {1920, 1080}, {1060, 800}},
      {96, {40, 60}, {1, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(brand::initial_client_size(1060, 800, c.dpi, c.screen), c.client) << c.dpi;
}

// Disabled wins over pressed and hot. A primary button looks pressed whether or not the mouse is
// over it, while a plain one that is pressed without hover stays white, so its fill depends on
// hover alone.
TEST(BrandLook, ButtonColoursByLookAndState) {
  using namespace brand::colors;
  using brand::Look;
  struct Case {
    Look row_look;
    bool disabled, pressed, hot;
    // The three colours are fill, border and text, in that order.
    brand::ButtonLook look;
  } cases[] = {
      {Look::Primary, false, false, false, {primary, primary, white}},
      {Look::Primary, false, false, true, {primary_hot, primary_hot, white}},
      {Look::Primary, false, true, true, {primary_pressed, primary_pressed, white}},
      {Look::Primary, false, true, false, {primary_pressed, primary_pressed, white}},
      {Look::Primary, true, true, true, {disabled_fill, border, disabled_text}},
      {Look::RedText, false, false, false, {white, border, red_text}},
      {Look::RedText, false, true, true, {hot, border, red_text}},
      {Look::Plain, false, true, false, {white, border, text}},
      {Look::Plain, false, true, true, {hot, border, text}},
      {Look::RedText, true, false, true, {disabled_fill, border, disabled_text}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(brand::button_look(c.row_look, c.disabled, c.pressed, c.hot), c.look) << static_cast<int>(c.row_look);
}

TEST(BrandText, WideAndNarrow) {
  // The wide form carries its terminating zero inside the string, so even empty text gives one
  // unit. Callers that compare or measure it must count that unit.
  EXPECT_EQ(brand::wide("é€"), (std::u16string{u'é', u'€', u'\0'}));
  EXPECT_EQ(brand::wide(""), (std::u16string{u'\0'}));
  // A character beyond U+FFFF becomes a surrogate pair, and the next check turns such a pair back
  // into four UTF-8 bytes.
  EXPECT_EQ(brand::wide("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00, 0}));
  EXPECT_EQ(brand::narrow(u"a\xD83D\xDE00"), "a\xF0\x9F\x98\x80");
  // Each unpaired surrogate becomes U+FFFD, whose UTF-8 bytes are EF BF BD. The literal is split
  // before "b" because b is a hex digit and would otherwise be read as part of the \xBD escape.
  EXPECT_EQ(brand::narrow(std::u16string{u'a', 0xD800, u'b', 0xDC00}), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// A window whose owner draws through the kit, as the calling window does.
class KitOwner : public RecordingOwner {
 public:
  // Empty until open() or the test fills it. The callbacks below use it without a check, so
  // nothing may draw or ask for colours through this owner before then.
  std::unique_ptr<brand::Ui> ui;
  // What the window's content draws, run again at each paint. Tests put lambdas here that capture
  // locals by reference, so a render has to happen while those locals still exist.
  std::function<void(const brand::Canvas&)> step;
  bool draw_item(Handle, ws::DrawItem& item) override { return ui->draw_button(item); }
  void paint(Handle w, ws::Painter& p) override { ui->paint(p, w, step); }
  std::optional<ws::ControlColors> control_colors(Handle, ws::ControlKind k) override { return ui->colors(k); }
  // Set to false before opening, this reports no minimum at all, so a test can have a window
  // smaller than the kit would allow.
  bool use_minimum = true;
  std::optional<ws::Size> minimum_size(Handle w) override {
    return use_minimum ? std::optional<ws::Size>(brand::minimum_size(w)) : std::nullopt;
  }
};

class BrandWindowTest : public WindowTest {
 protected:
  // Sets the dpi first, so that the window is created with it, and then builds the kit from the
  // dpi the window reports. EXPECT is used because ASSERT needs a function that returns void.
  // Calling open() again replaces both the kit and the stored handle.
  Handle open(int dpi, int w = 1060, int h = 800) {
    ws::testing::set_dpi(dpi);
    auto r = brand::window("Secure Tollvane", fresh_class(), &owner, w, h);
    EXPECT_TRUE(r.ok());
    window = r.ok() ? *r : Handle{};
    owner.ui = std::make_unique<brand::Ui>(ws::window_dpi(window));
    return window;
  }
  // A kit button made from a table row, as the windows make theirs.
  Handle button(int id, std::string_view label, int x, int y, int w, int h, brand::Look look = brand::Look::Plain) {
    // The row holds edges, not a size, so width and height are added to the origin. A button at x
    // 10 with width 160 gets the right edge 170. The values are logical units, which the kit
    // scales later.
    const control_table::Row row{id, "BUTTON", label, ws::style::tabstop, ws::Rect{x, y, x + w, y + h},
                                 control_table::every_page, look};
    auto c = owner.ui->make(window, row);
    EXPECT_TRUE(c.ok());
    if (!c) return Handle{};
    return *c;
  }
  KitOwner owner;
  Handle window;
};

// The logical heights are 14, 28, 12 and 16. They are negative in the font spec, which in the
// Windows convention asks for a character height rather than a line height. At 144 dpi the body is
// 14 * 1.5 = 21, and at 72 dpi the sizes are those of 96.
TEST_F(BrandWindowTest, UiFontsFollowTheDpi) {
  struct Case {
    int dpi, body, large, small, heading;
  } cases[] = {
      {96, -14, -28, -12, -16}, {144, -21, -42, -18, -24}, {72, -14, -28, -12, -16}, {192, -28, -56, -24, -32}};
  for (const Case& c : cases) {
    brand::Ui ui(c.dpi);
    EXPECT_EQ(ui.dpi, std::max(96, c.dpi));
    EXPECT_EQ(ui.body_font.spec(), (ws::FontSpec{"Segoe UI", c.body, 400}));
    EXPECT_EQ(ui.large_font.spec(), (ws::FontSpec{"Segoe UI", c.large, 600}));
    EXPECT_EQ(ui.small_font.spec(), (ws::FontSpec{"Segoe UI", c.small, 400}));
    EXPECT_EQ(ui.heading_font.spec(), (ws::FontSpec{"Segoe UI", c.heading, 600}));
    EXPECT_EQ(ui.brush, white);
    // The spec keeps the family that was asked for, while the font actually found for it here is
    // another one. The two are checked separately for that reason.
    EXPECT_EQ(ui.body_font.resolved_family(), "Open Sans");
  }
}

// The class name is the key, not the title: the second window has a different title and still
// fails. This is why the other tests take a new class name for each window.
TEST_F(BrandWindowTest, SecondWindowOfTheSameClassFails) {
  std::string cls = fresh_class();
  ASSERT_TRUE(brand::window("a", cls, nullptr, 100, 100).ok());
  auto second = brand::window("b", cls, nullptr, 100, 100);
  EXPECT_FALSE(second.ok());
}

TEST_F(BrandWindowTest, ControlsArePlacedAtScaledPositions) {
  owner.use_minimum = false;  // the test screen is smaller than the minimum at 144 dpi
  open(144, 400, 300);
  EXPECT_EQ(ws::client_size(window), (ws::Size{600, 450}));
  // The kit reports the client size in logical units, so 600 x 450 pixels at 144 dpi come back as
  // the 400 x 300 that was requested.
  EXPECT_EQ(owner.ui->size(window), (ws::Size{400, 300}));
  auto list = owner.ui->control(window, "LISTBOX", "", ws::style::lbs_notify | ws::style::border, 210);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(ws::control_rect(*list), (ws::Rect{0, 0, 1, 1})) << "created 1 x 1 until the layout places it";
  owner.ui->place(*list, 20, 158, 220, 210);
  // At 1.5 pixels per unit, left is 20 * 1.5 = 30 and top 158 * 1.5 = 237. Width 330 and height
  // 315 are then added, which gives 360 and 552.
  EXPECT_EQ(ws::control_rect(*list), (ws::Rect{30, 237, 360, 552}));
  owner.ui->place(*list, 7, 5, 0, 3);
  // Origin and size are scaled and cut separately, then added: left 7 * 1.5 gives 10, width 1 *
  // 1.5 gives 1, so right is 11. Scaling the right edge itself, 8 * 1.5, would give 12.
  EXPECT_EQ(ws::control_rect(*list), (ws::Rect{10, 7, 11, 11})) << "width 0 counts as 1 logical unit";
  EXPECT_EQ(ws::font(*list), owner.ui->body_font.spec());
  owner.ui->font(*list, 3);
  EXPECT_EQ(ws::font(*list), owner.ui->heading_font.spec());
  // Index 4 gives the same heading font as index 3 and does not fail.
  owner.ui->font(*list, 4);
  EXPECT_EQ(ws::font(*list), owner.ui->heading_font.spec());
  EXPECT_TRUE(ws::visible(*list));
}

TEST_F(BrandWindowTest, ColoursForTextControlsOnly) {
  brand::Ui ui(96);
  for (auto k : {ws::ControlKind::Edit, ws::ControlKind::ListBox, ws::ControlKind::Static}) {
    auto c = ui.colors(k);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->text, Color::hex(0x142B43));
    EXPECT_EQ(c->background, white);
  }
  // No colours for buttons: they are painted whole by the kit through draw_item, which picks the
  // colours from the look and state.
  EXPECT_EQ(ui.colors(ws::ControlKind::Button), std::nullopt);
}

// The calling window attaches its procedure's state after the controls exist; their colours follow.
TEST_F(BrandWindowTest, ColoursApplyToControlsCreatedBeforeTheOwner) {
  ws::testing::set_dpi(96);
  auto w = brand::window("t", fresh_class(), nullptr, 400, 300);
  ASSERT_TRUE(w.ok());
  owner.ui = std::make_unique<brand::Ui>(96);
  auto stat = owner.ui->control(*w, "STATIC", "Status line text", 0, 233);
  ASSERT_TRUE(stat.ok());
  owner.ui->place(*stat, 0, 0, 200, 30);
  // Looks for one pixel of the exact text colour. Smoothed glyph edges have mixed colours and do
  // not count, so a match means the text was really drawn in that colour.
  auto has_text_colour = [&] {
    ws::Image img = ws::testing::render(*stat);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        if (img.at(x, y) == brand::colors::text) return true;
    return false;
  };
  EXPECT_FALSE(has_text_colour());
  ws::set_owner(*w, &owner);
  EXPECT_TRUE(has_text_colour());
  // The last pixel of the 200 x 30 control, far from the text, shows that the background colour
  // arrived along with the text colour.
  EXPECT_EQ(ws::testing::render(*stat).at(199, 29), white);
}

TEST_F(BrandWindowTest, KitButtonClickIsACommand) {
  open(96);
  Handle b = button(201, "Call", 10, 10, 168, 48, brand::Look::Primary);
  ws::testing::click(b);
  EXPECT_EQ(owner.log, (std::vector<std::string>{"command 201 0"}));
}

// Counts exact matches of a colour in an area whose right and bottom edges are excluded. It does
// no clipping, so the area has to lie inside the image.
int count(const ws::Image& img, Color c, ws::Rect area) {
  int n = 0;
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x) n += img.at(x, y) == c;
  return n;
}

TEST_F(BrandWindowTest, ButtonLooksByState) {
  open(96);
  Handle call = button(201, "Call", 10, 10, 160, 48, brand::Look::Primary);
  Handle mute = button(205, "Mute", 10, 70, 160, 48);
  Handle decline = button(203, "Decline", 10, 130, 160, 48, brand::Look::RedText);
  // Renders anew at each call, so it shows the state at that moment. The point (6, 24) lies at
  // mid-height near the left edge, inside the border and away from the centred label. The next
  // helper reads the middle of the top edge, which is the border.
  auto fill_of = [](Handle b) { return ws::testing::render(b).at(6, 24); };
  auto top_of = [](Handle b) { return ws::testing::render(b).at(80, 0); };

  EXPECT_EQ(fill_of(call), Color::hex(0x087F80));
  EXPECT_EQ(top_of(call), Color::hex(0x087F80));
  EXPECT_EQ(fill_of(mute), white);
  EXPECT_EQ(top_of(mute), border);
  EXPECT_EQ(ws::testing::render(mute).at(80, 1), white) << "1-pixel border at 96 dpi";
  EXPECT_NE(ws::testing::render(mute).at(0, 0), white) << "the corner is rounded";

  // Text colours: white on the primary button, red on Decline, dark on Mute, inside the middle band.
  ws::Rect middle{40, 12, 120, 36};
  EXPECT_GT(count(ws::testing::render(call), white, middle), 0);
  EXPECT_GT(count(ws::testing::render(decline), Color::hex(0xB42336), middle), 0);
  EXPECT_GT(count(ws::testing::render(mute), Color::hex(0x142B43), middle), 0);
  EXPECT_EQ(count(ws::testing::render(mute), Color::hex(0xB42336), middle), 0);

  // Hover.
  ws::testing::mouse_move(mute, 20, 20);
  EXPECT_EQ(ws::property(mute, "ku.hot"), 1);
  EXPECT_EQ(fill_of(mute), Color::hex(0xE9F1F5));
  ws::testing::mouse_move(call, 20, 20);
  EXPECT_EQ(fill_of(call), Color::hex(0x066768));

  // Pressed: the primary darkens, the ordinary keeps its hover fill.
  ws::testing::press(call);
  EXPECT_EQ(fill_of(call), Color::hex(0x054D4E));
  ws::testing::release(call);
  ws::testing::press(mute);
  EXPECT_EQ(fill_of(mute), Color::hex(0xE9F1F5));
  ws::testing::release(mute);

  ws::testing::mouse_leave(mute);
  // The hover mark is removed on leaving, not set to 0, so code that tests for it must handle an
  // absent property.
  EXPECT_EQ(ws::property(mute, "ku.hot"), std::nullopt);
  EXPECT_EQ(fill_of(mute), white);

  // Disabled primary: grey, not teal.
  ws::enable(call, false);
  ws::Image off = ws::testing::render(call);
  EXPECT_EQ(off.at(6, 24), Color::hex(0xEDF0F3));
  EXPECT_EQ(off.at(80, 0), border);
  EXPECT_GT(count(off, Color::hex(0x526376), middle), 0);
  EXPECT_EQ(count(off, white, middle), 0);
}

// The line lies dpi / 24 pixels inside the button, 4 at 96 dpi and 6 at 144. The scan runs along
// that row and skips 8 more pixels at both ends to stay clear of the corners.
TEST_F(BrandWindowTest, FocusRectangleIsInsetByDpiOver24) {
  for (int dpi : {96, 144}) {
    open(dpi);
    Handle mute = button(205, "Mute", 10, 10, 160, 48);
    Handle other = button(206, "Other", 10, 70, 160, 48);
    int inset = dpi / 24;
    int w = brand::scale(160, dpi);
    auto on_line = [&](const ws::Image& img) {
      int changed = 0;
      for (int x = inset + 8; x < w - inset - 8; ++x) changed += img.at(x, inset) != white;
      return changed;
    };
    // Focus goes to the other button first, so the picture without the line does not depend on
    // which control had the focus after creation.
    ws::set_focus(other);
    EXPECT_EQ(on_line(ws::testing::render(mute)), 0) << dpi;
    ws::set_focus(mute);
    ASSERT_TRUE(ws::has_focus(mute));
    ws::Image focused = ws::testing::render(mute);
    EXPECT_GT(on_line(focused), 10) << dpi;
    EXPECT_EQ(focused.at(w / 2, inset - 1), white) << "nothing outside the inset line";
    EXPECT_EQ(focused.at(w / 2, inset + 1), white);
    // The next pass of the loop replaces the owner's kit and the stored handle, so this window has
    // to go first.
    ws::destroy(window);
  }
}

// The border is 192 / 96 = 2 pixels wide here: rows 0 and 1 are border and row 2 is already fill.
// The column 160 is the middle of a button 320 pixels wide.
TEST_F(BrandWindowTest, BorderWidthFollowsDpi) {
  open(192);
  Handle mute = button(205, "Mute", 10, 10, 160, 48);
  ws::Image img = ws::testing::render(mute);
  EXPECT_EQ(img.at(160, 0), border);
  EXPECT_EQ(img.at(160, 1), border);
  EXPECT_EQ(img.at(160, 2), white);
}

TEST_F(BrandWindowTest, CanvasTextLandsInsideTheScaledRectangle) {
  open(192, 500, 300);
  const Color ink = Color::hex(0x000000);
  owner.step = [&](const brand::Canvas& c) {
    c.text("Tollvane & friends calling across the whole wide world", 100, 50, 150, 30, owner.ui->body_font, ink,
           0);
  };
  ws::Image img = ws::testing::render(window);
  ws::Rect box{200, 100, 500, 160};  // (100, 50, 150, 30) at 192 dpi
  int inside = 0, outside = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      // Anything that differs from the background counts as ink, including smoothed glyph edges,
      // so even a faint pixel outside the rectangle would be noticed.
      bool ink_pixel = img.at(x, y) != brand::colors::background;
      bool in = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
      (in ? inside : outside) += ink_pixel;
    }
  EXPECT_GT(inside, 100);
  EXPECT_EQ(outside, 0) << "text is clipped to its rectangle and the rest is background";
  EXPECT_EQ(img.at(0, 0), brand::colors::background);
  // Two lines fit in 60 pixels: the text wrapped instead of running off to the right.
  EXPECT_GT(count(img, ink, ws::Rect{200, 130, 500, 160}), 0);

  owner.step = [&](const brand::Canvas& c) {
    c.text("Hi", 100, 50, 150, 30, owner.ui->body_font, ink, ws::text_format::center);
  };
  ws::Image centred = ws::testing::render(window);
  // The rectangle is 300 pixels wide with its middle at x 350. A text as short as "Hi" fits into
  // the 100 pixels around it, so the first 100 must stay empty.
  EXPECT_EQ(count(centred, ink, ws::Rect{200, 100, 300, 160}), 0) << "centred text leaves the left part empty";
  EXPECT_GT(count(centred, ink, ws::Rect{300, 100, 400, 160}), 0);
}

TEST_F(BrandWindowTest, TextIsSetOnlyWhenItChangesAndValueIsCapped) {
  open(96);
  auto edit = owner.ui->control(window, "EDIT", "start", ws::style::es_autohscroll, 220);
  ASSERT_TRUE(edit.ok());
  brand::text(*edit, "start");
  EXPECT_TRUE(owner.log.empty()) << "the same text is not set again";
  brand::text(*edit, "next");
  // One entry in the log for two calls: setting the same text sent no notification, and setting a
  // new one sent one.
  EXPECT_EQ(owner.log, (std::vector<std::string>{"command 220 768"}));
  EXPECT_EQ(brand::value(*edit), "next");

  auto stat = owner.ui->control(window, "STATIC", "", 0, 233);
  ASSERT_TRUE(stat.ok());
  brand::text(*stat, std::string(5000, 'x'));
  // The control takes all 5000 characters, but reading through the kit returns at most 4096.
  EXPECT_EQ(brand::value(*stat), std::string(4096, 'x'));
  ws::set_text(*stat, std::u16string{u'a', 0xD800, u'b'});
  EXPECT_EQ(brand::value(*stat), "a\xEF\xBF\xBD" "b");

  brand::show(*stat, false);
  EXPECT_FALSE(ws::visible(*stat));
  brand::enable(*stat, false);
  EXPECT_FALSE(ws::enabled(*stat));
}

// The minimum is 720 x 340 logical units, cut to the screen. The window is asked for at 100 x 100
// and must come out larger. At 72 dpi the units count as at 96, and at 192 they double to 1440 x
// 680 before the cut.
TEST_F(BrandWindowTest, MinimumSizeIsCappedByTheScreen) {
  open(72, 100, 100);
  ws::Size screen = ws::screen_size(window);
  ws::Rect outer = ws::window_rect(window);
  EXPECT_GE(outer.width(), 720) << "the window is never smaller than its minimum";
  EXPECT_GE(outer.height(), 340);
  EXPECT_EQ(brand::minimum_size(window), (ws::Size{std::min(screen.width, 720), std::min(screen.height, 340)}));
  // The same window gives a new answer after the dpi changes, so the minimum is worked out at each
  // call and not kept from creation.
  ws::testing::set_dpi(192);
  EXPECT_EQ(brand::minimum_size(window),
            (ws::Size{std::min(screen.width, 1440), std::min(screen.height, 680)}));
}

TEST_F(BrandWindowTest, AlertIsAnInformationBoxWithTheProductCaption) {
  open(96);
  std::vector<ws::BoxRequest> seen;
  // The handler takes the place of a real box, which would wait for a user. It copies the request,
  // because the checks run after alert has returned.
  ws::testing::set_box_handler([&](const ws::BoxRequest& r) {
    seen.push_back(r);
    return ws::Answer::Ok;
  });
  brand::alert(window, "Ring volume is zero. Increase it to hear the test.");
  brand::alert(std::nullopt, "Secure Tollvane is already open.");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].owner, window);
  EXPECT_EQ(seen[0].caption, u"Secure Tollvane");
  EXPECT_EQ(seen[0].text, u"Ring volume is zero. Increase it to hear the test.");
  EXPECT_EQ(seen[0].buttons, ws::BoxButtons::Ok);
  EXPECT_EQ(seen[0].icon, ws::BoxIcon::Information);
  EXPECT_FALSE(seen[1].owner);
}

}  // namespace
}  // namespace ui_test
