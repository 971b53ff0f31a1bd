// Draws the plug-in's pictures of the scanner at build time (shapes only):
//   scanner.dib     BITMAP 201: 72 x 36, 24 bits, two 36 x 36 images side by
//                   side on white: the scanner, and the scanner with a
//                   green ring at its lower right
//   icon_<n>.dib    RT_ICON n (1 to 20): the scanner at ten sizes, in 24 bits
//                   with an AND mask and in 32 bits with alpha
//   scanner.ico.grp RT_GROUP_ICON 202: the directory of the twenty
//
//   qpfv2650_draw_presentation OUTPUT_FOLDER
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cmdline.h"

namespace {

struct Canvas {
  int size;
  std::vector<std::uint32_t> argb;  // rows from the top; alpha 0 is empty
  explicit Canvas(int s) : size(s), argb(static_cast<std::size_t>(s) * s, 0) {}
  void Fill(double x0, double y0, double x1, double y1, std::uint32_t colour) {
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const double u = (x + 0.5) / size, v = (y + 0.5) / size;
        if (u >= x0 && u < x1 && v >= y0 && v < y1) argb[static_cast<std::size_t>(y) * size + x] = colour;
      }
  }
  void Ring(double cx, double cy, double r0, double r1, std::uint32_t colour) {
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const double d = std::hypot((x + 0.5) / size - cx, (y + 0.5) / size - cy);
        if (d >= r0 && d <= r1) argb[static_cast<std::size_t>(y) * size + x] = colour;
      }
  }
};

// A sheet-fed scanner seen from the front: a sheet in its input tray, the
// body with its output slot and the scan button.
Canvas Scanner(int size, bool ring) {
  Canvas c(size);
  c.Fill(0.30, 0.06, 0.70, 0.40, 0xFF808080);  // sheet outline
  c.Fill(0.32, 0.08, 0.68, 0.40, 0xFFFDFDFD);  // sheet
  c.Fill(0.08, 0.38, 0.92, 0.84, 0xFF2E3440);  // body
  c.Fill(0.12, 0.42, 0.88, 0.56, 0xFF4C566A);  // lid
  c.Fill(0.20, 0.64, 0.80, 0.70, 0xFF0B0D10);  // output slot
  c.Fill(0.78, 0.45, 0.85, 0.52, 0xFF5E81AC);  // scan button
  c.Fill(0.14, 0.84, 0.24, 0.90, 0xFF1C1F26);  // feet
  c.Fill(0.76, 0.84, 0.86, 0.90, 0xFF1C1F26);
  if (ring) {
    c.Ring(0.78, 0.78, 0.13, 0.21, 0xFF2EA043);
  }
  return c;
}

void Put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Header(std::vector<std::uint8_t>& b, int width, int height, int bits) {
  Put32(b, 40);
  Put32(b, static_cast<std::uint32_t>(width));
  Put32(b, static_cast<std::uint32_t>(height));
  Put16(b, 1);
  Put16(b, static_cast<unsigned>(bits));
  for (int i = 0; i < 6; ++i) Put32(b, 0);  // no compression, sizes and palette defaulted
}

// Bottom-up rows of `width` pixels; `pixel(x, y)` is ARGB.
template <class F>
void Rows(std::vector<std::uint8_t>& b, int width, int height, int bits, F pixel) {
  const int stride = (width * bits / 8 + 3) / 4 * 4;
  for (int y = height - 1; y >= 0; --y) {
    const std::size_t start = b.size();
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = pixel(x, y);
      b.push_back(static_cast<std::uint8_t>(p));
      b.push_back(static_cast<std::uint8_t>(p >> 8));
      b.push_back(static_cast<std::uint8_t>(p >> 16));
      if (bits == 32) b.push_back(static_cast<std::uint8_t>(p >> 24));
    }
    while (b.size() - start < static_cast<std::size_t>(stride)) b.push_back(0);
  }
}

std::vector<std::uint8_t> IconDib(const Canvas& c, int bits) {
  std::vector<std::uint8_t> b;
  Header(b, c.size, 2 * c.size, bits);
  Rows(b, c.size, c.size, bits, [&](int x, int y) {
    const std::uint32_t p = c.argb[static_cast<std::size_t>(y) * c.size + x];
    return (p >> 24) ? p : 0u;
  });
  const int maskStride = (c.size + 31) / 32 * 4;
  for (int y = c.size - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(maskStride), 0);
    for (int x = 0; x < c.size; ++x)
      if ((c.argb[static_cast<std::size_t>(y) * c.size + x] >> 24) == 0) row[x / 8] |= 0x80 >> (x % 8);
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

bool Write(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  fvp::cmdline::CommandLine line("qpfv2650_draw_presentation", {}, {}, "OUTPUT_FOLDER");
  if (const int status = line.Conclude(line.Parse(argc, argv), argc, 1, 1); status >= 0) return status;
  const std::string folder = argv[line.Next()];
  const Canvas plain = Scanner(36, false), ringed = Scanner(36, true);
  std::vector<std::uint8_t> bitmap;
  Header(bitmap, 72, 36, 24);
  Rows(bitmap, 72, 36, 24, [&](int x, int y) {
    const Canvas& c = x < 36 ? plain : ringed;
    const std::uint32_t p = c.argb[static_cast<std::size_t>(y) * 36 + x % 36];
    return (p >> 24) ? p : 0xFFFFFFFFu;  // white is the mask colour
  });
  bool ok = Write(folder + "/scanner.dib", bitmap);

  const int sizes[] = {16, 20, 24, 32, 40, 48, 64, 72, 96, 128};
  std::vector<std::uint8_t> group;
  Put16(group, 0);
  Put16(group, 1);  // icons
  Put16(group, 20);
  int id = 1;
  for (int size : sizes) {
    const Canvas c = Scanner(size, false);
    for (int bits : {24, 32}) {
      const std::vector<std::uint8_t> dib = IconDib(c, bits);
      ok = Write(folder + "/icon_" + std::to_string(id) + ".dib", dib) && ok;
      group.push_back(static_cast<std::uint8_t>(size));
      group.push_back(static_cast<std::uint8_t>(size));
      group.push_back(0);
      group.push_back(0);
      Put16(group, 1);
      Put16(group, static_cast<unsigned>(bits));
      Put32(group, static_cast<std::uint32_t>(dib.size()));
      Put16(group, static_cast<unsigned>(id));
      ++id;
    }
  }
  ok = Write(folder + "/scanner.ico.grp", group) && ok;
  return ok ? 0 : 1;
}
