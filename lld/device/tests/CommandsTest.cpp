// The command set against the simulated scanner over the real device file:
// the command blocks and data each method sends, the answers it parses,
// residues and event counts from a hostile device, the button emulation,
// the sleep and power-off rules and the per-model behaviours.
//
// Divisions: command blocks and data; answers; residues; keys; indicators and
// model lengths; sleep and power-off.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>

#include "AttachedScanner.h"
#include "api/LLDTypes.h"
#include "device/FolvanixInterface.h"
#include "fvsim/device_ids.h"
#include "fvsim/scanner.h"
#include "fvsim/sheets.h"
#include "fvtest/temp_root.h"
#include "platform/sysinfo.h"
#include "platform/time.h"

namespace {

using fvsim::Bytes;
using fvsim::CommandReply;
using fvsim::CommandRequest;
using fvsim::DataPhase;
using fvsim::DeviceState;

// Builds a command block as the simulator records it: a 12-byte vector with the listed values at
// the front and zeros after. Cdb({0x31, 1}) is 0x31, 0x01 and ten zeros, so expected blocks list
// only their leading part.
Bytes Cdb(std::initializer_list<int> bytes) {
  Bytes b(12, 0);
  std::size_t i = 0;
  for (int v : bytes) b[i++] = static_cast<BYTE>(v);
  return b;
}

// Fills n bytes with 1, 2, 3 and on, wrapping as a BYTE, so Counting(256) ends in 0 and byte i of
// Counting(150) is i + 1; a test can then tell which part of a transfer landed where.
Bytes Counting(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), BYTE{1});
  return b;
}

// A call, the command block it sends and the data of its data-out phase.
struct SentCase {
  // Label that SCOPED_TRACE shows when a case fails.
  const char* what;
  // Runs one driver call against the interface and returns whether it succeeded.
  std::function<bool(CFolvanixInterface&)> call;
  // The expected 12-byte block, in Cdb form.
  Bytes cdb;
  // The expected data-out bytes; empty for commands that send none.
  Bytes data;
};

class Commands : public fvtest::RootTest {
 protected:
  // Drops answers the driver keeps for the whole process, such as power-off support, so each test
  // learns them from its own device.
  void SetUp() override { CFolvanixInterface::ResetProcessAnswers(); }
  // A test that set the test clock would otherwise leave it set for the next test.
  void TearDown() override { fvp::ClearTestClock(); }

  // Records a fatal failure when the simulator or attachment fails; being inside a helper, the
  // ASSERT returns only from Start.
  void Start(fvsim::ScannerOptions options = DefaultOptions()) { ASSERT_TRUE(m_main.Start(options)); }
  static fvsim::ScannerOptions DefaultOptions() {
    fvsim::ScannerOptions o;
    // Both imprinters are present by default, so imprinter commands reach a device that accepts
    // them.
    o.device.frontImprinter = o.device.backImprinter = true;
    return o;
  }
  // Picks one of five products by index: entry 1 is the main product and the others are sibling
  // ids. Tests use the index to reach per-model lengths, LED presence and firmware thresholds.
  static fvsim::ScannerOptions Model(int entry) {
    fvsim::ScannerOptions o = DefaultOptions();
    const std::uint32_t ids[5] = {fvsim::kSiblingProductIds[0], fvsim::kProductId,
                                  fvsim::kSiblingProductIds[1], fvsim::kSiblingProductIds[2],
                                  fvsim::kSiblingProductIds[3]};
    o.productId = ids[entry];
    return o;
  }

  // The simulator's command engine, which records each command and can take added handlers or
  // queued failures.
  fvsim::ScannerEngine& Engine() { return m_main.sim->Engine(); }
  // Changes the simulated device's state between driver calls, for example putting in a document
  // or holding the button.
  void Edit(const std::function<void(DeviceState&)>& edit) { m_main.sim->Device().Edit(edit); }
  // A copy of the device state, read after calls to see what the commands stored.
  DeviceState State() { return m_main.sim->Device().State(); }
  // The commands the driver sent itself, without the automatic REQUEST SENSE.
  std::vector<fvsim::RecordedCommand> Sent() {
    std::vector<fvsim::RecordedCommand> sent;
    // Dropping opcode 0x03 keeps back() on the command under test even when that command ended in
    // a check condition and the driver followed it with a sense request.
    for (auto& c : Engine().Record())
      if (c.opcode() != 0x03) sent.push_back(c);
    return sent;
  }
  // Decodes the sense the driver cached from its last command into the driver's condition number,
  // so a test can check which condition reached the caller.
  LONG LastCondition() { return m_scanner.DecodeSense(m_scanner.SenseCache()); }
  // Each call succeeds and its command is the last the device got, with
  // the data it sent.
  void ExpectEachSent(const std::vector<SentCase>& cases);

  // The simulated scanner with the interface attached; Start() fills it in.
  AttachedScanner m_main;
  // Refers into m_main, which is declared first, so it already exists when this reference is
  // bound.
  CFolvanixInterface& m_scanner = m_main.scanner;
};

// ---- Command blocks and data ----------------------------------------------------

void Commands::ExpectEachSent(const std::vector<SentCase>& cases) {
  for (const SentCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing first leaves only this call's commands in the record, so back() cannot be a command
    // left over from an earlier case.
    Engine().ClearRecord();
    // The driver's last error is printed when the call fails.
    EXPECT_TRUE(c.call(m_scanner)) << m_scanner.GetLastError();
    const auto sent = Sent();
    // This ASSERT returns from ExpectEachSent, so any cases after a call that sent nothing are not
    // run.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().cdb, c.cdb);
    EXPECT_EQ(sent.back().dataOut, c.data);
  }
}

