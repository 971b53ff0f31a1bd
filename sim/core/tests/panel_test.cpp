// The operator's side of the simulator: the cover in front of the commands,
// the control language, and the LCD as pixels and as a PNG file.
#include "fvsim/panel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "fvsim/sheets.h"

namespace fvsim {
namespace {

// Builds a bare 12-byte command block with the opcode in byte 0 and the read or vendor type in
// byte 2, asking for `length` bytes back and sending no data.
CommandRequest Cdb(std::uint8_t op, std::uint8_t type = 0, std::uint32_t length = 0) {
  CommandRequest r{Bytes(12, 0), length, {}};
  r.cdb[0] = op;
  r.cdb[2] = type;
  return r;
}

// Members are built in declaration order, so `device` and `engine` exist before `panel` takes
// references to them.
struct Fixture {
  SimulatedDevice device;
  ScannerEngine engine;
  Panel panel{device, engine};
  // The device's handlers are installed before the panel's, the order the cover tests use.
  Fixture() {
    device.Install(engine);
    panel.Install();
  }
  // Dispatches through whatever handler the engine now holds for the opcode, so every send passes
  // the cover check the panel installed.
  CommandReply Send(const CommandRequest& r) { return engine.Handler(r.cdb[0])(r); }
};

// An open cover answers CHECK CONDITION with sense key 2 (not ready), ASC 0x04 and ASCQ 0x80; any
// other sense fails this match.
bool DoorOpen(const CommandReply& reply) {
  return reply.status == kStatusCheckCondition && reply.sense.key == 0x2 && reply.sense.asc == 0x04 &&
         reply.sense.ascq == 0x80;
}

TEST(Panel, OpenCoverStopsTheCommandsThatMovePaper) {
  Fixture f;
  // A document is present, so the guarded commands would otherwise succeed and any refusal comes
  // from the cover alone.
  f.device.Edit([](DeviceState& s) { s.documentPresent = true; });
  // TEST UNIT READY, SCAN, OBJECT POSITION and an image READ move or need paper; INQUIRY, the
  // document READ and the vendor button read only report, so they pass with the cover open.
  const CommandRequest guarded[] = {Cdb(0x00), Cdb(0x1B), Cdb(0x31), Cdb(0x28, 0x00, 16)};
  const CommandRequest free[] = {Cdb(0x12, 0, 96), Cdb(0x28, 0x81, 6), Cdb(0xE0, 0x32, 6)};
  f.panel.SetCover(true);
  for (const auto& r : guarded) EXPECT_TRUE(DoorOpen(f.Send(r))) << int(r.cdb[0]);
  for (const auto& r : free) EXPECT_EQ(f.Send(r).status, kStatusGood) << int(r.cdb[0]);
  EXPECT_FALSE(f.device.State().objectLoaded) << "an open cover moves nothing";
  f.panel.SetCover(false);
  // Closing the cover lets the same commands through again, so the refusal lasts only while the
  // cover is open.
  EXPECT_EQ(f.Send(Cdb(0x00)).status, kStatusGood);
  EXPECT_EQ(f.Send(Cdb(0x31)).status, kStatusGood);
}

// The cover handler must keep its state beyond the Panel object, since the engine still calls it
// after the panel is destroyed.
TEST(Panel, CoverStaysInForceAfterThePanelIsGone) {
  SimulatedDevice device;
  ScannerEngine engine;
  device.Install(engine);
  {
    Panel panel(device, engine);
    panel.Install();
    panel.SetCover(true);
  }
  EXPECT_TRUE(DoorOpen(engine.Handler(0x00)(Cdb(0x00))));
}

TEST(Panel, ControlLanguage) {
  Fixture f;
  struct Case {
    const char* line;
    const char* reply;  // "error" for any error
  } cases[] = {
      {"paper on", "ok"},           {"dfd-ignore on", "ok"},         {"dfd-stop on", "ok"},
      {"dfd-stop off", "ok"},       {"button down", "ok"},           {"cover open", "ok"},
      {"counter roller 1234", "ok"}, {"counter roller-warning 99", "ok"}, {"counter total 7", "ok"},
      {"press 1500 200", "ok"},     {"press 300", "ok"},
      {"", "error"},                {"paper maybe", "error"},        {"counter nothing 1", "error"},
      {"counter roller -1", "error"}, {"counter roller 4294967296", "error"}, {"press", "error"},
      {"press 10 20 30", "error"},  {"cover", "error"},              {"lcd", "error"},
      {"lcd /x.png 0", "error"},    {"lcd /nonexistent/dir/x.png", "error"}, {"dance", "error"},
  };
  // An error reply must begin with "error: "; rfind at position 0 checks for that prefix only.
  for (const auto& c : cases) {
    const std::string reply = f.panel.Command(c.line);
    if (std::string(c.reply) == "error")
      EXPECT_EQ(reply.rfind("error: ", 0), 0u) << c.line << " -> " << reply;
    else
      EXPECT_EQ(reply, c.reply) << c.line;
  }
  // The erroneous lines must leave state untouched, and later lines override earlier ones:
  // "dfd-stop on" followed by "off" leaves it false.
  const DeviceState s = f.device.State();
  EXPECT_TRUE(s.documentPresent && s.dfdIgnore && s.buttonDown);
  EXPECT_FALSE(s.dfdStop);
  EXPECT_EQ(s.settings.rollerScanCount, 1234u);
  EXPECT_EQ(s.settings.rollerScanWarning, 99u);
  EXPECT_EQ(s.settings.totalCounter, 7u);
  EXPECT_TRUE(f.panel.CoverOpen());
  // "press 1500 200" is replaced by "press 300", whose single number gives the whole span of 300.
  EXPECT_EQ(s.pressUntil - s.pressFrom, 300u) << "the last press counts";

  const std::string state = f.panel.Command("state");
  for (const char* field : {"lamp=on", "cover=open", "paper=on", "button=down", "roller=1234", "total=7"})
    EXPECT_NE(state.find(field), std::string::npos) << field << " in " << state;
}

TEST(Panel, LcdPixelsInItsColours) {
  SimulatedDevice device;
  device.Edit([](DeviceState& s) {
    s.lcdText = 0xF800;        // red
    s.lcdBackground = 0x07E0;  // green
    // 2560 bytes are 128 x 160 pixels at one bit each, 16 bytes per row, with the high bit as the
    // leftmost pixel.
    s.lcdImage.assign(2560, 0);
    // Byte 0 bit 0x80 is (0, 0); byte 16 * 159 + 15 bit 0x01 is the last pixel of the last row,
    // (127, 159).
    s.lcdImage[0] = 0x80;           // (0, 0)
    s.lcdImage[16 * 159 + 15] = 1;  // (127, 159)
  });
  const auto one = LcdPixels(device.State());
  ASSERT_EQ(one.size(), 128u * 160 * 3);
  auto at = [&](const std::vector<std::uint8_t>& rgb, unsigned width, unsigned x, unsigned y) {
    const std::uint8_t* p = &rgb[(y * width + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  // Set bits take the text colour and clear bits the background; the RGB565 values 0xF800 and
  // 0x07E0 expand to full 255 red and full 255 green.
  EXPECT_EQ(at(one, 128, 0, 0), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(at(one, 128, 1, 0), (std::vector<int>{0, 255, 0}));
  EXPECT_EQ(at(one, 128, 127, 159), (std::vector<int>{255, 0, 0}));
  // At scale 3 each pixel becomes a 3 x 3 block, so (2, 2) still belongs to pixel (0, 0) and (3,
  // 0) to pixel (1, 0).
  const auto three = LcdPixels(device.State(), 3);
  ASSERT_EQ(three.size(), 384u * 480 * 3);
  EXPECT_EQ(at(three, 384, 2, 2), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(at(three, 384, 3, 0), (std::vector<int>{0, 255, 0}));
}

// Reads a PNG as WritePng lays it out: its chunks with their CRCs checked,
// the stored blocks of the image data joined.
std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// The PNG chunk CRC-32 (reflected polynomial 0xEDB88320, inverted at start and end), computed one
// bit at a time rather than from a table.
std::uint32_t BitwiseCrc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // `0u - (crc & 1)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is XORed in only on a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

TEST(Panel, LcdAsAPngFile) {
  Fixture f;
  f.device.Edit([](DeviceState& s) {
    s.lcdText = 0x001F;
    s.lcdBackground = 0xFFFF;
    // `i * 37` truncated to a byte varies the bit patterns, so both colours appear throughout the
    // image.
    for (std::size_t i = 0; i < s.lcdImage.size(); ++i) s.lcdImage[i] = static_cast<std::uint8_t>(i * 37);
  });
  // The process id keeps parallel test runs from writing the same file.
  const std::string path = ::testing::TempDir() + "lcd_" + std::to_string(::getpid()) + ".png";
  ASSERT_EQ(f.panel.Command("lcd " + path + " 2"), "ok");
  std::ifstream in(path, std::ios::binary);
  const Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is removed before any assertion can return early and leave it behind.
  std::remove(path.c_str());
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));

  Bytes zlib;
  std::vector<std::string> types;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, which is 12 bytes
  // plus `length`.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = Be32(&png[at]);
    ASSERT_LE(at + 12 + length, png.size());
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    types.push_back(type);
    // The CRC covers the type and the data, `length + 4` bytes starting after the length field.
    EXPECT_EQ(Be32(&png[at + 8 + length]), BitwiseCrc(&png[at + 4], length + 4)) << type;
    if (type == "IHDR") {
      // At scale 2 the 128 x 160 display gives 256 x 320 pixels, with bit depth 8 and colour type
      // 2 (RGB).
      EXPECT_EQ(Be32(&png[at + 8]), 256u);
      EXPECT_EQ(Be32(&png[at + 12]), 320u);
      EXPECT_EQ(png[at + 16], 8);
      EXPECT_EQ(png[at + 17], 2);
    }
    if (type == "IDAT") zlib.insert(zlib.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

  Bytes raw;
  ASSERT_GE(zlib.size(), 6u);
  // After the 2-byte zlib header, each stored block is a byte whose low bit marks the last block,
  // then LEN and its one's complement NLEN (both little-endian), then LEN bytes.
  for (std::size_t at = 2;;) {
    const bool last = zlib[at] & 1;
    const std::size_t n = zlib[at + 1] | zlib[at + 2] << 8;
    ASSERT_EQ(n ^ 0xFFFF, std::size_t(zlib[at + 3] | zlib[at + 4] << 8));
    raw.insert(raw.end(), zlib.begin() + at + 5, zlib.begin() + at + 5 + n);
    at += 5 + n;
    if (last) break;
  }
  const auto pixels = LcdPixels(f.device.State(), 2);
  // Every one of the 320 rows starts with one filter byte, so the raw size is the pixel bytes plus
  // 320.
  ASSERT_EQ(raw.size(), pixels.size() + 320);
  for (unsigned y = 0; y < 320; ++y) {
    // Filter type 0 means the row holds the pixels unchanged.
    ASSERT_EQ(raw[y * (256 * 3 + 1)], 0) << "no filter";
    ASSERT_TRUE(std::equal(pixels.begin() + y * 256 * 3, pixels.begin() + (y + 1) * 256 * 3,
                           raw.begin() + y * (256 * 3 + 1) + 1))
        << "row " << y;
  }
}

}  // namespace
}  // namespace fvsim
