// Indicators, counter resets, the document source's controls and session
// events against the simulated scanner.
#include "panel_fixture.h"

namespace {

using fvtest::ItemPath;
using fvtest::kAdfControls;
using fvtest::kButtonList;
using fvtest::PanelTest;

// These codes are matched against the simulator's command record. A command's type code sits in
// CDB byte 2, which is how the loops below tell vendor writes apart.
constexpr std::uint8_t kVendorWrite = 0xE1;
constexpr std::uint8_t kClearWarningType = 0x91;
constexpr std::uint8_t kThresholdsType = 0x9D;

// ---- Counters ---------------------------------------------------------------------

TEST_F(PanelTest, CounterResets) {
  // The four counters start at distinct values, so each case shows which field a reset touched.
  // For example, resetting RollerScanCount to 0 must leave 11, 50000 and 200000 alone and zero
  // only the 22.
  fvsim::DeviceSettings device;
  device.clearRollerScanCount = 11;
  device.rollerScanCount = 22;
  device.clearRollerScanWarning = 50000;
  device.rollerScanWarning = 200000;
  // The rows show that counts accept only 0 (5 and 1 are refused), while warnings take any value
  // (1000, 777). ADFCount and an unknown path are refused and change nothing.
  struct Case {
    const wchar_t* xpath;
    DWORD value;
    LLDError error;
    std::uint32_t clearRollerCount, rollerCount, clearRollerWarning, rollerWarning;  // afterwards
  } cases[] = {
      {L"/QRNScanner/RollerScanCount", 0, errOK, 11, 0, 50000, 200000},
      {L"/QRNScanner/ClearRollerScanCount", 0, errOK, 0, 22, 50000, 200000},
      {L"/QRNScanner/RollerScanWarning", 1000, errOK, 11, 22, 50000, 1000},
      {L"/QRNScanner/ClearRollerScanWarning", 777, errOK, 11, 22, 777, 200000},
      {L"/QRNScanner/RollerScanCount", 5, errInvalidXmlValue, 11, 22, 50000, 200000},
      {L"/QRNScanner/ClearRollerScanCount", 1, errInvalidXmlValue, 11, 22, 50000, 200000},
      {L"/QRNScanner/ADFCount", 0, errInvalidXmlValue, 11, 22, 50000, 200000},
      {L"/QRNScanner/Missing", 0, errInvalidXmlValue, 11, 22, 50000, 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fvp::Utf8FromWide(c.xpath) + " " + std::to_string(c.value));
    // Each case gets its own temporary root, a repeated SetUp and a newly started, locked device.
    // A reset made in one case therefore never shows up in the next case's device or cache.
    fvtest::TempRoot root;
    SetUp();
    Start(true, device);
    EXPECT_EQ(Control(ccResetScannerCounter, c.xpath, c.value), c.error);
    const fvsim::DeviceSettings after = Device().settings;
    EXPECT_EQ(after.clearRollerScanCount, c.clearRollerCount);
    EXPECT_EQ(after.rollerScanCount, c.rollerCount);
    EXPECT_EQ(after.clearRollerScanWarning, c.clearRollerWarning);
    EXPECT_EQ(after.rollerScanWarning, c.rollerWarning);
    if (c.error != errOK) {
      // With no vendor write recorded, a refused reset never reached the device.
      EXPECT_EQ(Count(kVendorWrite), 0) << "nothing written";
    }
    Stop();
  }
}

// Covers the write a good reset sends, a bad value size, a failing device and a call made after
// unlocking.
TEST_F(PanelTest, CounterResetRecordsAndRefusals) {
  Start();
  ASSERT_EQ(Control(ccResetScannerCounter, L"/QRNScanner/RollerScanCount", 0), errOK);
  // Of all vendor writes, the clear-warning one must carry exactly these four data bytes. The
  // Count below also requires it to be sent only once.
  for (const auto& c : Commands())
    if (c.opcode() == kVendorWrite && c.cdb[2] == kClearWarningType) {
      EXPECT_EQ(c.dataOut, (fvsim::Bytes{0x40, 0, 0, 0}));
    }
  EXPECT_EQ(Count(kVendorWrite, kClearWarningType), 1);

  // Clearing the record first means the emptiness check at the next lines covers only the call
  // with the wrong size.
  m_sim->Engine().ClearRecord();
  DWORD zero = 0;
  // A value size of 2 instead of sizeof(DWORD) is refused with errInvalidParameter.
  EXPECT_EQ(m_lld->ResetScannerCounter(&zero, 2, L"/QRNScanner/RollerScanCount"), errInvalidParameter);
  EXPECT_TRUE(Commands().empty()) << "refused before the device is read";

  // The simulator fails the next vendor write with this sense, and the reset must not report
  // errOK.
  m_sim->Engine().FailNext(kVendorWrite, fvsim::Sense{0x4, 0x44, 0x00});
  EXPECT_NE(Control(ccResetScannerCounter, L"/QRNScanner/RollerScanCount", 0), errOK);

  ASSERT_EQ(m_lld->UnlockScanner(), errOK);
  // Once unlocked, the same reset answers errWrongSequence.
  EXPECT_EQ(Control(ccResetScannerCounter, L"/QRNScanner/RollerScanCount", 0), errWrongSequence);
}

// ---- Controls ---------------------------------------------------------------------

TEST_F(PanelTest, LoadAndEjectNeedPaper) {
  Start();
  const std::wstring load = ItemPath(kAdfControls, L"Load1"), eject = ItemPath(kAdfControls, L"Eject1");
  // With no document present, both controls answer errNoDocument and no command of opcode 0x31 is
  // recorded.
  EXPECT_EQ(Control(ccExecControl, load, 0), errNoDocument);
  EXPECT_EQ(Control(ccExecControl, eject, 0), errNoDocument);
  EXPECT_EQ(Count(0x31), 0) << "no paper moved";

  // After the simulated state reports a document, load sets objectLoaded and eject clears it
  // again.
  Edit([](fvsim::DeviceState& s) { s.documentPresent = true; });
  EXPECT_EQ(Control(ccExecControl, load, 0), errOK);
  EXPECT_TRUE(Device().objectLoaded);
  EXPECT_EQ(Control(ccExecControl, eject, 0), errOK);
  EXPECT_FALSE(Device().objectLoaded);
}

// The lamp value drives the device's awake flag: 0 leaves it clear, 1 sets it and 0 clears it. A
// failed vendor write then makes the lamp call fail.
TEST_F(PanelTest, LampReachesTheDevice) {
  Start();
  const std::wstring lamp = ItemPath(kAdfControls, L"Lamp1");
  EXPECT_EQ(Control(ccExecControl, lamp, 0), errOK);
  EXPECT_FALSE(Device().awake);
  EXPECT_EQ(Control(ccExecControl, lamp, 1), errOK);
  EXPECT_TRUE(Device().awake);
  EXPECT_EQ(Control(ccExecControl, lamp, 0), errOK);
  EXPECT_FALSE(Device().awake);
  m_sim->Engine().FailNext(kVendorWrite, fvsim::Sense{0x4, 0x44, 0x00});
  EXPECT_NE(Control(ccExecControl, lamp, 1), errOK);
}

TEST_F(PanelTest, ControlRefusals) {
  Start();
  // Each added item is unusable as a control: Fan1 has the type Fan, NoType has no Type attribute
  // and NoName has no Name attribute.
  ASSERT_TRUE(m_lld->AddItem(kAdfControls, {{L"Name", L"Control"}, {L"ID", L"Fan1"}, {L"Type", L"Fan"}}));
  ASSERT_TRUE(m_lld->AddItem(kAdfControls, {{L"Name", L"Control"}, {L"ID", L"NoType"}}));
  ASSERT_TRUE(m_lld->AddItem(kAdfControls, {{L"ID", L"NoName"}, {L"Type", L"Lamp"}}));
  struct Case {
    std::wstring xpath;
    LLDError error;
  } cases[] = {
      {ItemPath(kButtonList, L"Button3"), errInvalidXmlValue},  // not a control
      {ItemPath(kAdfControls, L"Fan1"), errInvalidXmlValue},
      {ItemPath(kAdfControls, L"NoType"), errInvalidXmlValue},
      {ItemPath(kAdfControls, L"NoName"), errInvalidXmlValue},
      {ItemPath(kAdfControls, L"Missing"), errInvalidXmlValue},
  };
  for (const auto& c : cases) EXPECT_EQ(Control(ccExecControl, c.xpath, 1), c.error) << fvp::Utf8FromWide(c.xpath);
  DWORD one = 1;
  // A value size of 3 is refused. The empty record then confirms that none of these refusals sent
  // a command.
  EXPECT_EQ(m_lld->ExecControl(&one, 3, ItemPath(kAdfControls, L"Lamp1").c_str()), errInvalidParameter);
  EXPECT_TRUE(Commands().empty());
  ASSERT_EQ(m_lld->UnlockScanner(), errOK);
  EXPECT_EQ(Control(ccExecControl, ItemPath(kAdfControls, L"Lamp1"), 1), errWrongSequence);
}

// ---- Indicators -------------------------------------------------------------------

TEST_F(PanelTest, IndicatorsOfTheEmbeddedDocument) {
  Start();
  // The embedded document has no indicator items.
  for (const std::wstring& xpath : {ItemPath(kButtonList, L"Button3"), ItemPath(kAdfControls, L"Lamp1")}) {
    // The value starts at 9 so that a refused read cannot look like one that wrote 0.
    DWORD value = 9;
    SIZE_T size = sizeof value;
    EXPECT_EQ(m_lld->GetIndicator(&value, &size, xpath.c_str()), errInvalidXmlValue);
    EXPECT_EQ(Control(ccSetIndicator, xpath, 1), errInvalidXmlValue);
  }
  ASSERT_EQ(m_lld->UnlockScanner(), errOK);
  DWORD value = 0;
  SIZE_T size = sizeof value;
  // After unlocking, both the get and the set answer errWrongSequence, even for the list path
  // itself.
  EXPECT_EQ(m_lld->GetIndicator(&value, &size, kButtonList), errWrongSequence);
  EXPECT_EQ(Control(ccSetIndicator, kButtonList, 1), errWrongSequence);
}

TEST_F(PanelTest, SegmentIndicator) {
  Start();
  // Only the Segment item counts as a readable and settable indicator; the LED item is refused for
  // both.
  ASSERT_TRUE(m_lld->AddItem(kButtonList, {{L"Name", L"Indicator"}, {L"ID", L"Seg1"}, {L"Type", L"Segment"}}));
  ASSERT_TRUE(m_lld->AddItem(kButtonList, {{L"Name", L"Indicator"}, {L"ID", L"Led1"}, {L"Type", L"LED"}}));
  const std::wstring segment = ItemPath(kButtonList, L"Seg1"), led = ItemPath(kButtonList, L"Led1");

  DWORD value = 0;
  // A size of 3 is smaller than a DWORD, so the read is refused.
  SIZE_T size = 3;
  EXPECT_EQ(m_lld->GetIndicator(&value, &size, segment.c_str()), errInvalidParameter);
  size = sizeof value;
  // Reading through DoControlCode gives the same result as GetIndicator: the value 1, with the
  // size left at sizeof(DWORD).
  ASSERT_EQ(m_lld->DoControlCode(ccGetIndicator, segment.c_str(), nullptr, nullptr, 0, &value, &size), errOK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(size, sizeof value);
  EXPECT_EQ(m_lld->GetIndicator(&value, &size, led.c_str()), errInvalidXmlValue);

  // A value of 10 fails the range check, but 9 passes it, as the next lines show.
  EXPECT_EQ(Control(ccSetIndicator, segment, 10), errInvalidXmlValue) << "above the highest value";
  EXPECT_EQ(Control(ccSetIndicator, led, 1), errInvalidXmlValue);
  // This model has no segment display: its command set refuses without
  // sending, and the refusal must not read as success.
  EXPECT_EQ(Control(ccSetIndicator, segment, 9), errDriverCrashed);
  EXPECT_EQ(Count(kVendorWrite, 0xB6), 0);
}

// ---- Session events --------------------------------------------------------------

TEST_F(PanelTest, SessionEventsAreAnsweredInEveryState) {
  // The scanner is left unlocked. The lambda sends the event as a 4-byte input with no path and no
  // output.
  Start(/*lock=*/false);
  auto send = [&](DWORD event) {
    return m_lld->DoControlCode(ccSessionStateChanged, nullptr, nullptr, &event, sizeof event, nullptr, nullptr);
  };
  // Every event number up to 0xFFFFFFFF is answered errOK. The same holds when locked, after close
  // and through SessionStateChanged with null and 0, and no command is ever recorded.
  for (DWORD event : {0u, 1u, 5u, 0x8004u, 0xFFFFFFFFu}) EXPECT_EQ(send(event), errOK);
  DWORD timeout = 0;
  ASSERT_EQ(m_lld->LockScanner(&timeout, sizeof timeout), errOK);
  EXPECT_EQ(send(7), errOK);
  ASSERT_EQ(m_lld->CloseScanner(), errOK);
  EXPECT_EQ(send(7), errOK);
  EXPECT_EQ(m_lld->SessionStateChanged(nullptr, 0), errOK);
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