TEST_F(Commands, EachStandardCallSendsItsBlockAndDataAndTheDeviceTakesIt) {
  Start();
  // With a document present, Scan and the load and unload commands are accepted; without one, Scan
  // fails with condition 7, as a later test shows.
  Edit([](DeviceState& s) { s.documentPresent = true; });
  // 0x2000 bytes, matching the length that the firmware call passes.
  const Bytes firmware = Counting(0x2000);
  const Bytes gamma = Counting(256);
  WindowDescriptor window = {};
  window.wXRes = 300;
  // Distinct bytes show the order the width takes in the data: big-endian 1, 2, 3, 4.
  window.dwWidth = 0x01020304;
  // 0x10000 bytes, the length ReadImageData asks for in its case.
  BYTE buffer[0x10000];
  bool b1, b2;
  DWORD dw;
  BYTE by;
  // In the firmware block, bytes 3 to 5 carry the offset 0x10000 and bytes 6 to 8 the length
  // 0x2000, both big-endian. In the image read, bytes 6 to 8 carry the length 0x10000, byte 4
  // carries the last argument 3, and byte 5 carries 0x80 for the true flag.
  ExpectEachSent({
      {"ReleaseUnit", [](auto& s) { return s.ReleaseUnit(); }, Cdb({0x17}), {}},
      {"SendFirmware", [&](auto& s) { return s.SendFirmware(firmware.data(), 0x2000, 0x10000); },
       Cdb({0x3B, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00}), firmware},
      {"SetWindow clears", [](auto& s) { return s.SetWindow(nullptr); }, Cdb({0x24}), {}},
      {"SetWindow", [&](auto& s) { return s.SetWindow(&window); }, Cdb({0x24, 0, 0, 0, 0, 0, 0, 0, 74}),
       [] {
         // 74 data bytes: an 8-byte header whose byte 7 holds 66, which is 74 less the header.
         // Then comes the descriptor, with 300 as 0x01 0x2C at offsets 2 and 3 and the width
         // big-endian at offsets 14 to 17.
         Bytes d(74, 0);
         d[7] = 66;
         d[8 + 2] = 0x01, d[8 + 3] = 0x2C;
         d[8 + 14] = 1, d[8 + 15] = 2, d[8 + 16] = 3, d[8 + 17] = 4;
         return d;
       }()},
      {"Scan", [](auto& s) { return s.Scan(); }, Cdb({0x1B}), {}},
      {"ReadWindowInfo", [](auto& s) { WindowInfo i; return s.ReadWindowInfo(&i, false); },
       Cdb({0x28, 0, 0x80, 0, 0, 0x00, 0, 0, 16}), {}},
      {"ReadImageData", [&](auto& s) { return s.ReadImageData(0x10000, buffer, true, b1, dw, b2, 3); },
       Cdb({0x28, 0, 0, 0, 0x03, 0x80, 0x01, 0x00, 0x00, 0x00}), {}},
      {"ReadDocument", [&](auto& s) { return s.ReadDocument(b1, by); }, Cdb({0x28, 0, 0x81, 0, 0, 0, 0, 0, 6}), {}},
      {"ReadSupportInfo", [](auto& s) { SupportInfo i; return s.ReadSupportInfo(&i); },
       Cdb({0x28, 0, 0x93, 0, 0, 0, 0, 0, 32}), {}},
      {"ReadPageInfo", [&](auto& s) { return s.ReadPageInfo(5, true, buffer); },
       Cdb({0x28, 0, 0x90, 0, 5, 0x80, 0, 0, 6}), {}},
      {"ReadPageStatus", [&](auto& s) { return s.ReadPageStatus(5, false, buffer); },
       Cdb({0x28, 0, 0x92, 0, 5, 0x00, 0, 0, 2}), {}},
      {"SendGammaCorrData", [&](auto& s) { return s.SendGammaCorrData(gamma.data(), kGammaGreen, true); },
       Cdb({0x2A, 0, 5, 0, 0, 2, 0x00, 0x01, 0x0A}),
       [&] {
         // 266 bytes: a 10-byte header of zeros, then the 256 table entries. The block states 266
         // as 0x01 0x0A in bytes 7 and 8.
         Bytes d(266, 0);
         std::copy(gamma.begin(), gamma.end(), d.begin() + 10);
         return d;
       }()},
      {"ObjectPositionLoad", [](auto& s) { return s.ObjectPositionLoad(); }, Cdb({0x31, 1}), {}},
      {"ObjectPositionUnLoad", [](auto& s) { return s.ObjectPositionUnLoad(); }, Cdb({0x31, 0}), {}},
      {"GetDataBufferStatus", [&](auto& s) { return s.GetDataBufferStatus(dw, by); },
       Cdb({0x34, 0, 0, 0, 0, 0, 0, 0, 12}), {}},
  });
  EXPECT_EQ(window.wXRes, 300);  // the caller's records stay in host order
}

