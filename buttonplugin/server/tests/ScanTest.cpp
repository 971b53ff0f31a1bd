// A whole job as the application runs it through IHardwareInterface: the
// scanner found in the device table and its key, the stand-in TWAIN data
// source named there loaded, two duplex sheets read block by block with
// the end-of-image handshake, every image the source's pattern.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "platform/codec.h"
#include "platform/devtable.h"
#include "platform/env.h"
#include "platform/registry.h"
#include "scanner_fixture.h"
#include "twainds/Pattern.h"

namespace {

using namespace qptest;

// The same interface class text goes into both the interface path and interfaceClass.
const wchar_t kImageClass[] = L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// REG_SZ writer; the byte count includes the terminating null at two bytes per character, and
// failures are ignored.
void SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
  ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * 2));
}

class ScanJobTest : public ScannerTest {
 protected:
  // Everything the object is to find, the script, the device entry and its key, is in place before
  // ScannerTest::SetUp creates the object.
  void SetUp() override {
    // The data source reads its script from this path; "pages 2" gives the two sheets, four images
    // in duplex, that the test reads.
    fvp::EnvSet("FV2650_TWAINDS_SCRIPT", m_root.Path() + "/script.txt");
    std::ofstream(m_root.Path() + "/script.txt") << "pages 2\n";
    // The scanner: present in the device table, its key as installed.
    fvp::DeviceEntry e;
    e.instanceId = L"USB\\VID_2F3A&PID_0502\\SCANJOB";
    e.interfacePath = std::wstring(L"\\\\?\\usb#vid_2f3a&pid_0502#SCANJOB#") + kImageClass;
    e.interfaceClass = kImageClass;
    e.hardwareIds = {L"USB\\VID_2F3A&PID_0502&REV_0100", L"USB\\VID_2F3A&PID_0502"};
    // Index 0000 matches the class key created below.
    e.driverKey = L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
    e.endpoint = "/nonexistent";
    DWORD error = 0;
    m_device = fvp::DeviceRegistration::Register(e, &error);
    ASSERT_TRUE(m_device) << error;
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(
                  HKEY_LOCAL_MACHINE,
                  L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000",
                  0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SetText(key, L"FriendlyName", L"Brelt Folvanix 2650");
    SetText(key, L"TWAIN_DS_PATH", fvp::WidePath(fvtest::BinDir() + "/FvTwainDS.so"));
    SetText(key, L"INPROC_CLSID", L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10020}");
    SetText(key, L"HAL_CLSID", L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10010}");
    ::RegCloseKey(key);
    ScannerTest::SetUp();
  }
  // The COM object is released before the device registration is dropped, the reverse of SetUp.
  void TearDown() override {
    ScannerTest::TearDown();
    m_device.reset();
  }
  std::unique_ptr<fvp::DeviceRegistration> m_device;
};

TEST_F(ScanJobTest, TwoDuplexSheetsAreReadThroughScanAsTheSourcesPattern) {
  LONG installed = 0;
  ASSERT_EQ(m_hw->IsInstalled(&installed), S_OK);
  ASSERT_EQ(installed, 1);

  _QPSCANINFO* defaults = nullptr;
  ASSERT_EQ(m_hw->GetDefaults(&defaults), S_OK);
  // The defaults block is copied and then freed with CoTaskMemFree; only the copy is changed.
  _QPSCANINFO info = *defaults;
  ::CoTaskMemFree(defaults);
  info.DataType = QPSCANMODE_GREY;
  info.Xresolution = info.Yresolution = 100;
  // A 60 x 40 pixel grey window at 100 dpi, checked below as WidthPixels and Lines.
  info.Window = {0, 0, 60, 40};
  // The application switches duplex on by its event's name.
  const char duplex[] = "DUPLEX";
  // Value carries the address of the event name text, and CUSTOMIZE_EVENT answers "DUPLEX" by
  // setting Duplex to 1.
  info.Value = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(duplex));
  ASSERT_EQ(Command(QPSCAN_CUSTOMIZE_EVENT, &info), QPHARDWARE_STATUS_OK);
  ASSERT_EQ(info.Duplex, 1);
  ASSERT_EQ(Command(QPSCAN_INITIALIZE, &info), QPHARDWARE_STATUS_OK);

  // Blocks smaller than an image, so each image takes several reads.
  BYTE buffer[1000];
  LONG written = -1;
  // CONFIG precedes the image loop and writes no image data.
  ASSERT_EQ(m_hw->Scan(QPSCAN_CONFIG, &info, sizeof buffer, buffer, &written), S_OK);
  EXPECT_EQ(written, 0);
  // Images go front (side 0) then back (side 1) of sheet 1, then the same for sheet 2.
  const int pages[] = {1, 1, 2, 2}, sides[] = {0, 1, 0, 1};
  for (int image = 0; image < 4; ++image) {
    SCOPED_TRACE(image);
    std::vector<BYTE> data;
    HRESULT hr = m_hw->Scan(QPSCAN_START, &info, sizeof buffer, buffer, &written);
    int reads = 0;
    // START gives the first block, then SCAN repeats until a call fails or returns no bytes; the
    // cap of 100 stops a source that never ends.
    while (hr == S_OK && written > 0 && reads++ < 100) {
      data.insert(data.end(), buffer, buffer + written);
      hr = m_hw->Scan(QPSCAN_SCAN, &info, sizeof buffer, buffer, &written);
    }
    ASSERT_EQ(hr, S_OK);
    // A grey 60 x 40 image is at least 2400 bytes, so a 1000-byte buffer needs at least three
    // blocks.
    EXPECT_GT(reads, 1);
    EXPECT_EQ(info.PagesScanned, pages[image]);
    EXPECT_EQ(info.ActiveSide, sides[image]);
    ASSERT_EQ(info.WidthPixels, 60);
    ASSERT_EQ(info.Lines, 40);
    // Rows are WidthBytes apart and may be padded past 60, so only the first 60 bytes of each row
    // are compared with the pattern.
    ASSERT_EQ(data.size(), static_cast<std::size_t>(info.WidthBytes) * 40);
    int wrong = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 60; ++x)
        wrong += data[static_cast<std::size_t>(y) * info.WidthBytes + x] !=
                 fvtwainds::PatternSample8(pages[image], sides[image], 0, x, y);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(info.LinesScanned, 40);
    // FINISH closes this image's end-of-image handshake before the feeder is asked about the next
    // page.
    EXPECT_EQ(m_hw->Scan(QPSCAN_FINISH, &info, sizeof buffer, buffer, &written), S_OK);
    EXPECT_EQ(info.LinesScanned, 0);  // the finished image's count is not left for the next
    // After each of the first three images the feeder still reports a page; after the fourth it
    // reports empty.
    EXPECT_EQ(Command(QPSCAN_GETADFSTATUS, &info),
              image < 3 ? QPHARDWARE_STATUS_ADF_PAGE : QPHARDWARE_STATUS_ADF_EMPTY);
  }
  EXPECT_EQ(Command(QPSCAN_UNINITIALIZE, &info), QPHARDWARE_STATUS_OK);
}

// No device entry or key is made here, only ScannerTest's setup.
TEST_F(ScanJobTest, WithoutAScannerFoundInitializeFailsForWantOfADataSource) {
  _QPSCANINFO info{};
  info.Value = 3;  // "Brelt Folvanix 2650 #3" is not installed
  // Its status is ignored; only INITIALIZE must fail.
  Command(QPSCAN_SET_FRIENDLY_NUMBER, &info);
  EXPECT_TRUE(QPStatusFailed(Command(QPSCAN_INITIALIZE, &info)));
}

}  // namespace
