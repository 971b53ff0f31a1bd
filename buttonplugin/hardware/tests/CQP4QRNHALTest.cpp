// The scanner logic on a machine of its own: devices in the table (served
// by this process, so present, or only installed), their device keys in
// the registry, the profile folder; and the commands and scan dispatch
// over a scripted TWAIN wrapper.
#include "CQP4QRNHAL.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/devtable.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

// The base friendly name; numbered scanners append " #n" to it.
const wchar_t kBase[] = L"Brelt Folvanix 2650";
// The still-image class GUID in lower case, as it appears at the end of an interface path.
const wchar_t kImageClass[] = L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
// Ends in a backslash, so a driver key can be appended directly.
const std::wstring kClassKey = L"SYSTEM\\CurrentControlSet\\Control\\Class\\";

// The model's values, as the COM class sets them; pauses are counted, not slept.
class TestHAL : public CQP4QRNHAL {
 public:
  // Sets the base and current names to the same value, the model's hardware ID and minimum sizes
  // 190 by 280. It also sets the multi-scanner flag, which turns on the name check in IsInstalled.
  TestHAL() {
    m_strBaseFriendlyName = kBase;
    SetFriendlyName(kBase);
    m_strHardwareId = L"USB\\VID_2F3A&PID_0502";
    m_lMinWidth = 190;
    m_lMinHeight = 280;
    m_scanInfo.SupportedDataTypes = QPSCANMODE_SUPPORT_MULTISCANNER;
  }
  // Takes ownership, so Initialize reuses this wrapper instead of creating one.
  void UseWrapper(std::unique_ptr<CTWAINwrap> wrap) { m_pTwain = std::move(wrap); }
  int pauses = 0;

 protected:
  // Counts instead of sleeping, so the retry loops can be checked by their pause count.
  void RetryPause() override { ++pauses; }
};

struct Device {
  std::wstring serial;
  // Index 1, for example, gives the key "0001".
  unsigned index;  // nnnn of the driver key
  // The model's product ID by default; another value makes a sibling model.
  std::wstring pid = L"0502";
};

class DeviceSearchTest : public fvtest::RootTest {
 protected:
  // Builds a table entry whose first hardware ID carries a revision suffix, so matching works only
  // as a substring test on that first ID. Its driver key matches KeyPath(index).
  static fvp::DeviceEntry Entry(const Device& d) {
    fvp::DeviceEntry e;
    const std::wstring ids = L"VID_2F3A&PID_" + d.pid;
    e.instanceId = L"USB\\" + ids + L"\\" + d.serial;
    e.interfacePath = L"\\\\?\\usb#vid_2f3a&pid_" + d.pid + L"#" + d.serial + L"#" + kImageClass;
    e.interfaceClass = kImageClass;
    e.hardwareIds = {L"USB\\" + ids + L"&REV_0100", L"USB\\" + ids};
    e.driverKey = L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" + Index(d.index);
    e.endpoint = "/nonexistent";
    return e;
  }
  static std::wstring Index(unsigned index) {
    wchar_t text[8];
    // Four digits, zero-padded: 1 gives "0001".
    swprintf(text, 8, L"%04u", index);
    return text;
  }
  static std::wstring KeyPath(unsigned index) {
    return kClassKey + L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" + Index(index);
  }

  // A device served by this process (present and started).
  void Present(const Device& d) {
    // The registration is kept in m_served, and the device stays present until the registration is
    // destroyed.
    DWORD error = 0;
    auto registration = fvp::DeviceRegistration::Register(Entry(d), &error);
    // An ASSERT in a void helper ends only the helper, not the test.
    ASSERT_TRUE(registration) << error;
    m_served.push_back(std::move(registration));
  }
  // A device that is installed, not present.
  void Installed(const Device& d) { ASSERT_EQ(fvp::InstallDevice(Entry(d)), ERROR_SUCCESS); }