TEST_F(Commands, EachVendorCallSendsItsBlockAndDataAndTheDeviceTakesIt) {
  Start();
  Edit([](DeviceState& s) { s.documentPresent = true; });
  // 2560 bytes, which the LCD block states as 0x0A 0x00 in bytes 7 and 8.
  const Bytes lcd = Counting(2560);
  ImprinterParams imprinter = {};
  imprinter.byStartPosition = 9;
  imprinter.byReserved_0x04[0] = 2;  // the text length; sent as 0
  // Two characters, matching the length 2 passed to SetImprinterParams, so the data is 7 leading
  // bytes followed by "AB".
  std::memcpy(imprinter.byText, "AB", 2);
  BarcodeParams barcode = {};
  // Distinct bytes show both fields going out big-endian: 0x01 0x02 at offsets 2 and 3, and 0x07
  // 0x08 at offsets 8 and 9 of the 86 bytes.
  barcode.wLeft = 0x0102;
  barcode.wLength = 0x0708;
  // Six one-byte fields, sent in this order and padded with zeros to the 12 bytes the block
  // states.
  DeviceTime time = {26, 12, 15, 8, 30, 5};
  BYTE buffer[0x10000];
  std::wstring text;
  // Among the expected data, the power-off time 45 goes out as 46 (0x2E) because values from 30 to
  // 59 are sent one higher. The wake and sleep forms of Wakup_Sleep differ only in the top bit,
  // 0x05 against 0x85.
  ExpectEachSent({
      {"GetVersion", [&](auto& s) { return s.GetVersion(buffer); }, Cdb({0xE0, 0, 0x83, 0, 0, 0, 0, 0, 28}), {}},
      {"GetCounter", [](auto& s) { TotalCounter c; return s.GetCounter(&c); },
       Cdb({0xE0, 0, 0x86, 0, 0, 0, 0, 0, 14}), {}},
      {"ClearWarning", [](auto& s) { return s.ClearWarning(kClearRollerScan); },
       Cdb({0xE1, 0, 0x91, 0, 0, 0, 0, 0, 4}), {0x40, 0, 0, 0}},
      {"SetWarningThresholds", [](auto& s) { return s.SetWarningThresholds(0x01020304, 0x0A0B0C0D); },
       Cdb({0xE1, 0, 0x9D, 0, 0, 0, 0, 0, 8}), {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}},
      {"SetTime", [&](auto& s) { return s.SetTime(&time); }, Cdb({0xE1, 0, 0x85, 0, 0, 0, 0, 0, 12}),
       {26, 12, 15, 8, 30, 5, 0, 0, 0, 0, 0, 0}},
      {"SetManualFeedTimeout", [](auto& s) { return s.SetManualFeedTimeout(0x1234); },
       Cdb({0xE1, 0, 0x8D, 0, 0, 0, 0, 0, 2}), {0x12, 0x34}},
      {"SetImprinterParams", [&](auto& s) { return s.SetImprinterParams(&imprinter, 2, true); },
       Cdb({0xE4, 1, 0, 0, 0, 0, 0, 0, 9}), {9, 0, 0, 0, 0, 0, 0, 'A', 'B'}},
      {"SetBarcodeParams", [&](auto& s) { return s.SetBarcodeParams(&barcode); },
       Cdb({0xE6, 0, 0, 0, 0, 0, 0, 0, 86}),
       [] {
         Bytes d(86, 0);
         d[2] = 0x01, d[3] = 0x02, d[8] = 0x07, d[9] = 0x08;
         return d;
       }()},
      {"Wakup_Sleep wake", [](auto& s) { return s.Wakup_Sleep(true); }, Cdb({0xE1, 0, 0x45, 0, 0, 0, 0, 0, 2}),
       {0x05, 0x00}},
      {"Wakup_Sleep sleep", [](auto& s) { return s.Wakup_Sleep(false); }, Cdb({0xE1, 0, 0x45, 0, 0, 0, 0, 0, 2}),
       {0x85, 0x00}},
      {"GetKeyEvent", [](auto& s) { KeyEvent e; return s.GetKeyEvent(&e); }, Cdb({0xE0, 0, 0x32, 0, 0, 0, 0, 0, 6}),
       {}},
      {"GetSensorFlags", [&](auto& s) { return s.GetSensorFlags(buffer); }, Cdb({0xE0, 0, 0xAE, 0, 0, 0, 0, 0, 4}),
       {}},
      {"SetLCDImage", [&](auto& s) { return s.SetLCDImage(lcd.data()); },
       Cdb({0xE1, 0, 0xB5, 0, 0, 0, 0, 0x0A, 0x00}), lcd},
      {"SetColor", [](auto& s) { return s.SetColor(255, 255, 255, 0, 0, 255); },
       Cdb({0xE1, 0, 0xB4, 0, 0, 0, 0, 0, 4}), {0x00, 0x1F, 0xFF, 0xFF}},
      {"GetSN", [&](auto& s) { return s.GetSN(text); }, Cdb({0xE0, 0, 0x92, 0, 0, 0, 0, 0, 16}), {}},
      {"GetSleepTime", [&](auto& s) { WORD a, b; return s.GetSleepTime(a, b); },
       Cdb({0xE0, 0, 0x9E, 0, 0, 0, 0, 0, 4}), {}},
      {"SetSleepTime", [](auto& s) { return s.SetSleepTime(15, 45); }, Cdb({0xE1, 0, 0x9F, 0, 0, 0, 0, 0, 4}),
       {0x00, 0x0F, 0x00, 0x2E}},
      {"GetAllCounters", [](auto& s) { AllCounters c; return s.GetAllCounters(&c); },
       Cdb({0xE0, 0, 0x9C, 0, 0, 0, 0, 0, 16}), {}},
  });
  EXPECT_EQ(barcode.wLeft, 0x0102);  // the caller's records stay in host order
  // The text length placed in the record stays as the caller set it, although 0 goes out in its
  // place.
  EXPECT_EQ(imprinter.byReserved_0x04[0], 2);
}

