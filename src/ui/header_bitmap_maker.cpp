// Build-time tool: writes the calling window's header image as a Windows bitmap file (24 bits per pixel,
// bottom-up rows, no compression). The window shows the band x 100..1640, y 300..564 (top-down) of it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 1717, kHeight = 916;

struct Rgb {
  double r, g, b;
};
constexpr Rgb kWhite{255, 255, 255}, kTeal{0x08, 0x7F, 0x80}, kDeep{0x05, 0x4D, 0x4E}, kLine{0xCC, 0xD6, 0xDF};

// Distance from a rounded rectangle (negative inside).
double rounded_box(double x, double y, double cx, double cy, double hw, double hh, double r) {
  double qx = std::fabs(x - cx) - (hw - r), qy = std::fabs(y - cy) - (hh - r);
  double ox = std::fmax(qx, 0.0), oy = std::fmax(qy, 0.0);
  return std::hypot(ox, oy) + std::fmin(std::fmax(qx, qy), 0.0) - r;
}

// The colour of one sample point, in top-down coordinates.
Rgb sample(double x, double y) {
  const double cx = 870, cy = 432;
  // The emblem: a teal disc with five white sound bars.
  double disc = std::hypot(x - cx, y - cy) - 118;
  if (disc < 0) {
    const double heights[] = {34, 62, 88, 62, 34};
    for (int i = 0; i < 5; ++i) {
      if (rounded_box(x, y, cx + (i - 2) * 38, cy, 11, heights[i], 11) < 0) return kWhite;
    }
    // A darker lower half gives the disc some depth.
    return y > cy + 40 ? kDeep : kTeal;
  }
  // A thin ring around the disc.
  double ring = std::fabs(std::hypot(x - cx, y - cy) - 132) - 4;
  if (ring < 0) return kLine;
  // Rules to the left and right ending in small teal dots.
  if (std::fabs(y - cy) < 5 && ((x > 260 && x < cx - 170) || (x > cx + 170 && x < 1480))) return kLine;
  if (std::hypot(x - 250, y - cy) < 14 || std::hypot(x - 1490, y - cy) < 14) return kTeal;
  return kWhite;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.bmp\n", argv[0]);
    return 2;
  }
  const int row_bytes = (kWidth * 3 + 3) & ~3;
  const std::uint32_t image_bytes = static_cast<std::uint32_t>(row_bytes) * kHeight;
  std::vector<std::uint8_t> out;
  auto u16 = [&out](std::uint32_t v) { out.push_back(v & 0xFF), out.push_back((v >> 8) & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  out.push_back('B'), out.push_back('M');
  u32(14 + 40 + image_bytes), u16(0), u16(0), u32(14 + 40);
  u32(40), u32(kWidth), u32(kHeight), u16(1), u16(24), u32(0), u32(image_bytes), u32(3780), u32(3780), u32(0), u32(0);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));
  for (int stored = 0; stored < kHeight; ++stored) {
    int y = kHeight - 1 - stored;  // rows are stored bottom-up
    std::fill(row.begin(), row.end(), 0);
    for (int x = 0; x < kWidth; ++x) {
      Rgb sum{0, 0, 0};
      constexpr int n = 4;  // 4 × 4 samples smooth the edges
      bool band = y >= 280 && y < 590;
      for (int sy = 0; sy < (band ? n : 1); ++sy)
        for (int sx = 0; sx < (band ? n : 1); ++sx) {
          Rgb c = band ? sample(x + (sx + 0.5) / n, y + (sy + 0.5) / n) : kWhite;
          sum.r += c.r, sum.g += c.g, sum.b += c.b;
        }
      double k = band ? n * n : 1;
      row[static_cast<std::size_t>(x) * 3 + 0] = static_cast<std::uint8_t>(std::lround(sum.b / k));
      row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<std::uint8_t>(std::lround(sum.g / k));
      row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<std::uint8_t>(std::lround(sum.r / k));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
