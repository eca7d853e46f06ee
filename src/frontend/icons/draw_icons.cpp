// Draws the window icons at build time: icons/corvane_NxN.png for each size.
// A rounded teal square with two white waves; edges smoothed by supersampling.
//
//   draw_icons OUTPUT_DIR
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v most significant byte first, as PNG stores its lengths and CRCs; for example 13
// becomes the bytes 00 00 00 0D.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}

// A PNG chunk is the data length, then type and data, then a CRC over type and data only, which is
// why type and data are first gathered in one buffer.
void chunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put32(png, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// Coverage and colour of one point of the unit square (x, y in 0..1).
struct Rgba {
  double r, g, b, a;
};

Rgba sample(double x, double y) {
  // Rounded square with corner radius 0.2.
  const double r = 0.2, m = 0.02;
  // dx and dy are how far the point lies past the inner square inset by m + r, zero along the
  // straight edges; for example x = 0.02 gives dx = 0.2, exactly r, so the point sits on the
  // rounded border.
  double dx = std::max({m + r - x, 0.0, x - (1 - m - r)});
  double dy = std::max({m + r - y, 0.0, y - (1 - m - r)});
  if (dx * dx + dy * dy > r * r) return {0, 0, 0, 0};
  // Top-to-bottom teal gradient.
  Rgba c{0.11 + 0.08 * (1 - y), 0.42 + 0.18 * (1 - y), 0.48 + 0.16 * (1 - y), 1};
  // Two waves, the lower one fainter.
  for (int i = 0; i < 2; ++i) {
    // The centre lines sit at 0.42 and 0.64, swing by 0.07 over one and a half sine periods across
    // the width, and the second is shifted by 0.1; each band reaches 0.055 above and below.
    double centre = 0.42 + 0.22 * i + 0.07 * std::sin((x - 0.1 * i) * 2 * M_PI * 1.5);
    if (std::fabs(y - centre) < 0.055) {
      double w = i == 0 ? 1.0 : 0.7;
      // Blends toward white by w, so the upper wave is pure white and the lower one 70% of the
      // way.
      c = {c.r + (1 - c.r) * w, c.g + (1 - c.g) * w, c.b + (1 - c.b) * w, 1};
    }
  }
  return c;
}

Bytes draw_png(int n) {
  const int ss = 4;
  Bytes raw;
  raw.reserve(static_cast<std::size_t>(n) * (n * 4 + 1));
  for (int py = 0; py < n; ++py) {
    // Every scanline starts with a PNG filter-type byte.
    raw.push_back(0);  // no filter
    for (int px = 0; px < n; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < ss; ++sy)
        for (int sx = 0; sx < ss; ++sx) {
          // Each pixel averages a 4 by 4 grid of points at sub-pixel centres.
          Rgba c = sample((px + (sx + 0.5) / ss) / n, (py + (sy + 0.5) / ss) / n);
          // Colours are weighted by coverage and later divided by it, so uncovered samples never
          // darken the edge; alpha is the covered share, 8 of 16 giving 128.
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      auto byte = [](double v) { return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
      if (a > 0) {
        raw.push_back(byte(r / a));
        raw.push_back(byte(g / a));
        raw.push_back(byte(b / a));
      } else {
        raw.insert(raw.end(), {0, 0, 0});
      }
      raw.push_back(byte(a / (ss * ss)));
    }
  }
  // compressBound sizes the buffer for the worst case; packed is then cut to the zlib stream's
  // real length, which IDAT holds.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(len);
  compress2(packed.data(), &len, raw.data(), static_cast<uLong>(raw.size()), 9);
  packed.resize(len);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, static_cast<std::uint32_t>(n));
  put32(ihdr, static_cast<std::uint32_t>(n));
  // Bit depth 8, colour type 6, then compression, filter and interlace methods all 0.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_icons OUTPUT_DIR\n");
    return 64;
  }
  std::filesystem::create_directories(argv[1]);
  for (int n : {16, 32, 48, 64, 128, 256, 512}) {
    std::string path = std::string(argv[1]) + "/corvane_" + std::to_string(n) + "x" + std::to_string(n) + ".png";
    Bytes png = draw_png(n);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // A file that could not be opened also fails here; sizes written before it stay on disk.
    if (!out) {
      std::fprintf(stderr, "draw_icons: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