TEST_F(Commands, TheDeviceKeepsWhatTheCommandsWrite) {
  Start();
  const Bytes lcd = Counting(2560);
  WindowDescriptor window = {};
  window.byWindowIdentifier = 0x80;
  window.wXRes = window.wYRes = 200;
  window.dwWidth = 1200 * 4;
  window.dwLength = 1200 * 2;
  // Window 0x80 is 4800 by 2400 units, which the device reads as 4 by 2 inches; at 200 dpi that
  // gives the 800 by 400 checked below.
  ASSERT_TRUE(m_scanner.SetWindow(&window));
  ASSERT_TRUE(m_scanner.SendGammaCorrData(Counting(256).data(), kGammaGray, false));
  ASSERT_TRUE(m_scanner.SetManualFeedTimeout(3000));
  // Red 31 for the text and green 63 for the background, stored by the device as 0xF800 and
  // 0x07E0: 31 shifted up 11 bits and 63 shifted up 5.
  ASSERT_TRUE(m_scanner.SetColor(31, 0, 0, 0, 63, 0));
  ASSERT_TRUE(m_scanner.SetLCDImage(lcd.data()));
  // Puts the device to sleep, which the awake flag shows below.
  ASSERT_TRUE(m_scanner.Wakup_Sleep(false));
  ASSERT_TRUE(m_scanner.SetWarningThresholds(7, 9));
  // 59 lies in the range sent one higher, hence the 60 checked below.
  ASSERT_TRUE(m_scanner.SetSleepTime(20, 59));

  WindowInfo info;
  ASSERT_TRUE(m_scanner.ReadWindowInfo(&info, true));
  EXPECT_EQ(info.dwWidth, 800u);  // 4 inches at 200 dpi
  EXPECT_EQ(info.dwLines, 400u);

  const DeviceState s = State();
  ASSERT_EQ(s.windows.count(0x80), 1u);
  EXPECT_EQ(s.gamma.at(kGammaGray), Counting(256));
  EXPECT_EQ(s.manualFeedTimeout, 3000);
  EXPECT_EQ(s.lcdText, 0xF800);
  EXPECT_EQ(s.lcdBackground, 0x07E0);
  EXPECT_EQ(s.lcdImage, lcd);
  EXPECT_FALSE(s.awake);
  EXPECT_EQ(s.settings.clearRollerScanWarning, 7u);
  EXPECT_EQ(s.settings.rollerScanWarning, 9u);
  EXPECT_EQ(s.settings.sleepTime, 20);
  EXPECT_EQ(s.settings.powerOffTime, 60);  // 59 is stored as 60

  // A null window clears every window the device holds.
  ASSERT_TRUE(m_scanner.SetWindow(nullptr));
  EXPECT_TRUE(State().windows.empty());
}

// ---- Answers ---------------------------------------------------------------------

TEST_F(Commands, AnswersArriveInHostOrder) {
  fvsim::ScannerOptions options = DefaultOptions();
  // Each counter and field gets a distinct value, so a swapped or misplaced field in the answers
  // shows up.
  options.device.serialNumber = "SN-4711";
  options.device.totalCounter = 0x01020304;
  options.device.clearRollerScanCount = 11;
  options.device.rollerScanCount = 22;
  options.device.clearRollerScanWarning = 33;
  options.device.rollerScanWarning = 44;
  options.device.firmwareVersion = "0207";
  options.device.backImprinter = false;
  Start(options);
  Edit([](DeviceState& s) {
    s.documentPresent = true;
    s.documentSize = 5;
    s.bufferFilled = 0x123456;
    s.bufferWindow = 0x80;
    s.doubleFeed = s.dfdStop = true;
  });

  bool present = false;
  BYTE size = 0;
  ASSERT_TRUE(m_scanner.ReadDocument(present, size));
  EXPECT_TRUE(present);
  EXPECT_EQ(size, 5);

  SupportInfo support;
  ASSERT_TRUE(m_scanner.ReadSupportInfo(&support));
  EXPECT_EQ(support.bySupportedFeatures, 0xC0 | 0x02);
  EXPECT_EQ(support.wMaxXRes, 600);
  EXPECT_EQ(support.wTotalMemorySize, 64);

  DWORD filled = 0;
  BYTE window = 0;
  ASSERT_TRUE(m_scanner.GetDataBufferStatus(filled, window));
  // Multi-byte answers come back equal to the values the device holds, so any byte reordering the
  // driver applies must be the right one.
  EXPECT_EQ(filled, 0x123456u);
  EXPECT_EQ(window, 0x80);

  TotalCounter total;
  ASSERT_TRUE(m_scanner.GetCounter(&total));
  EXPECT_EQ(total.dwTotalCounter, 0x01020304u);
  AllCounters all;
  ASSERT_TRUE(m_scanner.GetAllCounters(&all));
  EXPECT_EQ(all.dwClearRollerScanCount, 11u);
  EXPECT_EQ(all.dwRollerScanCount, 22u);
  EXPECT_EQ(all.dwClearRollerScanWarning, 33u);
  EXPECT_EQ(all.dwRollerScanWarning, 44u);

  std::wstring serial;
  ASSERT_TRUE(m_scanner.GetSN(serial));
  EXPECT_EQ(serial, L"SN-4711");
  BYTE version[28];
  ASSERT_TRUE(m_scanner.GetVersion(version));
  // Bytes 4 to 7 of the version answer hold the firmware version text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(version + 4), 4), "0207");
  BYTE flags[4];
  ASSERT_TRUE(m_scanner.GetSensorFlags(flags));
  EXPECT_EQ(flags[1], 0x02);
  EXPECT_EQ(flags[2], 0x02);

  // This product has no duplex LED: answered without a command.
  Engine().ClearRecord();
  // Starts true, so the call must set it false itself.
  bool led = true;
  EXPECT_TRUE(m_scanner.GetDuplexLED(led));
  EXPECT_FALSE(led);
  // An empty record shows that no command went out.
  EXPECT_TRUE(Engine().Record().empty());

  // Clears one counter only; the roller count of 22 must survive.
  ASSERT_TRUE(m_scanner.ClearWarning(kClearRollerScanCount));
  ASSERT_TRUE(m_scanner.GetAllCounters(&all));
  EXPECT_EQ(all.dwClearRollerScanCount, 0u);
  EXPECT_EQ(all.dwRollerScanCount, 22u);
}

