// A PNG writer for the simulator's pictures: 8-bit RGB, the image data in
// stored (uncompressed) deflate blocks, so it needs no compression library.
#include <array>
#include <cstdio>
#include <memory>

#include "fvsim/panel.h"

namespace fvsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The reflected CRC-32 table for polynomial 0xEDB88320, built once on the first call.
const std::array<std::uint32_t, 256>& CrcTable() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// No final inversion here; Chunk applies it, so a running crc can be passed back in.
std::uint32_t Crc(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0xFFFFFFFFu) {
  for (std::size_t i = 0; i < size; ++i) crc = CrcTable()[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

void Put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Length, type, data, then the CRC over type and data only: start marks where the type begins.
void Chunk(Bytes& out, const char type[5], const Bytes& data) {
  Put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Put32(out, Crc(&out[start], out.size() - start) ^ 0xFFFFFFFFu);
}

// A zlib stream of stored blocks.
Bytes Stored(const Bytes& raw) {
  // Zlib header for deflate with a 32K window; 0x7801 = 30721 = 31*991, as the header check
  // requires.
  Bytes z = {0x78, 0x01};
  std::size_t at = 0;
  // A do-while so that even empty data gets one final block; each stored block holds at most 65535
  // bytes, with its length and that length's complement little-endian.
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 0xFFFF);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n)), z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n)), z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < raw.size());
  std::uint32_t a = 1, b = 0;  // Adler-32
  // Adler-32 of the uncompressed data, stored big-endian after the blocks.
  for (std::uint8_t c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  Put32(z, (b << 16) | a);
  return z;
}

}  // namespace

bool WritePng(const std::string& path, unsigned width, unsigned height, const std::vector<std::uint8_t>& rgb) {
  // The buffer must hold exactly width*height RGB triples, row by row.
  if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height * 3) return false;
  Bytes raw;
  raw.reserve(rgb.size() + height);
  for (unsigned y = 0; y < height; ++y) {
    // Every row starts with its filter type byte.
    raw.push_back(0);  // no filter
    const auto row = rgb.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * width * 3);
    raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(width) * 3);
  }
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  Put32(header, width);
  Put32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter method, no interlace
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", Stored(raw));
  Chunk(png, "IEND", {});

  // Closes the file on the early return; the fclose below releases it first so its result, which
  // reports failed flushes, counts.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), file.get()) == png.size();
  return std::fclose(file.release()) == 0 && written;
}

}  // namespace fvsim
