// Writes a TrueType font under another family name: every name record of
// the family, full, PostScript and unique names has each occurrence of
// FROM replaced by TO (both ASCII), and of FROM without blanks by TO
// without blanks (PostScript names have none); the other records (copyright, licence)
// stay as they are. The table directory, the checksums and the head
// table's adjustment are rebuilt.
//
//   fv_cfg_rename_font IN OUT FROM TO
//
// The stand-in font is a system font: under its own name it could not be
// told apart from the system's copy, and a host that asked for it would
// get the system's.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/cmdline.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Get(const Bytes& b, size_t at, int width) {
  if (at + width > b.size()) throw std::runtime_error("the font ends inside a table");
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | b[at + i];
  return v;
}

void Put(Bytes& b, size_t at, std::uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<std::uint8_t>(v);
}

void Append(Bytes& b, std::uint32_t v, int width) {
  b.resize(b.size() + width);
  Put(b, b.size() - width, v, width);
}

std::uint32_t Checksum(const Bytes& b) {
  std::uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 4) {
    std::uint32_t word = 0;
    for (size_t j = 0; j < 4; ++j) word = word << 8 | (i + j < b.size() ? b[i + j] : 0);
    sum += word;
  }
  return sum;
}

// The string of a record in the encoding of its platform: UTF-16BE for
// Unicode (0) and Windows (3), one byte a character for Macintosh (1).
std::string Replace(const Bytes& text, bool wide, const std::string& from, const std::string& to) {
  auto encode = [wide](const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
      if (wide) out += '\0';
      out += c;
    }
    return out;
  };
  std::string s(text.begin(), text.end());
  const std::string f = encode(from), t = encode(to);
  for (size_t at = 0; (at = s.find(f, at)) != std::string::npos;) {
    // Wide text matches only on a character boundary.
    if (wide && at % 2 != 0) {
      ++at;
      continue;
    }
    s.replace(at, f.size(), t);
    at += t.size();
  }
  return s;
}

std::string NoBlanks(std::string s) {
  std::erase(s, ' ');
  return s;
}

Bytes RenameTable(const Bytes& name, const std::string& from, const std::string& to) {
  if (Get(name, 0, 2) != 0) throw std::runtime_error("only name table format 0 is handled");
  const std::uint32_t count = Get(name, 2, 2), storage = Get(name, 4, 2);
  Bytes out;
  Append(out, 0, 2);
  Append(out, count, 2);
  Append(out, 6 + 12 * count, 2);
  Bytes strings;
  for (std::uint32_t i = 0; i < count; ++i) {
    const size_t rec = 6 + 12 * i;
    const std::uint32_t platform = Get(name, rec, 2), nameId = Get(name, rec + 6, 2);
    const std::uint32_t length = Get(name, rec + 8, 2), offset = Get(name, rec + 10, 2);
    if (storage + offset + length > name.size()) throw std::runtime_error("a name record lies outside");
    Bytes text(name.begin() + storage + offset, name.begin() + storage + offset + length);
    // Family, unique, full and PostScript names, typographic family, WWS family.
    const bool renamed = nameId == 1 || nameId == 3 || nameId == 4 || nameId == 6 || nameId == 16 ||
                         nameId == 21;
    if (renamed && platform <= 3 && platform != 2) {
      // "DejaVu Sans" and, in PostScript names, "DejaVuSans".
      std::string want = Replace(text, platform != 1, from, to);
      want = Replace(Bytes(want.begin(), want.end()), platform != 1, NoBlanks(from), NoBlanks(to));
      text.assign(want.begin(), want.end());
    }
    for (int field = 0; field < 4; ++field) Append(out, Get(name, rec + 2 * field, 2), 2);
    Append(out, static_cast<std::uint32_t>(text.size()), 2);
    Append(out, static_cast<std::uint32_t>(strings.size()), 2);
    strings.insert(strings.end(), text.begin(), text.end());
  }
  if (strings.size() > 0xFFFF) throw std::runtime_error("the names do not fit");
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fvp::cmdline::CommandLine line("fv_cfg_rename_font", {}, {}, "IN OUT FROM TO");
  if (const int status = line.Conclude(line.Parse(argc, argv), argc, 4, 4); status >= 0) return status;
  argv += line.Next() - 1;  // argv[1] to argv[4]: the operands
  try {
    std::ifstream in(argv[1], std::ios::binary);
    const Bytes font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) throw std::runtime_error("cannot read the font");
    const std::uint32_t version = Get(font, 0, 4);
    if (version != 0x00010000 && version != 0x74727565) throw std::runtime_error("not a TrueType font");
    const std::uint32_t numTables = Get(font, 4, 2);
    std::map<std::uint32_t, Bytes> tables;  // by tag: the directory is sorted by tag
    for (std::uint32_t i = 0; i < numTables; ++i) {
      const size_t rec = 12 + 16 * i;
      const std::uint32_t tag = Get(font, rec, 4), offset = Get(font, rec + 8, 4), length = Get(font, rec + 12, 4);
      if (static_cast<size_t>(offset) + length > font.size()) throw std::runtime_error("a table lies outside");
      tables[tag] = Bytes(font.begin() + offset, font.begin() + offset + length);
    }
    constexpr std::uint32_t kName = 0x6E616D65, kHead = 0x68656164;
    if (!tables.count(kName) || !tables.count(kHead) || tables[kHead].size() < 12)
      throw std::runtime_error("no name or head table");
    tables[kName] = RenameTable(tables[kName], argv[3], argv[4]);
    Put(tables[kHead], 8, 0, 4);  // checkSumAdjustment, counted as 0

    Bytes out(font.begin(), font.begin() + 12);
    Put(out, 4, static_cast<std::uint32_t>(tables.size()), 2);
    size_t offset = 12 + 16 * tables.size();
    out.resize(offset);
    size_t rec = 12;
    size_t headAt = 0;
    for (const auto& [tag, data] : tables) {
      Put(out, rec, tag, 4);
      Put(out, rec + 4, Checksum(data), 4);
      Put(out, rec + 8, static_cast<std::uint32_t>(offset), 4);
      Put(out, rec + 12, static_cast<std::uint32_t>(data.size()), 4);
      rec += 16;
      if (tag == kHead) headAt = offset;
      out.insert(out.end(), data.begin(), data.end());
      out.resize((out.size() + 3) & ~size_t{3});
      offset = out.size();
    }
    Put(out, headAt + 8, 0xB1B0AFBAu - Checksum(out), 4);
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file) throw std::runtime_error("cannot write the font");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fv_cfg_rename_font: %s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