TEST_F(Commands, FailedCountersAreClearedAndRefusedCommandsGiveTheirSense) {
  Start();
  // Makes the next 0xE0 command fail with the given sense; GetAllCounters sends one.
  Engine().FailNext(0xE0, {0x4, 0x44, 0x81});  // EEPROM error
  AllCounters all;
  // Filled with 0xAB so the check below can tell that the failed call zeroed the record rather
  // than leaving it as it was.
  std::memset(&all, 0xAB, sizeof all);
  EXPECT_FALSE(m_scanner.GetAllCounters(&all));
  EXPECT_EQ(LastCondition(), 16);
  // Value-initialised, so every byte is zero.
  const AllCounters zero = {};
  EXPECT_EQ(std::memcmp(&all, &zero, sizeof all), 0);

  const BYTE unknownOpcode[6] = {0xC7, 0, 0, 0, 0, 0};
  // A command with no data phase: a null buffer and length 0.
  EXPECT_FALSE(m_scanner.DoSCSICommand(unknownOpcode, 6, nullptr, 0, kDirNone, true));
  EXPECT_EQ(LastCondition(), 21);  // invalid command operation code
  // A known vendor opcode with a page code the device does not answer.
  const BYTE unknownType[10] = {0xE0, 0, 0x77, 0, 0, 0, 0, 0, 4, 0};
  BYTE answer[4];
  EXPECT_FALSE(m_scanner.DoSCSICommand(unknownType, 10, answer, 4, kDirIn, true));
  EXPECT_EQ(LastCondition(), 22);  // invalid field in CDB

  // Scanning without a document: the device's condition reaches the caller.
  WindowDescriptor window = {};
  // A zeroed window is enough for Scan to reach the device, which then refuses because no document
  // is present.
  ASSERT_TRUE(m_scanner.SetWindow(&window));
  EXPECT_FALSE(m_scanner.Scan());
  EXPECT_EQ(LastCondition(), 7);
}

TEST_F(Commands, AnImprinterTextLongerThanTheBlockIsRefusedWithoutIo) {
  Start();
  ImprinterParams params = {};
  // 73 is one past the 72 bytes of text the block holds; the call fails before sending any command
  // and leaves condition 24.
  EXPECT_FALSE(m_scanner.SetImprinterParams(&params, 73, false));
  EXPECT_TRUE(Engine().Record().empty());
  EXPECT_EQ(LastCondition(), 24);  // invalid field in parameter list
  EXPECT_TRUE(m_scanner.SetImprinterParams(&params, 72, false));
  // 79 bytes are kept: the 7 leading bytes and 72 of text.
  EXPECT_EQ(State().imprinter[0].size(), 79u);
}

TEST_F(Commands, AnAbsentImprinterIsTheDevicesRefusal) {
  fvsim::ScannerOptions options;
  // The device reports no features, so condition 23 below comes from the device's own answer.
  options.device.supportedFeatures = 0;
  Start(options);
  ImprinterParams params = {};
  EXPECT_FALSE(m_scanner.SetImprinterParams(&params, 0, false));
  EXPECT_EQ(LastCondition(), 23);  // no imprinter unit
}

TEST_F(Commands, AFeederOnTopLeavesTheOtherCommandsToTheDevice) {
  Start();
  // A one-sheet scenario; the feeder answers ReadDocument, while the device still answers the
  // other commands below.
  fvsim::SheetFeeder feeder(fvsim::Scenario::Plain(1));
  feeder.Install(Engine());
  bool present = false;
  BYTE size;
  ASSERT_TRUE(m_scanner.ReadDocument(present, size));  // the feeder's
  EXPECT_TRUE(present);
  SupportInfo support;
  ASSERT_TRUE(m_scanner.ReadSupportInfo(&support));  // the device's
  EXPECT_EQ(support.wMaxYRes, 600);
  std::wstring serial;
  ASSERT_TRUE(m_scanner.GetSN(serial));
  // The simulator's serial when the options set none.
  EXPECT_EQ(serial, L"FV2650SIM01");
}

// ---- Residues ------------------------------------------------------------------------

// A device whose READ answers `sent` bytes, then a check condition with
// `flags` in the sense key byte and `info` as the residue.
void ShortReads(fvsim::ScannerEngine& engine, std::uint32_t sent, std::uint8_t flags, std::uint32_t info) {
  // Answers each READ (0x28) with at most `sent` bytes, never more than were asked for, plus the
  // check condition.
  engine.AddCommand(0x28, DataPhase::kIn, [=](const CommandRequest& r) {
    fvsim::Sense sense;
    sense.flags = flags;
    sense.info = info;
    // Without residue flags, the sense is a real error (key 3, 0x80/0x01) and the read must fail.
    // With flags, the sense is key 0 and carries only the residue.
    sense.key = flags ? 0 : 0x3;
    sense.asc = flags ? 0 : 0x80;
    sense.ascq = flags ? 0 : 0x01;
    return CommandReply::Check(sense, Bytes(std::min(sent, r.length), 0x5A));
  });
}

