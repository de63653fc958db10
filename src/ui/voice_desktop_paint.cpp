// The calling window's painting: background header, labels, panels and names under the controls.
#include <algorithm>

#include "ui/header_bitmap.h"
#include "ui/voice_desktop.h"

namespace voice_desktop {

namespace ws = platform::winsys;

namespace {

constexpr ws::Color kText = brand::colors::text;
constexpr ws::Color kSecondary = brand::colors::disabled_text;  // #526376
constexpr ws::Color kConnected = brand::colors::primary;        // #087F80
constexpr ws::Color kLine = brand::colors::border;
constexpr ws::Color kWhite = brand::colors::white;
constexpr unsigned kCentre = ws::text_format::center;

// The shown part of the header image, cut out once and scaled to the size it is drawn at (smoothly, by
// averaging every source pixel a target pixel covers); kept until the drawn size changes.
const ws::Image* header_image(int width, int height) {
  // Both images outlive the call, so the returned pointer stays valid, but its pixels are replaced
  // when a later call asks for another size.
  static std::optional<ws::Image> band;
  static ws::Image scaled;
  if (width <= 0 || height <= 0) return nullptr;
  // A failed cut leaves band empty, so the next paint tries again.
  if (!band) {
    band = header_bitmap::shown_part(header_bitmap::bytes());
    if (!band) return nullptr;
  }
  if (scaled.width == width && scaled.height == height) return &scaled;
  scaled = ws::Image{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  for (int y = 0; y < height; ++y) {
    // Target row y averages source rows y0 up to but not including y1. Shrinking 100 rows to 48,
    // row 1 takes rows 2 and 3 (100 / 48 = 2, 200 / 48 = 4). When enlarging, both divisions can
    // give the same row, and the max then still takes one, so n below is never zero.
    int y0 = y * band->height / height, y1 = std::max(y0 + 1, (y + 1) * band->height / height);
    for (int x = 0; x < width; ++x) {
      int x0 = x * band->width / width, x1 = std::max(x0 + 1, (x + 1) * band->width / width);
      std::uint64_t r = 0, g = 0, b = 0, n = 0;
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx) {
          // Red, green and blue sit in bits 16, 8 and 0; the top byte is ignored here and written
          // as zero in the result.
          std::uint32_t p = band->pixels[static_cast<std::size_t>(sy) * band->width + sx];
          r += (p >> 16) & 0xFF, g += (p >> 8) & 0xFF, b += p & 0xFF, ++n;
        }
      scaled.pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint32_t>(((r / n) << 16) | ((g / n) << 8) | (b / n));
    }
  }
  return &scaled;
}

void header(const brand::Canvas& c, const brand::Ui& ui, int w) {
  c.fill(0, 0, w, 100, kWhite);
  int d = c.dpi();
  // The picture goes straight to the painter, so its rectangle is scaled by hand. Width and height
  // are scaled apart from the position and depend on the DPI alone, so widening the window moves
  // the picture but reuses the cached image.
  int left = brand::scale(w / 2 - 140, d), top = brand::scale(12, d);
  ws::Rect dest{left, top, left + brand::scale(280, d), top + brand::scale(48, d)};
  // Without an image the white band, the title and the line are still drawn.
  if (const ws::Image* image = header_image(dest.width(), dest.height()))
    c.painter().stretch_image(dest, *image, ws::Rect{0, 0, image->width, image->height});
  c.text("Secure Tollvane", w / 2 - 160, 65, 320, 24, ui.heading_font, kText, kCentre);
  c.fill(0, 99, w, 1, kLine);
}

// A contacts column 260 units wide, a line one unit wide, then the details from 292 with a margin
// of 30 at the right: at w = 1000 the texts are 678 wide and end at 970.
void main_page(const brand::Canvas& c, const State& s, int w, const voice_call::ViewFields& v) {
  const brand::Ui& ui = *s.ui;
  c.fill(0, 100, 260, 600, kWhite);
  c.fill(260, 100, 1, 600, kLine);
  c.text("Contacts", 20, 116, 220, 36, ui.heading_font, kText, 0);
  c.text("Edit this contact's name", 20, 512, 220, 26, ui.body_font, kText, 0);
  std::optional<std::string> focus;
  // During a call the heading names the peer, whatever row is selected in the list. A device test
  // also marks the View busy; if there is no peer, the selected contact is shown.
  if (v.busy && !v.peer.empty()) {
    focus = v.peer;
  } else {
    focus = s.current();
  }
  int right = w - 322;
  c.text(v.busy ? "VOICE CALL" : "CONTACT", 292, 135, right, 30, ui.small_font, kSecondary, 0);
  c.text(focus ? contact_names::display(s.names, *focus) : "Add your first contact", 292, 268, right, 90,
         ui.large_font, kText, kCentre);
  // The raw id appears only for a contact without an entry in the local names.
  if (focus && s.names.find(*focus) == s.names.end())
    c.text("Contact ID: " + *focus, 292, 352, right, 30, ui.small_font, kSecondary, kCentre);
  c.text("Call audio", 292, 574, right, 24, ui.heading_font, kText, 0);
  // Read from the lists themselves, so this shows the current choice even if saving it failed.
  // Only the playback device is named.
  auto selection = s.selection();
  c.text(selection ? selection->output.name : "Choose Microphone and Headphones in Audio settings.", 292, 603,
         right, 44, ui.small_font, kSecondary, 0);
}

void audio_page(const brand::Canvas& c, const State& s, int w) {
  const brand::Ui& ui = *s.ui;
  c.text("Audio settings", 40, 116, w - 80, 38, ui.large_font, kText, 0);
  // Three cards 128 high at steps of 140, which leaves gaps of 12. The titles below start 6 units
  // under each card's top (159 and 165), so both sets of numbers must move together.
  for (int y : {159, 299, 439}) c.fill(24, y, w - 48, 128, kWhite);
  struct Card {
    int y;
    std::string_view title, line;
  };
  for (const Card& card : {Card{165, "Microphone", "Your voice during a call."},
                           Card{305, "Headphones", "Where you hear the other person. Speakers work too."},
                           Card{445, "Ringer", "Where incoming calls ring, separate from speech."}}) {
    c.text(card.title, 40, card.y, w - 80, 24, ui.heading_font, kText, 0);
    c.text(card.line, 40, card.y + 25, w - 80, 20, ui.small_font, kSecondary, 0);
  }
  c.text("Ring volume", 40, 548, 110, 24, ui.body_font, kText, 0);
  c.text("Hear myself (headset only)", 40, 590, 215, 30, ui.body_font, kText, 0);
}

void incoming_page(const brand::Canvas& c, const State& s, int w, const voice_call::ViewFields& v) {
  const brand::Ui& ui = *s.ui;
  // The panel is centred and its texts are inset by 30 on both sides: at w = 1000 the panel starts
  // at 240 and the texts at 270.
  int x0 = (w - 520) / 2, x1 = x0 + 30;
  c.fill(x0, 144, 520, 510, kWhite);
  c.text("INCOMING VOICE CALL", x1, 176, 460, 28, ui.small_font, kSecondary, kCentre);
  c.text(contact_names::display(s.names, v.peer), x1, 242, 460, 96, ui.large_font, kText, kCentre);
  c.text("Would you like to answer?", x1, 357, 460, 28, ui.body_font, kSecondary, kCentre);
  // on_answer does nothing without a selection, so the page has to say why.
  if (!s.selection())
    c.text("Choose your call devices in Audio settings after this call.", x1, 560, 460, 42, ui.small_font,
           kSecondary, kCentre);
}

}  // namespace

// Draws from the caller's copy of the View, so the whole paint shows one moment of the call and
// holds no lock.
void State::paint(const brand::Canvas& c, const State& s, int w, Page page, const voice_call::ViewFields& v) {
  // The scroll is kept in logical units and the origin is in device pixels. It must be set before
  // anything is drawn, because the header scrolls with the page.
  c.painter().set_origin(0, -brand::scale(s.scroll, c.dpi()));
  header(c, *s.ui, w);
  // Drawn after header(), whose white fill would otherwise cover it.
  if (v.online) {
    c.text("Connected", 20, 36, 180, 28, s.ui->body_font, kConnected, 0);
  } else {
    c.text("Connecting…", 20, 36, 180, 28, s.ui->body_font, kSecondary, 0);
  }
  switch (page) {
    case Page::Main: main_page(c, s, w, v); break;
    case Page::Audio: audio_page(c, s, w); break;
    case Page::Incoming: incoming_page(c, s, w, v); break;
  }
}

}  // namespace voice_desktop
