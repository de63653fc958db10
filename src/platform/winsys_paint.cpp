/*
 * Draws with Qt from the window layer's own fonts, colors, rectangles and pixel buffers, and
 * decodes image bytes into such buffers. A Font builds its QFont once, on construction, and
 * Painter::text draws with that stored result. The Painter methods share one QPainter: those that
 * change its pen, brush, clip or hints save and restore it around the change. The shift made by
 * set_origin, in contrast, stays for the calls that follow.
 */
#include "platform/winsys.h"

#include "platform/winsys_detail.h"

#include <QApplication>
#include <QFontInfo>
#include <QPainter>
#include <QWidget>
#include <cmath>

namespace platform::winsys {

using namespace detail;

// ---------------------------------------------------------------- fonts

Font::Font(FontSpec spec) : impl_(std::make_unique<Impl>()) {
  ensure_app();
  impl_->spec = spec;
  // An empty family together with height 0 selects the application's own font, and the weight is
  // then ignored. A spec that sets either one is built below.
  if (spec.family.empty() && spec.height == 0) {
    impl_->q = QApplication::font();
    return;
  }
  QFont f(QString::fromStdString(spec.family));
  f.setFamilies({QString::fromStdString(spec.family), QStringLiteral("Open Sans"), QStringLiteral("DejaVu Sans")});
  // The sign of the height is dropped: -16 and 16 both give 16 pixels. With 0 the size stays Qt's
  // default.
  int px = std::abs(spec.height);
  if (px > 0) f.setPixelSize(px);
  f.setWeight(static_cast<QFont::Weight>(std::clamp(spec.weight, 100, 900)));
  f.setItalic(false);
  f.setUnderline(false);
  f.setStrikeOut(false);
  f.setStyleStrategy(QFont::PreferAntialias);
  impl_->q = f;
}
Font::~Font() = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
const FontSpec& Font::spec() const { return impl_->spec; }
std::string Font::resolved_family() const { return QFontInfo(impl_->q).family().toStdString(); }

// ---------------------------------------------------------------- images


Result<Image> decode_image(std::string_view bytes) {
  QImage img;
  if (!img.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size())))
    return Error(ErrorKind::InvalidData, "The image could not be decoded.");
  return to_image(std::move(img));
}

Color window_color() {
  ensure_app();
  const QColor c = QApplication::palette().color(QPalette::Base);
  return Color{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
               static_cast<std::uint8_t>(c.blue())};
}

// ---------------------------------------------------------------- painter

void Painter::fill(Rect r, Color c) { impl_.p.fillRect(qr(r), qc(c)); }

void Painter::round_rect(Rect r, Color fill, Color border, int pen_width, int ellipse_w, int ellipse_h) {
  QPainter& p = impl_.p;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  double pw = std::max(0, pen_width);
  if (pw > 0) {
    QPen pen(qc(border), pw);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
  } else {
    p.setPen(Qt::NoPen);
  }
  p.setBrush(qc(fill));
  // A pen straddles its path, so the path is inset by half the pen on each side and the border
  // stays inside r: with left 0, width 100 and a pen of 4 it runs from 2 to 98.
  QRectF rf(r.left + pw / 2, r.top + pw / 2, r.width() - pw, r.height() - pw);
  // The ellipse sizes are full diameters while Qt takes radii: 12 becomes 6.
  p.drawRoundedRect(rf, ellipse_w / 2.0, ellipse_h / 2.0);
  p.restore();
}

void Painter::line(int x0, int y0, int x1, int y1, Color c, int width) {
  QPen pen(qc(c), std::max(1, width));
  // Flat caps end the line at its end points; Qt's default square cap would add half the pen width
  // at both.
  pen.setCapStyle(Qt::FlatCap);
  impl_.p.save();
  impl_.p.setPen(pen);
  impl_.p.drawLine(x0, y0, x1, y1);
  impl_.p.restore();
}

void Painter::text(Rect r, std::u16string_view text, const Font& font, Color c, unsigned flags) {
  QPainter& p = impl_.p;
  p.save();
  p.setFont(font.impl().q);
  p.setPen(qc(c));
  p.setClipRect(qr(r));
  int qt = (flags & text_format::center) ? Qt::AlignHCenter : Qt::AlignLeft;
  // Vertical centering needs singleline as well; without it the text starts at the top.
  qt |= (flags & text_format::vcenter) && (flags & text_format::singleline) ? Qt::AlignVCenter : Qt::AlignTop;
  if (flags & text_format::singleline) {
    qt |= Qt::TextSingleLine;
  } else if (flags & text_format::wordbreak) {
    qt |= Qt::TextWordWrap;
  }
  p.drawText(qr(r), qt, qs(text));
  p.restore();
}

void Painter::focus_rect(Rect r) {
  if (r.width() <= 0 || r.height() <= 0) return;
  QPainter& p = impl_.p;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, false);
  // XOR with white inverts the pixels underneath, so a second call with the same rectangle removes
  // the first.
  p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  QPen pen(Qt::white, 0);
  pen.setDashPattern({1, 1});
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawRect(r.left, r.top, r.width() - 1, r.height() - 1);
  p.restore();
}

void Painter::stretch_image(Rect dest, const Image& image, Rect src) {
  // An image with fewer pixels than its stated size is not drawn. The casts come before the
  // multiplication, so a large width times height does not overflow int.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    return;
  QImage img(image.width, image.height, QImage::Format_RGB32);
  for (int y = 0; y < image.height; ++y) {
    auto* line = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
    for (int x = 0; x < image.width; ++x)  // the format wants an opaque alpha byte
      line[x] = 0xFF000000u | image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                           static_cast<std::size_t>(x)];
  }
  impl_.p.save();
  impl_.p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  impl_.p.drawImage(qr(dest), img, qr(src));
  impl_.p.restore();
}

void Painter::set_origin(int x, int y) {
  // Resetting first makes the origin absolute: set_origin(0, 10) called twice shifts by 10, not
  // 20.
  impl_.p.resetTransform();
  impl_.p.translate(x, y);
}

}  // namespace platform::winsys