TEST_F(Commands, ReadImageDataCountsTheResidueWithinTheRequest) {
  Start();
  struct Case {
    const char* what;
    std::uint32_t sent;
    std::uint8_t flags;
    std::uint32_t info;
    bool ok;
    DWORD bytesRead;
    bool endOfPage, shortRead;
  };
  // Worked cases for a 1000-byte request: end of medium with residue 100 gives 1000 - 100 = 900
  // read. A residue of 0xFFFFFFF0, beyond the request, gives 0 rather than a wrapped count.
  // Residue 0 with only 10 bytes arrived still reports 10, so the count follows what arrived.
  const Case cases[] = {
      {"end of medium", 900, 0x40, 100, true, 900, true, false},
      {"incorrect length", 300, 0x20, 700, true, 300, false, true},
      {"both", 0, 0x60, 1000, true, 0, true, true},
      {"residue beyond the request", 0, 0x60, 0xFFFFFFF0, true, 0, true, true},
      {"residue hides missing bytes", 10, 0x20, 0, true, 10, false, true},
      {"paper jam", 400, 0x00, 0, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShortReads(Engine(), c.sent, c.flags, c.info);
    BYTE buffer[1000];
    // Outputs start away from the values most cases expect, so an output the call leaves unset
    // shows up in those cases.
    bool endOfPage = true, shortRead = true;
    DWORD bytesRead = 12345;
    EXPECT_EQ(m_scanner.ReadImageData(1000, buffer, false, endOfPage, bytesRead, shortRead, 1), c.ok);
    EXPECT_EQ(bytesRead, c.bytesRead);
    EXPECT_EQ(endOfPage, c.endOfPage);
    EXPECT_EQ(shortRead, c.shortRead);
  }
}

TEST_F(Commands, ReadImageDataFromTheDevicesPendingImage) {
  Start();
  // 150 counting bytes wait on the device. The first 100-byte read takes 100; the second takes the
  // last 50 and reports end of page.
  Edit([](DeviceState& s) { s.imageData[1] = Counting(150); });
  BYTE buffer[100];
  bool endOfPage, shortRead;
  DWORD bytesRead;
  ASSERT_TRUE(m_scanner.ReadImageData(100, buffer, true, endOfPage, bytesRead, shortRead, 0));
  EXPECT_EQ(bytesRead, 100u);
  EXPECT_FALSE(endOfPage);
  ASSERT_TRUE(m_scanner.ReadImageData(100, buffer, true, endOfPage, bytesRead, shortRead, 0));
  EXPECT_EQ(bytesRead, 50u);
  EXPECT_TRUE(endOfPage);
  // The second read's 50th byte is the image's 150th, so the two reads took consecutive bytes.
  EXPECT_EQ(buffer[49], 150);
}

TEST_F(Commands, ReadPageInfoClearsOnlyTheMissingTailOfItsRecord) {
  Start();
  struct Case {
    std::uint32_t info;
    int kept;  // leading bytes as received
  };
  // The record is 6 bytes long. Residue 2 keeps 6 - 2 = 4 bytes as received and zeroes the last
  // two; residue 6, or the larger 100, keeps none.
  for (const Case c : {Case{2, 4}, Case{6, 0}, Case{100, 0}}) {
    SCOPED_TRACE(c.info);
    Engine().AddCommand(0x28, DataPhase::kIn, [=](const CommandRequest&) {
      fvsim::Sense sense;
      sense.flags = 0x20;
      sense.info = c.info;
      return CommandReply::Check(sense, {1, 2, 3, 4, 5, 6});
    });
    // The record sits at offset 5 of a 0xEE-filled buffer, so any write before or after its 6
    // bytes shows.
    BYTE guarded[16];
    std::memset(guarded, 0xEE, sizeof guarded);
    ASSERT_TRUE(m_scanner.ReadPageInfo(1, false, guarded + 5));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(guarded[5 + i], i < c.kept ? i + 1 : 0) << i;
    EXPECT_EQ(guarded[4], 0xEE);  // nothing before the record
    EXPECT_EQ(guarded[11], 0xEE);
  }
}

// ---- Keys ------------------------------------------------------------------------------

TEST_F(Commands, KeyEventsFollowTheHoldTime) {
  Start();
  fvp::SetTestClock(0xFFFFFF00ull);  // the hold crosses the 32-bit tick wrap
  struct Case {
    ULONGLONG hold;
    BYTE header, key;          // the poll after the release
    BYTE nextHeader, nextKey;  // the poll after that
  };
  // A hold of up to 1000 ms gives a plain release. A hold of 1001 to 4000 ms gives a long press,
  // with a release on the next poll. Beyond 4000 ms there is no event at all.
  const Case cases[] = {
      {500, 0x01, kKeyRelease, 0, 0},
      {1000, 0x01, kKeyRelease, 0, 0},
      {1001, 0x81, kKeyLongPress, 0x01, kKeyRelease},
      {1500, 0x81, kKeyLongPress, 0x01, kKeyRelease},
      {4000, 0x81, kKeyLongPress, 0x01, kKeyRelease},
      {4001, 0, 0, 0, 0},
      {5000, 0, 0, 0, 0},
  };
  auto poll = [&] {
    KeyEvent e = {};
    EXPECT_TRUE(m_scanner.GetKeyEvent(&e));
    return std::make_pair(e.byRemainAndNumEvents, e.byKeyData);
  };
  using Event = std::pair<BYTE, BYTE>;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    // Each case begins with a press, so the first poll must report it.
    Edit([](DeviceState& s) { s.buttonDown = true; });
    EXPECT_EQ(poll(), Event(0x01, kKeyPress));
    // Advancing by the hold carries the clock past the 32-bit wrap set above.
    fvp::AdvanceTestClock(c.hold);
    EXPECT_EQ(poll(), Event(0, 0));  // still held
    Edit([](DeviceState& s) { s.buttonDown = false; });
    EXPECT_EQ(poll(), Event(c.header, c.key));
    EXPECT_EQ(poll(), Event(c.nextHeader, c.nextKey));
    EXPECT_EQ(poll(), Event(0, 0));
  }
}

TEST_F(Commands, AScriptedPressIsSeenForItsHoldTime) {
  Start();
  fvp::SetTestClock(1000);
  // By the comment below, this holds the button for 1500 ms, starting 200 ms after the current
  // time of 1000.
  m_main.sim->Device().PressButton(1500, 200);
  KeyEvent e = {};
  auto poll = [&] {
    e = {};
    EXPECT_TRUE(m_scanner.GetKeyEvent(&e));
    fvp::AdvanceTestClock(250);
    return e.byKeyData;
  };
  std::vector<BYTE> keys;
  // The press shows at the poll at 1250. The release at 2700 comes before the poll at 2750, which
  // reports a long press since 1500 ms exceeds 1000. The release itself follows at 3000.
  for (int i = 0; i < 10; ++i) keys.push_back(poll());
  // Polls every 250 ms from 1000; the button is down from 1200 to 2700.
  EXPECT_EQ(keys, (std::vector<BYTE>{0, kKeyPress, 0, 0, 0, 0, 0, kKeyLongPress, kKeyRelease, 0}));
}