  // Takes raw bytes, so a test can store a string without its terminator or with a chosen length.
  // The key is created when it is missing.
  static void SetValue(unsigned index, const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(index).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  static void SetText(unsigned index, const wchar_t* name, const std::wstring& text) {
    // The byte count includes the terminator; "ds-one" is stored as 14 bytes.
    SetValue(index, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
  }
  // The values the installer and the HAL service write.
  static void DeviceKey(unsigned index, const std::wstring& friendlyName, const std::wstring& dsPath) {
    // The four values that ReadDriverKeyValues reads.
    SetText(index, L"FriendlyName", friendlyName);
    SetText(index, L"TWAIN_DS_PATH", dsPath);
    SetText(index, L"INPROC_CLSID", L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10020}");
    SetText(index, L"HAL_CLSID", L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10010}");
  }

  std::string ProfileFolder() const {
    // The folder where the tests expect ProfilePath's Program Files path to resolve under the
    // temporary root.
    return m_root.Path() + "/Program Files/Quendrale/Pushlane 4.0/Profiles";
  }
  void BaseProfile(const std::string& text) {
    fs::create_directories(ProfileFolder());
    // The base profile's file name is the base friendly name plus ".qp".
    std::ofstream(ProfileFolder() + "/Brelt Folvanix 2650.qp") << text;
  }
  std::string Profile(const std::string& name) const {
    std::ifstream in(ProfileFolder() + "/" + name + ".qp");
    if (!in) return "<none>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Registrations of the present devices; clearing the vector removes them.
  std::vector<std::unique_ptr<fvp::DeviceRegistration>> m_served;
  TestHAL m_hal;
};

TEST_F(DeviceSearchTest, TheSearchFindsOnlyAStartedScannerOfTheModelWithTheFriendlyName) {
  // Each case gives presence, the product ID (empty for no device), the name in the device key,
  // and the expected Status.
  struct Case {
    const char* what;
    bool present;
    std::wstring pid;
    std::wstring name;
    LONG found;
  } cases[] = {
      {"nothing installed", false, L"", L"", 0},
      {"the model, present", true, L"0502", kBase, 1},
      {"the name in other case", true, L"0502", L"BRELT folvanix 2650", 1},
      {"installed, not present", false, L"0502", kBase, 0},
      {"a sibling model", true, L"0503", kBase, 0},
      {"another scanner's name", true, L"0502", L"Brelt Folvanix 2650 #2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root for each case, so one case's devices and keys do not carry into the next.
    fvtest::TempRoot root;  // a machine per case
    if (!c.pid.empty()) {
      const Device d{L"SER1", 0, c.pid};
      if (c.present)
        Present(d);
      else
        Installed(d);
      // The key is written for installed-only devices too, so presence alone decides those cases.
      DeviceKey(0, c.name, L"C:\\twain\\FV2650DS.ds");
    }
    LONG status = -1;
    EXPECT_EQ(m_hal.IsInstalled(&status), S_OK);
    EXPECT_EQ(status, c.found);
    // A failed search leaves the path empty because IsInstalled clears it before searching.
    EXPECT_EQ(m_hal.DataSourcePath(), c.found ? L"C:\\twain\\FV2650DS.ds" : L"");
    // Ends the present devices before the next case's root.
    m_served.clear();
  }
}

TEST_F(DeviceSearchTest, ASearchWithoutTheNameCheckTakesTheFirstStartedScanner) {
  Present({L"SER1", 0});
  DeviceKey(0, L"Some other name", L"ds-one");
  class AnyName : public TestHAL {
   public:
    // Without the flag, "Some other name" is never compared with the friendly name.
    AnyName() { m_scanInfo.SupportedDataTypes = 0; }
  } hal;
  LONG status = 0;
  EXPECT_EQ(hal.IsInstalled(&status), S_OK);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(hal.DataSourcePath(), L"ds-one");
}

TEST_F(DeviceSearchTest, TwoScannersAreListedAndTheSecondGetsACopyOfTheBaseProfile) {
  Present({L"SER1", 0});
  Present({L"SER2", 1});
  // Its PID 0503 fails the hardware-ID check before its key is read.
  Installed({L"SER3", 2, L"0503"});  // another model: never listed
  DeviceKey(0, kBase, L"ds-one");
  DeviceKey(1, L"Brelt Folvanix 2650 #2", L"ds-two");
  DeviceKey(2, L"Other 3", L"ds-three");
  // The base profile exists, so the copy for "#2" has a source.
  BaseProfile("profile of the first");

  _QPSTATUS status = QPHARDWARE_STATUS_FAIL;
  _QPSCANINFO info{};
  EXPECT_EQ(m_hal.ScanCommand(QPSCAN_PUT_LIST_IN_FRIENDLY_NAME, &info, &status), S_OK);
  // PUT_LIST sets no status of its own, so the command reports 0, which is OK.
  EXPECT_EQ(status, QPHARDWARE_STATUS_OK);
  // Listed in device index order and joined by ':'.
  EXPECT_EQ(m_hal.FriendlyName(), L"Brelt Folvanix 2650:Brelt Folvanix 2650 #2");
  EXPECT_EQ(Profile("Brelt Folvanix 2650 #2"), "profile of the first");

  // An existing profile is never overwritten.
  std::ofstream(ProfileFolder() + "/Brelt Folvanix 2650 #2.qp") << "own settings";
  // The second listing sees the existing file and skips the copy.
  m_hal.PutListInFriendlyName();
  EXPECT_EQ(Profile("Brelt Folvanix 2650 #2"), "own settings");

  // Numbering picks the scanner of that name and its data source.
  info.Value = 2;
  // Value 2 gives the "#2" name, and the search picks device 1, whose key holds that name.
  EXPECT_EQ(m_hal.ScanCommand(QPSCAN_SET_FRIENDLY_NUMBER, &info, &status), S_OK);
  EXPECT_EQ(m_hal.FriendlyName(), L"Brelt Folvanix 2650 #2");
  EXPECT_EQ(m_hal.DataSourcePath(), L"ds-two");
  info.Value = 0;
  // Value 0 returns to the base name and device 0's data source.
  EXPECT_EQ(m_hal.ScanCommand(QPSCAN_SET_FRIENDLY_NUMBER, &info, &status), S_OK);
  EXPECT_EQ(m_hal.FriendlyName(), kBase);
  EXPECT_EQ(m_hal.DataSourcePath(), L"ds-one");
}

TEST_F(DeviceSearchTest, AnUninstalledOrUnsafeNameIsListedWithoutAProfileCopy) {
  Present({L"SER1", 0});
  Present({L"SER2", 1});
  Present({L"SER3", 2});
  DeviceKey(0, kBase, L"ds-one");
  DeviceKey(1, L"Brelt Folvanix 2650 #2", L"ds-two");
  const DWORD one = 1;
  // Uninstalled 1 stops the copy for device 1 even though its profile is missing.
  SetValue(1, L"Uninstalled", REG_DWORD, &one, sizeof one);
  // A name that would lead the copy out of the profile folder.
  DeviceKey(2, L"Brelt Folvanix 2650 #3\\..\\..\\escaped", L"ds-three");
  BaseProfile("base");

  m_hal.PutListInFriendlyName();
  EXPECT_EQ(m_hal.FriendlyName(),
            L"Brelt Folvanix 2650:Brelt Folvanix 2650 #2:Brelt Folvanix 2650 #3\\..\\..\\escaped");
  EXPECT_EQ(Profile("Brelt Folvanix 2650 #2"), "<none>");
  // Nothing is created outside the profile folder.
  EXPECT_FALSE(fs::exists(m_root.Path() + "/Program Files/Quendrale/escaped.qp"));
  // Both names are rejected by the name checks: one for the slash, the other for "..".
  EXPECT_EQ(CQP4QRNHAL::ProfilePath(L"a/b #2"), L"");
  EXPECT_EQ(CQP4QRNHAL::ProfilePath(L"..#2"), L"");
}

TEST_F(DeviceSearchTest, AMissingNameIsReadSevenTimesByTheListAndSixTimesByTheSearch) {
  Present({L"SER1", 0});
  // FriendlyName is never written, so every name read fails.
  SetText(0, L"TWAIN_DS_PATH", L"ds-one");
  m_hal.PutListInFriendlyName();
  EXPECT_EQ(m_hal.FriendlyName(), L"");
  EXPECT_EQ(m_hal.pauses, 6);  // seven reads, six pauses between them

  m_hal.pauses = 0;
  _QPSCANINFO info{};
  // Value 0 selects the base name. The search reads the missing name six times and compares the
  // empty result with the base name, so it finds nothing. A null Status pointer is accepted.
  m_hal.ScanCommand(QPSCAN_SET_FRIENDLY_NUMBER, &info, nullptr);
  EXPECT_EQ(m_hal.pauses, 5);  // six attempts
  EXPECT_EQ(m_hal.DataSourcePath(), L"");
}

TEST_F(DeviceSearchTest, ValuesWithoutTheirTerminatorAreReadToTheirEndOnly) {
  Present({L"SER1", 0});
  DeviceKey(0, kBase, L"unused");
  // A value that fills the whole 260-character buffer, no terminator.
  const std::wstring data(260, L'd');
  // 520 bytes exactly fill ReadText's buffer, so the whole value is read with no terminator.
  SetValue(0, L"TWAIN_DS_PATH", REG_SZ, data.c_str(), 260 * 2);
  LONG status = 0;
  EXPECT_EQ(m_hal.IsInstalled(&status), S_OK);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(m_hal.DataSourcePath(), data);
  // A shorter one ends at its data, not at a null found beyond it.
  SetValue(0, L"TWAIN_DS_PATH", REG_SZ, L"ds-cutXXXX", 6 * 2);
  EXPECT_EQ(m_hal.IsInstalled(&status), S_OK);
  EXPECT_EQ(m_hal.DataSourcePath(), L"ds-cut");

  // The list refuses a name without its terminator (and retries it).
  const std::wstring name = kBase;
  // 19 characters stored as 38 bytes with no terminator. ReadListName refuses all seven reads, so
  // the list is empty.
  SetValue(0, L"FriendlyName", REG_SZ, name.c_str(), static_cast<DWORD>(name.size() * 2));
  m_hal.PutListInFriendlyName();
  EXPECT_EQ(m_hal.FriendlyName(), L"");
}

// ---- Commands over a scripted wrapper -------------------------------------------------

// Answers from a script; records what it was asked.
class ScriptedWrap : public CTWAINwrap {
 public:
  // Statuses returned by Config, Start and Finish; 0 means OK.
  DWORD configStatus = 0, startStatus = 0, finishStatus = 0;
  struct Block {
    DWORD bytes;
    DWORD status;
    bool end;
  };
  // Consumed one per Read, front first.
  std::deque<Block> blocks;
  int reads = 0;
  _QPSCANINFO configured{};

  DWORD Config(_QPSCANINFO* pinfo) override {
    // Records a copy of the geometry that CQP4QRNHAL::Config computed before forwarding.
    configured = *pinfo;
    return configStatus;
  }
  DWORD Start(_QPSCANINFO*) override { return startStatus; }
  DWORD Read(_QPSCANINFO*, BYTE* buffer, DWORD size, DWORD* status, bool* end) override {
    ++reads;
    // Once the script is used up, each read fails with FAIL and 0 bytes.
    if (blocks.empty()) {
      *status = QPHARDWARE_STATUS_FAIL;
      return 0;
    }
    const Block b = blocks.front();
    blocks.pop_front();
    // Fills at most size bytes but returns the scripted count.
    for (DWORD i = 0; i < b.bytes && i < size; ++i) buffer[i] = static_cast<BYTE>(i);
    *status = b.status;
    *end = b.end;
    return b.bytes;
  }
  DWORD Finish(_QPSCANINFO*) override { return finishStatus; }
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto wrap = std::make_unique<ScriptedWrap>();
    // Keeps a raw pointer to script the wrapper; m_hal owns it, so the pointer stays valid for the
    // fixture's lifetime.
    m_wrap = wrap.get();
    m_hal.UseWrapper(std::move(wrap));
  }
  // The default size of 64 matches m_buffer.
  HRESULT Scan(_QPSCANCOMMAND cmd, LONG* written, LONG size = 64) {
    return m_hal.Scan(cmd, &m_info, size, m_buffer, written);
  }
  TestHAL m_hal;
  ScriptedWrap* m_wrap = nullptr;
  _QPSCANINFO m_info{};
  BYTE m_buffer[64] = {};
};

TEST_F(CommandTest, CommandsAnswerTheirValuesAndEveryOtherOneIsAcceptedWithOK) {
  struct Case {
    _QPSCANCOMMAND cmd;
    LONG value;
  } cases[] = {{QPSCAN_GETMINWIDTH, 190},         {QPSCAN_GETMINHEIGHT, 280},
               {QPSCAN_GETBORDERFILLSUPPORT, 0},  {QPSCAN_ISBORDERFILLENABLED, 0},
               {QPSCAN_CONTROLBORDERFILL, 0},     {QPSCAN_SETLAMPON, 77},
               {QPSCAN_READ_BACKGROUND_COLOR, 77}};
  for (const Case& c : cases) {
    // Presetting 77 shows which commands write Value. SETLAMPON and READ_BACKGROUND_COLOR fall to
    // the default case and leave it unchanged.
    m_info.Value = 77;
    _QPSTATUS status = QPHARDWARE_STATUS_FAIL;
    EXPECT_EQ(m_hal.ScanCommand(c.cmd, &m_info, &status), S_OK);
    EXPECT_EQ(status, QPHARDWARE_STATUS_OK) << std::hex << c.cmd;
    EXPECT_EQ(m_info.Value, c.value) << std::hex << c.cmd;
    // ScanCommand records the command's status 0 as the last status.
    EXPECT_EQ(m_hal.LastStatus(), 0u);
  }
}

TEST_F(CommandTest, CustomizeEventSetsDuplexOnlyForTheExactNamesAndRefusesANullText) {
  struct Case {
    const char* name;
    LONG before, after;
    _QPSTATUS status;
  } cases[] = {{"DUPLEX", 0, 1, QPHARDWARE_STATUS_OK},  {"DUPLEX", 3, 3, QPHARDWARE_STATUS_OK},
               {"SIMPLEX", 1, 0, QPHARDWARE_STATUS_OK}, {"duplex", 0, 0, QPHARDWARE_STATUS_OK},
               {"SCAN", 1, 1, QPHARDWARE_STATUS_OK},    {nullptr, 1, 1, QPHARDWARE_STATUS_FAIL}};
  for (const Case& c : cases) {
    m_info.Duplex = c.before;
    // The name's address travels in Value, where ScanCommand reads it back.
    m_info.Value = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(c.name));
    _QPSTATUS status = QPHARDWARE_STATUS_OK;
    EXPECT_EQ(m_hal.ScanCommand(QPSCAN_CUSTOMIZE_EVENT, &m_info, &status), S_OK);
    EXPECT_EQ(status, c.status) << (c.name ? c.name : "null");
    EXPECT_EQ(m_info.Duplex, c.after) << (c.name ? c.name : "null");
    // LastStatus mirrors the returned status, which is FAIL for the null name.
    EXPECT_EQ(m_hal.LastStatus(), static_cast<DWORD>(c.status));
  }
}

TEST_F(CommandTest, ConfigComputesTheGeometryAndALampWarmUpIsNoFailure) {
  // This window gives 100 pixels by 200 lines.
  m_info.Window = {10, 20, 110, 220};
  struct Case {
    LONG dataType, bits, widthBytes;
  } cases[] = {
      {QPSCANMODE_BITONAL, 1, 13}, {QPSCANMODE_GREY, 8, 100}, {QPSCANMODE_COLOR, 24, 300}, {0x10, 1, 13}};
  for (const Case& c : cases) {
    m_info.DataType = c.dataType;
    // Config resets this to 0 before forwarding.
    m_info.PagesScanned = 5;
    LONG written = -1;
    EXPECT_EQ(Scan(QPSCAN_CONFIG, &written), S_OK);
    // written receives Config's status, which is 0 here.
    EXPECT_EQ(written, 0);
    EXPECT_EQ(m_wrap->configured.WidthPixels, 100);
    EXPECT_EQ(m_wrap->configured.Lines, 200);
    EXPECT_EQ(m_wrap->configured.PixelBits, c.bits);
    EXPECT_EQ(m_wrap->configured.WidthBytes, c.widthBytes);
    EXPECT_EQ(m_wrap->configured.PagesScanned, 0);
  }
  LONG written = 0;
  m_wrap->configStatus = QPHARDWARE_STATUS_LAMPWARMUP;
  EXPECT_EQ(Scan(QPSCAN_CONFIG, &written), S_OK);
  // A lamp warm-up is a success, with its status in written.
  EXPECT_EQ(static_cast<DWORD>(written), QPHARDWARE_STATUS_LAMPWARMUP);
  m_wrap->configStatus = QPHARDWARE_STATUS_PAPERJAM;
  // Any other failing status gives E_FAIL.
  EXPECT_EQ(Scan(QPSCAN_CONFIG, &written), E_FAIL);
  EXPECT_EQ(static_cast<DWORD>(written), QPHARDWARE_STATUS_PAPERJAM);
}

TEST_F(CommandTest, TheReadAfterTheLastBytesOfAnImageReturnsNothingAndTheNextAsksAgain) {
  // The second block ends the image with 10 bytes; the third belongs to the next image.
  m_wrap->blocks = {
      {64, QPHARDWARE_STATUS_OK, false}, {10, QPHARDWARE_STATUS_OK, true}, {20, QPHARDWARE_STATUS_OK, false}};
  LONG written = -1;
  EXPECT_EQ(Scan(QPSCAN_START, &written), S_OK);
  EXPECT_EQ(written, 64);
  EXPECT_EQ(Scan(QPSCAN_SCAN, &written), S_OK);
  EXPECT_EQ(written, 10);
  EXPECT_EQ(Scan(QPSCAN_SCAN, &written), S_OK);
  // The read after the image's end is answered without the wrapper, so reads stays 2.
  EXPECT_EQ(written, 0);
  EXPECT_EQ(m_wrap->reads, 2);
  EXPECT_EQ(Scan(QPSCAN_SCAN, &written), S_OK);
  // The read after that asks the wrapper again.
  EXPECT_EQ(written, 20);
  EXPECT_EQ(m_wrap->reads, 3);
}

TEST_F(CommandTest, FailuresOfStartReadAndFinishAreTheResult) {
  LONG written = 99;
  m_wrap->startStatus = QPHARDWARE_STATUS_ADF_EMPTY;
  EXPECT_EQ(static_cast<DWORD>(Scan(QPSCAN_START, &written)), QPHARDWARE_STATUS_ADF_EMPTY);
  // A start failure returns before any read.
  EXPECT_EQ(written, 99);  // untouched
  EXPECT_EQ(m_wrap->reads, 0);

  // A skewed document read; Finish's failure then reports the skew.
  m_wrap->startStatus = 0;
  // A zero-byte read with DOCSKEW fails the START call and is recorded for FINISH.
  m_wrap->blocks = {{0, QPHARDWARE_STATUS_DOCSKEW, false}};
  EXPECT_EQ(static_cast<DWORD>(Scan(QPSCAN_START, &written)), QPHARDWARE_STATUS_DOCSKEW);
  EXPECT_EQ(m_hal.LastStatus(), QPHARDWARE_STATUS_DOCSKEW);
  m_wrap->finishStatus = QPHARDWARE_STATUS_PAPERJAM;
  // Finish fails with PAPERJAM but is reported as DOCSKEW, and written is set to 0.
  EXPECT_EQ(static_cast<DWORD>(Scan(QPSCAN_FINISH, &written)), QPHARDWARE_STATUS_DOCSKEW);
  EXPECT_EQ(written, 0);
  // Without an earlier skew Finish's own status.
  m_wrap->blocks = {{5, QPHARDWARE_STATUS_BACKSIDE, false}};
  // START resets the recorded scan status, and a BACKSIDE read is no failure.
  EXPECT_EQ(Scan(QPSCAN_START, &written), S_OK);
  // With no skew recorded, Finish's own PAPERJAM is the result.
  EXPECT_EQ(Scan(QPSCAN_FINISH, &written), static_cast<HRESULT>(QPHARDWARE_STATUS_PAPERJAM));
  m_wrap->finishStatus = 0;
  EXPECT_EQ(Scan(QPSCAN_FINISH, &written), S_OK);
}

TEST_F(CommandTest, AReadIntoNoBufferOrABufferOfNoSizeIsRefused) {
  m_wrap->blocks = {{10, QPHARDWARE_STATUS_OK, false}};
  LONG written = 7;
  // Zero and negative sizes are refused before Start.
  for (LONG size : {0, -1, -64}) {
    EXPECT_EQ(static_cast<DWORD>(Scan(QPSCAN_START, &written, size)), QPHARDWARE_STATUS_FAIL) << size;
    EXPECT_EQ(static_cast<DWORD>(Scan(QPSCAN_SCAN, &written, size)), QPHARDWARE_STATUS_FAIL) << size;
  }
  // A null buffer is refused the same way.
  EXPECT_EQ(static_cast<DWORD>(m_hal.Scan(QPSCAN_SCAN, &m_info, 64, nullptr, &written)),
            QPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(written, 7);
  // Nothing was read, and written kept its value.
  EXPECT_EQ(m_wrap->reads, 0);
}

TEST(CommandsWithoutWrapper, ScanCommandsBeforeInitializeFailAndUninitializeIsHarmless) {
  // Neither UseWrapper nor Initialize is called, so there is no wrapper.
  TestHAL hal;
  _QPSCANINFO info{};
  BYTE buffer[16];
  LONG written = 0;
  // Without a wrapper, Config returns FAIL, which Scan turns into E_FAIL.
  EXPECT_EQ(hal.Scan(QPSCAN_CONFIG, &info, 16, buffer, &written), E_FAIL);
  EXPECT_EQ(static_cast<DWORD>(hal.Scan(QPSCAN_START, &info, 16, buffer, &written)), QPHARDWARE_STATUS_FAIL);
  _QPSTATUS status = QPHARDWARE_STATUS_OK;
  EXPECT_EQ(hal.ScanCommand(QPSCAN_GETADFSTATUS, &info, &status), S_OK);
  EXPECT_EQ(status, QPHARDWARE_STATUS_FAIL);
  // Uninitialize without a wrapper reports OK.
  EXPECT_EQ(hal.ScanCommand(QPSCAN_UNINITIALIZE, &info, &status), S_OK);
  EXPECT_EQ(status, QPHARDWARE_STATUS_OK);
}

}  // namespace
