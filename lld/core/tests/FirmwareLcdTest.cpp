// Firmware requests (answered as not implemented, nothing sent) and the
// LCD's colours and images as the simulated scanner receives them.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Firmware.h"
#include "core/LCD.h"
#include "fvsim/panel.h"
#include "panel_fixture.h"

namespace {

using fvtest::PanelTest;

constexpr std::uint8_t kSendFirmware = 0x3B;

// ---- Firmware -------------------------------------------------------------------------

TEST(FirmwareLocation, Table) {
  using lld::FirmwarePart;
  struct Case {
    const char* name;
    std::uint64_t buffer;
    FirmwarePart master, slave;
    bool ok;
  } cases[] = {
      {"master fills the buffer, no slave", 100, {100, 0}, {0, 0}, true},
      {"master, then slave", 150, {100, 0}, {50, 100}, true},
      {"slave first", 150, {100, 50}, {50, 0}, true},
      {"empty slave at 0 beside a master at 0", 100, {100, 0}, {0, 0}, true},
      {"sizes short of the buffer", 101, {100, 0}, {0, 0}, false},
      {"sizes past the buffer", 99, {100, 0}, {0, 0}, false},
      {"overlapping parts", 150, {100, 0}, {50, 80}, false},
      {"part past the end", 150, {100, 0}, {50, 101}, false},
      {"only the empty slave at 0", 100, {100, 1}, {0, 0}, false},
      {"offsets that wrap 32 bits", 100, {100, 0xFFFFFFFFll}, {0, 0}, false},
      {"offset at the top of a 32-bit number", 100, {100, 0x7FFFFFFF}, {0, 0}, false},
      {"negative offset", 100, {100, -100}, {0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lld::FirmwareLocationOK(c.buffer, c.master, c.slave), c.ok) << c.name;
}

// Start() opens and locks the scanner by default, so each descriptor case below reaches the
// firmware checks rather than a state refusal.
TEST_F(PanelTest, FirmwareWritesAreCheckedThenRefusedWithNothingSent) {
  Start();
  // One 64-byte image serves every case; only the size passed with it and the descriptor change.
  std::vector<BYTE> image(64, 0x5A);
  struct Case {
    const char* name;
    const wchar_t* descriptor;
    SIZE_T size;
    LLDError error;
  } cases[] = {
      {"valid", L"<Firmware><Master Size=\"64\" Offset=\"0\"/></Firmware>", 64, errNotImplemented},
      {"33 bytes", L"<Firmware><Master Size=\"33\" Offset=\"0\"/></Firmware>", 33, errNotImplemented},
      {"32 bytes", L"<Firmware><Master Size=\"32\" Offset=\"0\"/></Firmware>", 32, errInvalidXmlValue},
      {"size not the buffer's", L"<Firmware><Master Size=\"60\" Offset=\"0\"/></Firmware>", 64, errInvalidXmlValue},
      {"offset past the start", L"<Firmware><Master Size=\"64\" Offset=\"4\"/></Firmware>", 64, errInvalidXmlValue},
      {"negative offset", L"<Firmware><Master Size=\"64\" Offset=\"-1\"/></Firmware>", 64, errInvalidXmlValue},
      {"huge offset", L"<Firmware><Master Size=\"64\" Offset=\"2147483647\"/></Firmware>", 64, errInvalidXmlValue},
      {"size not a number", L"<Firmware><Master Size=\"many\" Offset=\"0\"/></Firmware>", 64, errInvalidXmlValue},
      {"no master", L"<Firmware><Slave Size=\"64\" Offset=\"0\"/></Firmware>", 64, errInvalidXmlValue},
      {"not XML", L"<Firmware>", 64, errInvalidXmlValue},
      {"no descriptor", nullptr, 64, errInvalidXmlValue},
  };
  // Every descriptor that passes the checks ends in errNotImplemented, and every rejected one in
  // errInvalidXmlValue.
  for (const auto& c : cases) {
    EXPECT_EQ(m_lld->DoControlCode(ccWriteFirmware, c.descriptor, nullptr, image.data(), c.size, nullptr, nullptr),
              c.error)
        << c.name;
  }
  // A null buffer with an otherwise valid descriptor is refused as an XML value error, not as a
  // bad parameter.
  EXPECT_EQ(m_lld->WriteFirmware(nullptr, 64, L"<Firmware><Master Size=\"64\" Offset=\"0\"/></Firmware>"),
            errInvalidXmlValue)
      << "no buffer";
  // The default-firmware code takes no arguments and is answered as not implemented.
  EXPECT_EQ(m_lld->DoControlCode(ccWriteDefaultFirmware, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            errNotImplemented);
  // After unlocking, a malformed descriptor gets errWrongSequence, so the state check comes before
  // the descriptor is parsed.
  ASSERT_EQ(m_lld->UnlockScanner(), errOK);
  EXPECT_EQ(m_lld->WriteFirmware(image.data(), 64, L"<Firmware>"), errWrongSequence) << "before the descriptor";
  // Start() cleared the record, so no call above sent a single command to the simulated device.
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(Device().firmwareBytes, 0u);
}

// ---- LCD --------------------------------------------------------------------------------

// The device's 5-6-5 packing, components cut to their fields.
std::uint16_t Rgb565(unsigned r, unsigned g, unsigned b) {
  // Components are clamped to their field maximum, not scaled: Rgb565(255, 255, 255) gives 31<<11
  // | 63<<5 | 31 = 0xFFFF, and Rgb565(10, 20, 30) gives 20480 + 640 + 30 = 0x529E.
  return static_cast<std::uint16_t>((std::min(r, 31u) << 11) | (std::min(g, 63u) << 5) | std::min(b, 31u));
}

TEST_F(PanelTest, SplashIsBlueOnWhiteWithTheBuiltInPicture) {
  Start();
  ASSERT_EQ(m_lld->DoControlCode(ccLCDSplash, nullptr, nullptr, nullptr, 0, nullptr, nullptr), errOK);
  const fvsim::DeviceState s = Device();
  // A blue of 255 saturates to 31, so the expected text colour is the full blue field alone.
  EXPECT_EQ(s.lcdText, Rgb565(0, 0, 255));
  EXPECT_EQ(s.lcdBackground, Rgb565(255, 255, 255));
  EXPECT_EQ(s.lcdImage, fvsim::Bytes(lld::SplashImage(), lld::SplashImage() + kLcdImageSize));
  const auto commands = Commands();
  // The splash sends exactly two commands, and the command whose third CDB byte is 0xB4 must come
  // before the one with 0xB5.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].cdb[2], 0xB4) << "colours first";
  EXPECT_EQ(commands[1].cdb[2], 0xB5);

  // A picture, not a blank: its frame and text set a fair share of pixels.
  int set = 0;
  // Counting set bits across the image bytes; the bounds reject both an all-clear and an almost
  // all-set picture.
  for (DWORD i = 0; i < kLcdImageSize; ++i) set += __builtin_popcount(lld::SplashImage()[i]);
  EXPECT_GT(set, 1000);
  EXPECT_LT(set, 10000);

  // As a person sees it; FV_LCD_PNG keeps the file.
  const char* keep = std::getenv("FV_LCD_PNG");
  // The rendered LCD goes to the path in FV_LCD_PNG when set, or else into the test's temporary
  // root.
  EXPECT_TRUE(fvsim::Panel(m_sim->Device(), m_sim->Engine()).WriteLcd(keep ? keep : m_root.Path() + "/lcd.png"));
}

TEST_F(PanelTest, ColoursAndImageFromTheCaller) {
  Start();
  // Six bytes make the text and background RGB triples; the seventh byte, 0xEE, has no effect on
  // the colours checked below.
  BYTE colours[7] = {10, 20, 30, 40, 50, 60, 0xEE};
  ASSERT_EQ(m_lld->DoControlCode(ccSetLCDColors, nullptr, nullptr, colours, sizeof colours, nullptr, nullptr), errOK);
  // All components are under 31, so nothing is clamped and the expected values equal a plain
  // packing.
  EXPECT_EQ(Device().lcdText, Rgb565(10, 20, 30));
  EXPECT_EQ(Device().lcdBackground, Rgb565(40, 50, 60));

  // The image is 40 bytes longer than the LCD needs, and its pattern i*7+3 differs at each nearby
  // offset, so a shifted or overlong copy would fail the comparison.
  std::vector<BYTE> image(kLcdImageSize + 40);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(i * 7 + 3);
  ASSERT_EQ(m_lld->DoControlCode(ccWriteToLCD, nullptr, nullptr, image.data(), image.size(), nullptr, nullptr), errOK);
  EXPECT_EQ(Device().lcdImage, fvsim::Bytes(image.begin(), image.begin() + kLcdImageSize));

  // The simulator fails the next 0xE1 command with the given sense data, and WriteToLCD must pass
  // that failure on.
  m_sim->Engine().FailNext(0xE1, fvsim::Sense{0x4, 0x44, 0x00});
  EXPECT_NE(m_lld->WriteToLCD(image.data(), kLcdImageSize), errOK);
}

TEST_F(PanelTest, LcdSizeAndStateChecks) {
  // The scanner is opened but not locked, so each call below with valid input is refused by the
  // state check.
  Start(/*lock=*/false);
  std::vector<BYTE> bytes(kLcdImageSize);
  EXPECT_EQ(m_lld->SetLCDColors(bytes.data(), 6), errWrongSequence);
  EXPECT_EQ(m_lld->WriteToLCD(bytes.data(), kLcdImageSize), errWrongSequence);
  EXPECT_EQ(m_lld->ShowLCDSplash(), errWrongSequence);
  ASSERT_EQ(m_lld->CloseScanner(), errOK);
  // Short input is refused before the state is looked at.
  EXPECT_EQ(m_lld->SetLCDColors(bytes.data(), 5), errInvalidParameter);
  EXPECT_EQ(m_lld->SetLCDColors(nullptr, 6), errInvalidParameter);
  EXPECT_EQ(m_lld->WriteToLCD(bytes.data(), kLcdImageSize - 1), errInvalidParameter);
  EXPECT_EQ(m_lld->WriteToLCD(nullptr, kLcdImageSize), errInvalidParameter);
  // None of the refused calls reached the device.
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