TEST_F(Commands, QueuedKeyEventsOfABusyEngineAreDiscardedWithinBounds) {
  Start(Model(3));
  KeyEvent e = {};
  // Idle engine (a state word that counts as 0): one read is the answer.
  Edit([](DeviceState& s) {
    s.engineStateWord = 0x0A000000;
    // Two queued events; while the engine is idle, only the first (count 2, data 0x34) is
    // answered.
    s.keyEvents = {{0x02, 0x34}, {0x01, 0x70}};
  });
  ASSERT_TRUE(m_scanner.GetKeyEvent(&e));
  EXPECT_EQ(e.byRemainAndNumEvents, 0x02);
  EXPECT_EQ(e.byKeyData, 0x34);

  // Busy engine: the pending events are drained and none is reported.
  Edit([](DeviceState& s) {
    s.engineStateWord = 0x00000001;
    s.keyEvents = {{0x02, 0x34}, {0x01, 0x70}};
  });
  ASSERT_TRUE(m_scanner.GetKeyEvent(&e));
  EXPECT_EQ(e.byRemainAndNumEvents, 0);
  EXPECT_EQ(e.byKeyData, 0);
  // The busy path read every queued event off the device.
  EXPECT_TRUE(State().keyEvents.empty());

  // A device that never runs out of events does not keep the caller.
  int reads = 0;
  // Answers every state read as busy and every event read with events remaining, so the queue
  // never empties. The driver must still stop after a bounded number of reads, here at most 65.
  Engine().AddCommand(0xE0, DataPhase::kIn, [&](const CommandRequest& r) {
    Bytes answer(r.length, 0);
    if (r.cdb[2] == 0x01) answer[7] = 1;  // busy
    if (r.cdb[2] == 0xB2) ++reads, answer[1] = 0x05;
    return CommandReply::Good(answer);
  });
  ASSERT_TRUE(m_scanner.GetKeyEvent(&e));
  EXPECT_EQ(e.byRemainAndNumEvents, 0);
  EXPECT_LE(reads, 65);
}

TEST_F(Commands, SiblingsWithoutDuplexLedTakeKeysFromTwoBytes) {
  Start(Model(0));
  Edit([](DeviceState& s) { s.keyEvents = {{0x01, 0x34}}; });
  KeyEvent e;
  // Filled with 0xEE so the checks show that the two-byte read writes only the leading fields and
  // zeroes the reserved byte.
  std::memset(&e, 0xEE, sizeof e);
  ASSERT_TRUE(m_scanner.GetKeyEvent(&e));
  EXPECT_EQ(e.byReserved_0x00, 0);
  EXPECT_EQ(e.byRemainAndNumEvents, 0x01);
  EXPECT_EQ(e.byKeyData, 0x34);
  EXPECT_EQ(e.byRest[0], 0xEE);  // untouched
  // The sibling asks for page 0xB2 with length 2, where the main product's GetKeyEvent asks for
  // 0x32 with length 6.
  EXPECT_EQ(Sent().back().cdb, Cdb({0xE0, 0, 0xB2, 0, 0, 0, 0, 0, 2}));
}

// ---- Indicators and model lengths ------------------------------------------------

TEST_F(Commands, SetIndicatorIsRefusedLocallyWhereThereIsNoLed) {
  Start();
  // Leaves a sense from a real command in the driver's cache, to show that the local refusal below
  // does not replace it.
  Engine().FailNext(0x00, {0x2, 0x04, 0x80});
  EXPECT_FALSE(m_scanner.TestUnitReady());
  Engine().ClearRecord();
  // The default product has no duplex LED, so SetIndicator fails without sending anything.
  EXPECT_FALSE(m_scanner.SetIndicator(3));
  EXPECT_TRUE(Engine().Record().empty());
  EXPECT_EQ(LastCondition(), 4);  // the sense of the last real command
}

TEST_F(Commands, SetIndicatorKeepsTheLedAndRestoresTheTimeout) {
  Start(Model(3));
  Edit([](DeviceState& s) { s.duplexLed = true; });
  // A caller's timeout, which SetIndicator must restore after its own commands.
  m_scanner.SetTimeout(1234);
  ASSERT_TRUE(m_scanner.SetIndicator(0x1A));
  EXPECT_EQ(m_main.device.GetTimeout(), 1234u);
  const auto sent = Sent();
  // Two commands: a 2-byte read, then the write.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cdb, Cdb({0xE0, 0, 0xB2, 0, 0, 0, 0, 0, 2}));
  // The requested 0x1A reaches the device as 0x0A; the write carries it with 0x80 set alongside,
  // the LED being on.
  EXPECT_EQ(sent[1].dataOut, (Bytes{0x8A, 0x00}));
  EXPECT_EQ(State().indicator, 0x0A);
}

TEST_F(Commands, LongFormModelsUseTheirLengths) {
  Start(Model(4));
  BYTE version[28];
  AllCounters all;
  WORD sleep, off;
  ASSERT_TRUE(m_scanner.GetVersion(version));
  ASSERT_TRUE(m_scanner.GetAllCounters(&all));
  ASSERT_TRUE(m_scanner.SetWarningThresholds(1, 2));
  ASSERT_TRUE(m_scanner.GetSleepTime(sleep, off));
  const auto sent = Sent();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0].cdb[8], 24);  // GetVersion: 24 in the block, 28 asked for
  EXPECT_EQ(sent[1].cdb[8], 24);
  // Twelve bytes: the two thresholds big-endian, followed by four zero bytes.
  EXPECT_EQ(sent[2].dataOut, (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}));
  // GetSleepTime asks for 4 bytes.
  EXPECT_EQ(sent.back().cdb[8], 4);
}

// ---- Sleep and power-off ---------------------------------------------------------

TEST_F(Commands, PowerOffTimesAreRemappedBetweenUserAndDevice) {
  struct Case {
    const char* what;
    bool support;
    std::uint16_t stored;
    const char* geo;
    const char* revision;
    WORD reported;
    std::uint16_t storedAfter;
  };
  const Case cases[] = {
      {"31 to 59 one less", true, 46, "244", "1.11", 45, 46},
      {"60 as it is", true, 60, "244", "1.11", 60, 60},
      {"30 in North America", true, 30, "244", "1.11", 0, 0},
      {"30 elsewhere, newer firmware", true, 30, "94", "1.11", 240, 240},
      {"30 elsewhere, older firmware", true, 30, "94", "1.10", 30, 30},
      {"no power-off support", false, 45, "94", "1.11", 0, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The power-off answer is kept per process, so each case must drop it or it would see the
    // first case's device.
    CFolvanixInterface::ResetProcessAnswers();
    // The region setting the driver reads; "244" counts as North American and "94" does not, per
    // the region test below.
    ASSERT_TRUE(fvp::SetSystemSetting("GeoId", std::string(c.geo)));
    fvsim::ScannerOptions options = DefaultOptions();
    // Each case gets its own serial, taken from the first two characters of its label.
    options.serial = std::wstring(L"PO") + std::wstring(c.what, c.what + 2);
    options.device.powerOffSupport = c.support;
    options.device.powerOffTime = c.stored;
    options.device.firmwareRevision = c.revision;
    AttachedScanner attached;
    ASSERT_TRUE(attached.Start(options));
    CFolvanixInterface& scanner = attached.scanner;
    BYTE inquiry[96];
    // The Inquiry gives the driver the firmware revision; before it, HasNewerFirmware answers
    // false, as a later test checks.
    ASSERT_TRUE(scanner.Inquiry(inquiry));
    WORD sleep = 0, off = 99;
    EXPECT_TRUE(scanner.GetSleepTime(sleep, off));
    EXPECT_EQ(sleep, 15);
    // A stored 46 is reported as 45. A stored 30 becomes 0 in North America and 240 elsewhere with
    // newer firmware.
    EXPECT_EQ(off, c.reported);
    // Where a stored 30 was reported as 0 or 240, the device now holds that value. Without support
    // nothing is rewritten, and 45 stays.
    EXPECT_EQ(attached.sim->Device().State().settings.powerOffTime, c.storedAfter);
  }
}

TEST_F(Commands, SleepTimesWithoutPowerOffSupportTravelAsTwoBytes) {
  fvsim::ScannerOptions options = DefaultOptions();
  options.device.powerOffSupport = false;
  Start(options);
  ASSERT_TRUE(m_scanner.SetSleepTime(25, 45));
  // Two bytes, carrying the sleep time 25 as 0x00 0x19; the power-off time 45 is not sent.
  EXPECT_EQ(Sent().back().dataOut, (Bytes{0x00, 0x19}));
  EXPECT_EQ(State().settings.sleepTime, 25);
}

TEST_F(Commands, SetSleepTimeSendsOneMoreFrom30To59) {
  Start();
  // 30 to 59 go out one higher; 29, 60 and 0 pass unchanged.
  for (const auto& [in, out] :
       {std::pair<WORD, WORD>{29, 29}, {30, 31}, {45, 46}, {59, 60}, {60, 60}, {0, 0}}) {
    SCOPED_TRACE(in);
    ASSERT_TRUE(m_scanner.SetSleepTime(15, in));
    EXPECT_EQ(State().settings.powerOffTime, out);
  }
}

TEST_F(Commands, PowerOffSupportIsAskedOncePerProcess) {
  Start();
  // The second call answers from the stored result.
  EXPECT_TRUE(m_scanner.GetPowerOffSupport());
  EXPECT_TRUE(m_scanner.GetPowerOffSupport());
  // A second device opened later, which would refuse, gets the stored answer.
  fvsim::ScannerOptions options;
  options.serial = L"SECOND";
  options.device.powerOffSupport = false;
  AttachedScanner second;
  ASSERT_TRUE(second.Start(options));
  // The second device is never asked: true comes from the first device's answer, and the second
  // device's record stays empty.
  EXPECT_TRUE(second.scanner.GetPowerOffSupport());
  EXPECT_TRUE(second.sim->Engine().Record().empty());
  // The first device received one command for both calls.
  EXPECT_EQ(Engine().Record().size(), 1u);
}

TEST_F(Commands, NorthAmericaByGeographicalLocation) {
  // "39070" begins like "39" yet does not count, so the whole value must match.
  for (const auto& [geo, expected] : {std::pair<const char*, bool>{"39", true},
                                      {"166", true},
                                      {"244", true},
                                      {"94", false},
                                      {"39070", false}}) {
    SCOPED_TRACE(geo);
    ASSERT_TRUE(fvp::SetSystemSetting("GeoId", std::string(geo)));
    EXPECT_EQ(IsNorthAmericanRegion(), expected);
  }
}

TEST_F(Commands, NewerFirmwareByModelThreshold) {
  struct Case {
    int entry;
    const char* revision;
    bool newer;
  };
  // Each model has its own threshold. For entry 1, 1.11 is newer and 1.10 is not; entry 0 is not
  // newer even at 9.99.
  const Case cases[] = {{1, "1.11", true}, {1, "1.10", false}, {2, "2.00", true},
                        {3, "1.03", true}, {4, "1.02", false}, {0, "9.99", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    fvsim::ScannerOptions options = Model(c.entry);
    // A serial built from the model entry and the revision's first digit, so no two cases share a
    // serial.
    options.serial = L"FW" + std::to_wstring(c.entry) + std::wstring(c.revision, c.revision + 1);
    options.device.firmwareRevision = c.revision;
    AttachedScanner attached;
    ASSERT_TRUE(attached.Start(options));
    CFolvanixInterface& scanner = attached.scanner;
    EXPECT_FALSE(scanner.HasNewerFirmware());  // nothing known before the first Inquiry
    BYTE inquiry[96];
    ASSERT_TRUE(scanner.Inquiry(inquiry));
    // Settled by the revision from the Inquiry measured against the model's threshold.
    EXPECT_EQ(scanner.HasNewerFirmware(), c.newer);
  }
}

}  // namespace
