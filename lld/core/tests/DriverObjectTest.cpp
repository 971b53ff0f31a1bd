// The driver objects against the simulated scanner over the real device
// file: open, lock and status, the device semaphore across processes, the
// information document, the settings access and the dispatch.
//
// Divisions: open, lock, status; the device semaphore across processes;
// scanner information; settings access; dispatch and pass-through; power-off
// limits.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CQRNFolvanixLLD.h"
#include "device_key.h"
#include "fvsim/device_ids.h"
#include "fvsim/scanner.h"
#include "fvtest/ready_program.h"
#include "fvtest/settings_request.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/env.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "settings/DeviceStoredValues.h"
#include "tests/fresh_process.h"

namespace {

using fvsim::Bytes;

// This semaphore name is the one the fault hook matches calls by and the holder process creates.
constexpr wchar_t kSemaphoreName[] = L"Global\\FV2650LLD_FV2650SIM01";

// Gives the tests the members a client cannot see.
class TestLLD : public CScannerLLD {
 public:
  using CScannerLLD::CScannerLLD;
  // Gives the tests the device object's command timeout and the interface, so they can send single
  // commands.
  DWORD CommandTimeout() const { return m_ScannerDevice.GetTimeout(); }
  CFolvanixInterface& Interface() { return m_FolvanixScanner; }
};

std::wstring Take(BSTR text) {
  // The copy uses the stored BSTR length, so embedded nulls are kept, and null becomes an empty
  // string. Each BSTR the driver returns goes through Take once, which also frees it.
  std::wstring out = text ? std::wstring(text, ::SysStringLen(text)) : L"";
  ::SysFreeString(text);
  return out;
}

bool WellFormed(const std::wstring& doc) {
  const std::string utf8 = fvp::Utf8FromWide(doc);
  // libxml2 parses the UTF-8 form with network access, errors and warnings turned off. The result
  // is true only if a document comes back.
  xmlDocPtr parsed = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!parsed) return false;
  xmlFreeDoc(parsed);
  return true;
}

class DriverObject : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lldtest::FreshDriverProcess());
  }
  void TearDown() override {
    // Only closes the event if StartScanner made one. Loops that restart the scanner set it back
    // to null so it is not closed twice.
    if (m_present) ::CloseHandle(m_present);
  }

  // Starts the simulator with the given settings, then keeps its interface path and a present
  // event made for that path. Resetting that event is how GetStatusOfALostDevice makes the device
  // look gone.
  void StartScanner(const fvsim::DeviceSettings& device = {}) {
    fvsim::ScannerOptions options;
    options.device = device;
    m_sim = fvsim::SimulatedScanner::Start(options);
    ASSERT_TRUE(m_sim);
    m_path = m_sim->InterfacePath();
    m_present = fvinstall::CreatePresentEvent(m_path);
    ASSERT_NE(m_present, nullptr);
  }
  std::unique_ptr<TestLLD> Open() {
    auto lld = std::make_unique<TestLLD>(m_path);
    // EXPECT rather than ASSERT, so a failed open still returns the object to the test.
    EXPECT_EQ(lld->OpenScanner(), errOK);
    return lld;
  }
  static LLDError Lock(CQRNFolvanixLLD& lld, DWORD timeout = 0) {
    // The timeout is in milliseconds and is passed with its exact size; LockScanner refuses other
    // sizes, such as 2.
    return lld.LockScanner(&timeout, sizeof timeout);
  }

  std::vector<fvsim::RecordedCommand> Commands() const { return m_sim->Engine().Record(); }
  // Vendor commands of a type code, in order.
  std::vector<fvsim::RecordedCommand> Vendor(std::uint8_t opcode, std::uint8_t type) const {
    std::vector<fvsim::RecordedCommand> found;
    for (const auto& c : Commands())
      if (c.opcode() == opcode && c.cdb[2] == type) found.push_back(c);
    return found;
  }
  std::vector<fvsim::RecordedCommand> SleepTimesSent() const { return Vendor(0xE1, 0x9F); }

  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  std::wstring m_path;
  HANDLE m_present = nullptr;
};

// ---- Open, lock, status ------------------------------------------------------

TEST_F(DriverObject, OpenLockStatusUnlockClose) {
  StartScanner();
  auto lld = Open();
  EXPECT_EQ(lld->GetStatusMember(), statusOpen);
  EXPECT_EQ(lld->GetStatus(), statusOpen);
  // Each call made in the wrong order answers errWrongSequence and leaves the state as it was: a
  // second open, unlock while only open, a second lock, a second close and lock after close.
  EXPECT_EQ(lld->OpenScanner(), errWrongSequence);
  EXPECT_EQ(lld->UnlockScanner(), errWrongSequence);

  DWORD timeout = 0;
  EXPECT_EQ(lld->LockScanner(&timeout, 2), errInvalidParameter);
  ASSERT_EQ(Lock(*lld), errOK);
  EXPECT_EQ(Lock(*lld), errWrongSequence);
  // GetStatus on a locked scanner asks the device, whose first recorded command is opcode 0x00.
  // GetStatusMember only reads the stored state.
  m_sim->Engine().ClearRecord();
  EXPECT_EQ(lld->GetStatus(), statusLocked);
  EXPECT_EQ(Commands().at(0).opcode(), 0x00) << "a locked device is asked";
  EXPECT_EQ(lld->CancelOperation(), errOK) << "idle: nothing to cancel";

  EXPECT_EQ(lld->UnlockScanner(), errOK);
  EXPECT_EQ(lld->GetStatusMember(), statusOpen);
  EXPECT_EQ(lld->CloseScanner(), errOK);
  EXPECT_EQ(lld->GetStatusMember(), statusClosed);
  EXPECT_EQ(lld->CloseScanner(), errWrongSequence);
  EXPECT_EQ(Lock(*lld), errWrongSequence);
}

// Opening fills the process-wide stored values from the device: serial, firmware text and counter.
// The roller warning 200000 and memory 64 are the simulator's own values, since the settings here
// leave them unset.
TEST_F(DriverObject, OpenReadsTheDeviceIntoTheProcessCache) {
  fvsim::DeviceSettings device;
  device.serialNumber = "SN-42";
  device.firmwareVersion = "0207";
  device.totalCounter = 1234;
  StartScanner(device);
  auto lld = Open();
  const DeviceStoredValues values = GetDeviceStoredValues();
  EXPECT_EQ(values.strSerialNumber, L"SN-42");
  EXPECT_EQ(values.strFirmwareVersion, L"0207") << "GetVersion's text wins over the inquiry revision";
  EXPECT_EQ(values.dwADFCount, 1234u);
  EXPECT_EQ(values.dwRollerScanWarning, 200000u);
  EXPECT_EQ(values.TotalMemorySize(), 64);
  EXPECT_TRUE(values.bSettingsInitialised);
  BSTR version = nullptr;
  ASSERT_EQ(lld->DoControlCode(ccGetFirmwareVersion, nullptr, &version, nullptr, 0, nullptr, nullptr), errOK);
  EXPECT_EQ(Take(version), L"0207");
}

// The simulator is destroyed and the present event reset while the scanner is locked. GetStatus
// then answers statusClosed, but the stored state stays statusLocked.
TEST_F(DriverObject, GetStatusOfALostDevice) {
  StartScanner();
  auto lld = Open();
  ASSERT_EQ(Lock(*lld), errOK);
  m_sim.reset();  // the device goes away
  ::ResetEvent(m_present);
  EXPECT_EQ(lld->GetStatus(), statusClosed);
  EXPECT_EQ(lld->GetStatusMember(), statusLocked) << "the answer only";
}

// A system call that fails under the driver makes the call that needed it
// fail, and leaves nothing held: once the fault is gone, all works again.
TEST_F(DriverObject, FailedSystemCallsFailTheirCallAndLeaveNothingHeld) {
  StartScanner();
  // Each row gives a fault point, the object name a faulted call must have (empty for unnamed
  // objects), whether the fault hits OpenScanner or a locked GetStatus, and the result expected
  // from the open.
  struct Case {
    const char* what;
    fvp::FaultPoint point;
    std::wstring_view name;  // the call's object; empty: unnamed
    bool atOpen;             // else a locked scanner's status query
    LLDError openResult;
  };
  const Case cases[] = {
      {"device semaphore", fvp::FaultPoint::kObjectCreate, kSemaphoreName, true, errOutOfMemory},
      {"device file open", fvp::FaultPoint::kDeviceOpen, m_path, true, errCannotConnect},
      {"event of a transfer", fvp::FaultPoint::kObjectCreate, {}, false, errOK},
      {"device file write", fvp::FaultPoint::kDeviceWrite, {}, false, errOK},
      {"device file read", fvp::FaultPoint::kDeviceRead, {}, false, errOK},
  };
  for (const Case& c : cases) {
    auto lld = std::make_unique<TestLLD>(m_path);
    // The hook returns ERROR_ACCESS_DENIED only for a call at the chosen point with the chosen
    // name, and 0 (no fault) for all others.
    auto hook = [&](const fvp::FaultCall& call) -> DWORD {
      // The semaphore is opened before it is created: both fail.
      const bool point =
          call.point == c.point || (c.point == fvp::FaultPoint::kObjectCreate && !c.name.empty() &&
                                    call.point == fvp::FaultPoint::kObjectOpen);
      return point && call.name == c.name ? ERROR_ACCESS_DENIED : 0;
    };
    if (c.atOpen) {
      {
        fvp::ScopedFaultHook fault(hook);
        EXPECT_EQ(lld->OpenScanner(), c.openResult) << c.what;
      }
      // A failed open leaves the object closed. A second open and a lock must then both succeed,
      // which a semaphore still held by the failed attempt would prevent.
      EXPECT_EQ(lld->GetStatusMember(), statusClosed) << c.what;
      EXPECT_EQ(lld->OpenScanner(), errOK) << c.what;
      EXPECT_EQ(Lock(*lld), errOK) << c.what << ": the semaphore was given back";
    } else {
      ASSERT_EQ(lld->OpenScanner(), errOK) << c.what;
      ASSERT_EQ(Lock(*lld), errOK) << c.what;
      {
        fvp::ScopedFaultHook fault(hook);
        // With the hook active, the locked status query must not report statusLocked. Once the
        // hook is gone, the next query reports statusLocked again.
        EXPECT_NE(lld->GetStatus(), statusLocked) << c.what;
      }
      EXPECT_EQ(lld->GetStatus(), statusLocked) << c.what;
    }
    EXPECT_EQ(lld->CloseScanner(), errOK) << c.what;
  }
}

// A second object opened while the first holds the lock returns within 2 s and sends nothing. It
// reads "0111" from the cache the first open filled, and its own lock fails.
TEST_F(DriverObject, SecondOpenAfterInitialisationSendsNothing) {
  StartScanner();
  auto first = Open();
  ASSERT_EQ(Lock(*first), errOK);
  m_sim->Engine().ClearRecord();
  const auto started = std::chrono::steady_clock::now();
  auto second = Open();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
      << "no wait for the semaphore";
  EXPECT_TRUE(Commands().empty());
  BSTR version = nullptr;
  second->DoControlCode(ccGetFirmwareVersion, nullptr, &version, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(Take(version), L"0111") << "from the cache";
  EXPECT_EQ(Lock(*second), errScannerInUse) << "the first handle holds the device";
}

// Each row gives the GeoId, the DisablePowerOff flag and the device's power-off time. For example,
// GeoId "94" with a device time of 0 sends 240 and stores 240, while disabled with 45 sends 0, and
// disabled with 0 already set sends nothing.
TEST_F(DriverObject, PowerOffTimeAtOpen) {
  struct Case {
    const char* name;
    const char* geoId;
    bool disabled;
    std::uint16_t deviceTime;
    int sent;  // power-off time sent, -1 none
    DWORD stored;
  } cases[] = {
      {"disabled", "244", true, 45, 0, 0},
      {"disabled, already 0", "244", true, 0, -1, 0},
      {"below the minimum outside the region", "94", false, 0, 240, 240},
      {"above the minimum", "94", false, 60, -1, 60},
      {"in the region", "244", false, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fvtest::TempRoot root;  // a machine of its own, as the process cache is reset too
    ResetDeviceStoredValues();
    ASSERT_TRUE(fvp::SetSystemSetting("GeoId", c.geoId));
    // The disable flag is the REG_DWORD value DisablePowerOff = 1 under the driver's key in
    // HKEY_LOCAL_MACHINE.
    if (c.disabled) {
      HKEY key = nullptr;
      ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"software\\quendrale", 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                ERROR_SUCCESS);
      DWORD one = 1;
      ::RegSetValueExW(key, L"DisablePowerOff", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
      ::RegCloseKey(key);
    }
    fvsim::DeviceSettings device;
    device.powerOffTime = c.deviceTime;
    // The previous simulator and event are dropped first, so each row opens a new device with its
    // own power-off time.
    if (m_present) ::CloseHandle(m_present);
    m_sim.reset();
    StartScanner(device);
    auto lld = Open();
    auto sent = SleepTimesSent();
    // A negative sent value means no time write at open. Otherwise exactly one write is expected,
    // leaving the device's powerOffTime at that value.
    if (c.sent < 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(m_sim->Device().State().settings.powerOffTime, c.sent);
    }
    EXPECT_EQ(GetDeviceStoredValues().dwOffTime, c.stored);
    // The object, then the simulator, then the event are released. Setting the event to null keeps
    // TearDown from closing it again.
    lld.reset();
    m_sim.reset();
    ::CloseHandle(m_present);
    m_present = nullptr;
  }
}

TEST_F(DriverObject, KeyEventDrainIsBounded) {
  // A model whose engine queues its key events; this one never runs dry.
  fvsim::DeviceSettings device;
  device.productId = fvsim::kSiblingProductIds[0];
  StartScanner(device);
  m_sim->Device().Edit([](fvsim::DeviceState& s) {
    for (int i = 0; i < 1000; ++i) s.keyEvents.push_back({0x81, 0x34});
  });
  auto lld = Open();
  // The 1000 queued events would never run out, yet open sends no more than kKeyEventDrainLimit
  // reads (opcode 0xE0, type 0xB2) and still ends open.
  EXPECT_LE(Vendor(0xE0, 0xB2).size(), kKeyEventDrainLimit);
  EXPECT_EQ(lld->GetStatusMember(), statusOpen);
}

// ---- The device semaphore across processes -------------------------------------

// Not a test of its own: the body of the holder process the tests start.
TEST(SemaphoreHolder, Hold) {
  // Runs only in a child started by Holder. It creates the named semaphore with a descriptor any
  // local user can open, and takes its single count without waiting.
  auto name = fvp::EnvGet("FV_TEST_HOLD_SEMAPHORE");
  if (!name) GTEST_SKIP() << "runs only as the holder process";
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, fvp::AnyLocalUserDescriptor(), FALSE};
  HANDLE semaphore = ::CreateSemaphoreW(&attributes, 1, 1, fvp::WideFromUtf8(*name).c_str());
  ASSERT_NE(semaphore, nullptr);
  ASSERT_EQ(::WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  // Writing the ready file tells the parent the semaphore is held. The child then sleeps 120 s and
  // keeps it until killed.
  std::ofstream(*fvp::EnvGet("FV_TEST_HOLD_READY")) << "held";
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

class Holder {
 public:
  // Spawns this test binary running SemaphoreHolder.Hold, passing the root, the ready file and the
  // semaphore name. It then polls for the ready file up to 500 times at 10 ms, about 5 s.
  explicit Holder(const std::string& root) {
    const std::string ready = root + "/held";
    m_pid = fvtest::SpawnThisTest("SemaphoreHolder.Hold",
                                  {"FV2650_ROOT=" + root, "FV_TEST_HOLD_READY=" + ready,
                                   "FV_TEST_HOLD_SEMAPHORE=" + fvp::Utf8FromWide(kSemaphoreName)});
    EXPECT_GT(m_pid, 0);
    for (int i = 0; i < 500 && ::access(ready.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(::access(ready.c_str(), F_OK), 0) << "the holder took the semaphore";
  }
  // Killing the child releases the semaphore it holds, which is how these tests model a crashed
  // holder.
  ~Holder() { Kill(); }
  void Kill() { fvtest::KillChild(m_pid); }

 private:
  pid_t m_pid = -1;
};

// While another process holds the semaphore, OpenScanner waits at least 9.9 s (the device timeout)
// and answers errScannerInUse without sending a command. After the kill, both open and lock
// succeed.
TEST_F(DriverObject, AnotherProcessHoldsTheDevice) {
  StartScanner();
  Holder holder(m_root.Path());
  TestLLD lld(m_path);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lld.OpenScanner(), errScannerInUse);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9900))
      << "the device timeout";
  EXPECT_TRUE(Commands().empty());

  holder.Kill();  // a crashed holder frees the device
  EXPECT_EQ(lld.OpenScanner(), errOK);
  EXPECT_EQ(Lock(lld), errOK);
}

// A lock with a 300 ms timeout waits at least 290 ms, fails and leaves the object open. Once the
// holder is killed, a lock with a 0 timeout succeeds.
TEST_F(DriverObject, LockWaitsForAHolderThatDies) {
  StartScanner();
  auto lld = Open();
  Holder holder(m_root.Path());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Lock(*lld, 300), errScannerInUse);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
  EXPECT_EQ(lld->GetStatusMember(), statusOpen);
  holder.Kill();
  EXPECT_EQ(Lock(*lld, 0), errOK);
}

// ---- Scanner information ---------------------------------------------------------

std::wstring ExpectedInfo(const std::wstring& serial, bool powerOff) {
  // The info document is matched byte for byte: CRLF line ends, tab indents, device texts in CDATA
  // and numbers bare. The counters 7, 8 and 99 match the settings ScannerInfoByteForByte gives the
  // simulator.
  std::wstring doc =
      L"<QRNScanner>\r\n"
      L"\t<ProductName><![CDATA[Brelt Folvanix 2650]]></ProductName>\r\n"
      L"\t<VendorName><![CDATA[Brelt Incorporated]]></VendorName>\r\n"
      L"\t<ModelID><![CDATA[0502]]></ModelID>\r\n"
      L"\t<VendorID><![CDATA[2F3A]]></VendorID>\r\n"
      L"\t<ScannerModel><![CDATA[FV2650]]></ScannerModel>\r\n"
      L"\t<SerialNumber><![CDATA[" +
      serial +
      L"]]></SerialNumber>\r\n"
      L"\t<FirmwareVersion><![CDATA[0111]]></FirmwareVersion>\r\n"
      L"\t<DriverVersion><![CDATA[X, X, X, X]]></DriverVersion>\r\n"
      L"\t<TWAINDSVersion><![CDATA[X, X, X, X]]></TWAINDSVersion>\r\n"
      L"\t<PowerSaveTimeout>15</PowerSaveTimeout>\r\n";
  // The PowerOffTimeout line appears only for a device that supports power-off.
  if (powerOff) doc += L"\t<PowerOffTimeout>0</PowerOffTimeout>\r\n";
  doc +=
      L"\t<ClearRollerScanCount>7</ClearRollerScanCount>\r\n"
      L"\t<RollerScanCount>8</RollerScanCount>\r\n"
      L"\t<RollerScanWarning>200000</RollerScanWarning>\r\n"
      L"\t<ClearRollerScanWarning>50000</ClearRollerScanWarning>\r\n"
      L"\t<ADFCount>99</ADFCount>\r\n"
      L"\t<FrontBackground>1</FrontBackground>\r\n"
      L"\t<BackBackground>1</BackBackground>\r\n"
      L"\t<ScannerMemory>64</ScannerMemory>\r\n"
      L"\t<FrontPreImprinter>0</FrontPreImprinter>\r\n"
      L"\t<BackPostImprinter>0</BackPostImprinter>\r\n"
      L"\t<CanUpdateFirmware>0</CanUpdateFirmware>\r\n"
      L"</QRNScanner>\r\n";
  return doc;
}

TEST_F(DriverObject, ScannerInfoByteForByte) {
  for (bool powerOff : {true, false}) {
    SCOPED_TRACE(powerOff ? "with power-off" : "without power-off");
    // Each variant gets a fresh root and process state and a newly started simulator, so the cache
    // from the first pass cannot feed the second.
    fvtest::TempRoot root;
    ASSERT_TRUE(lldtest::FreshDriverProcess());
    fvsim::DeviceSettings device;
    device.powerOffSupport = powerOff;
    device.clearRollerScanCount = 7;
    device.rollerScanCount = 8;
    device.totalCounter = 99;
    if (m_present) ::CloseHandle(m_present);
    m_sim.reset();
    StartScanner(device);
    auto lld = Open();
    BSTR info = nullptr;
    ASSERT_EQ(lld->GetScannerInfoString(&info), errOK);
    // The serial is read back from the simulator, because these device settings leave it unset.
    const std::string serial = m_sim->Device().State().settings.serialNumber;
    EXPECT_EQ(Take(info), ExpectedInfo(fvp::WideFromUtf8(serial), powerOff));
    EXPECT_EQ(lld->GetStatusMember(), statusOpen) << "the lock it took is given back";
    lld.reset();
    m_sim.reset();
  }
}

// The counter is changed on the device after both opens filled the cache. The unlocked second
// object answers from the cache (ADFCount 0), while the locked first object reads the device
// (500).
TEST_F(DriverObject, ScannerInfoReadsTheDeviceOnlyWhenItCanLock) {
  StartScanner();
  auto first = Open();
  auto second = Open();
  m_sim->Device().Edit([](fvsim::DeviceState& s) { s.settings.totalCounter = 500; });
  ASSERT_EQ(Lock(*first), errOK);

  BSTR info = nullptr;
  ASSERT_EQ(second->GetScannerInfoString(&info), errOK) << "held elsewhere: from the cache";
  EXPECT_NE(Take(info).find(L"<ADFCount>0</ADFCount>"), std::wstring::npos);
  ASSERT_EQ(first->GetScannerInfoString(&info), errOK) << "locked: from the device";
  EXPECT_NE(Take(info).find(L"<ADFCount>500</ADFCount>"), std::wstring::npos);

  TestLLD closed(m_path);
  // A never-opened object answers errWrongSequence and leaves the output null.
  EXPECT_EQ(closed.GetScannerInfoString(&info), errWrongSequence);
  EXPECT_EQ(info, nullptr);
}

TEST_F(DriverObject, DeviceTextsAreEscaped) {
  fvsim::DeviceSettings device;
  // Both texts hold "]]>" or "]>", control bytes and characters that XML must escape. The firmware
  // text is exactly 4 bytes, given with an explicit length.
  device.serialNumber = "A]]>B\x01<&\x7F";
  device.firmwareVersion = std::string("1\x02]>", 4);
  StartScanner(device);
  auto lld = Open();
  BSTR info = nullptr;
  ASSERT_EQ(lld->GetScannerInfoString(&info), errOK);
  const std::wstring doc = Take(info);
  EXPECT_TRUE(WellFormed(doc)) << fvp::Utf8FromWide(doc);
  // The "]]>" is split across two CDATA sections, the 0x01 byte is dropped, and "<&" and 0x7F stay
  // as they are inside CDATA. The firmware text "1\x02]>" loses its 0x02 and becomes "1]>".
  EXPECT_NE(doc.find(L"<SerialNumber><![CDATA[A]]]]><![CDATA[>B<&\x7F]]></SerialNumber>"),
            std::wstring::npos);
  EXPECT_NE(doc.find(L"<FirmwareVersion><![CDATA[1]>]]></FirmwareVersion>"), std::wstring::npos);
}

TEST(XmlTexts, CDataAndElementText) {
  // Each "]]>" becomes "]]]]><![CDATA[>".
  EXPECT_EQ(lld::CDataText(L"a]]>b]]>"), L"a]]]]><![CDATA[>b]]]]><![CDATA[>");
  // Control characters below 0x20 other than tab are dropped, and so is 0xFFFE.
  EXPECT_EQ(lld::CDataText(L"x\x01\x1F\tz\xFFFE"), L"x\tz");
  // XmlText escapes <, & and > and drops the 0x02.
  EXPECT_EQ(lld::XmlText(L"1<2 & 3>\x02"), L"1&lt;2 &amp; 3&gt;");
  const BYTE bytes[] = {'1', 0x02, '.', 0, '9'};
  // Conversion stops at the first zero byte and drops control bytes, so {'1',0x02,'.',0,'9'} gives
  // "1.".
  EXPECT_EQ(lld::TextFromDeviceBytes(bytes, 5), L"1.");
}

// ---- Settings access ---------------------------------------------------------------

using fvtest::PowerOffRequest;
using fvtest::SleepRequest;

TEST_F(DriverObject, ChangedSleepTimeIsSentAtOnce) {
  StartScanner();
  auto lld = Open();
  m_sim->Engine().ClearRecord();
  // The simulator already holds 15, so this request sends no write.
  EXPECT_EQ(lld->SetScannerCurrentString(SleepRequest(15).c_str()), errOK);
  EXPECT_TRUE(SleepTimesSent().empty()) << "unchanged: nothing sent";

  // Changing to 30 sends one write and updates both the device and the process cache. The lock
  // taken for it is released afterwards.
  EXPECT_EQ(lld->SetScannerCurrentString(SleepRequest(30).c_str()), errOK);
  ASSERT_EQ(SleepTimesSent().size(), 1u);
  EXPECT_EQ(m_sim->Device().State().settings.sleepTime, 30);
  EXPECT_EQ(GetDeviceStoredValues().dwSleepTime, 30u);
  EXPECT_EQ(lld->GetStatusMember(), statusOpen) << "the lock it took is given back";
}

// A transfer the device sends behind a status packet is no later command's
// status: a refused TEST UNIT READY still reads as the device there but not
// ready, and a refused sleep time is not kept, as when refused alone.
TEST_F(DriverObject, AStrayTransferBehindAStatusTurnsNoRefusalIntoSuccess) {
  StartScanner();
  auto lld = Open();
  ASSERT_EQ(Lock(*lld), errOK);
  const fvsim::Sense refusal{0x5, 0x26, 0x00};
  // The first refusal arrives with no stray transfer queued and gives statusOpen. This is the
  // baseline the stray case must match.
  m_sim->Engine().FailNext(0x00, refusal);
  ASSERT_EQ(lld->GetStatus(), statusOpen) << "refused alone";
  m_sim->Engine().InjectFault(fvsim::Fault::kStrayTransfer);
  ASSERT_TRUE(lld->Interface().TestUnitReady());
  m_sim->Engine().FailNext(0x00, refusal);
  EXPECT_EQ(lld->GetStatus(), statusOpen);
  // With no refusal queued, the next query reads statusLocked. The stray transfer has therefore
  // not been taken as the answer to this or the previous query.
  EXPECT_EQ(lld->GetStatus(), statusLocked);
  ASSERT_EQ(lld->UnlockScanner(), errOK);

  m_sim->Engine().InjectFault(fvsim::Fault::kStrayTransfer);
  ASSERT_TRUE(lld->Interface().TestUnitReady());
  m_sim->Engine().FailNext(0xE1, refusal);
  EXPECT_NE(lld->SetScannerCurrentString(SleepRequest(25).c_str()), errOK);
  EXPECT_EQ(m_sim->Device().State().settings.sleepTime, 15);
  EXPECT_EQ(GetDeviceStoredValues().dwSleepTime, 15u);
  BSTR current = nullptr;
  ASSERT_EQ(lld->GetScannerCurrentString(&current), errOK);
  const std::wstring doc = Take(current);
  // The value is the text between the last '>' before the first </Value> that follows
  // <SleepTimeout>, and the </Value>.
  const size_t end = doc.find(L"</Value>", doc.find(L"<SleepTimeout>"));
  ASSERT_NE(end, std::wstring::npos);
  EXPECT_EQ(doc.substr(doc.rfind(L'>', end) + 1, end - doc.rfind(L'>', end) - 1), L"15");
}

// The device keeps a power-off time of 30 to 59 minutes one higher; the
// caller sees the minutes it set.
TEST_F(DriverObject, APowerOffTimeIsStoredInTheDevicesFormAndReadBackAsSet) {
  StartScanner();
  auto lld = Open();
  // Minutes 30 to 59 are stored one higher (50 → 51, 30 → 31), while 29 and 60 are stored as
  // given. Both the info document and GetSleepTime report the minutes that were set.
  for (const auto& [minutes, stored] : {std::pair{50, 51}, {30, 31}, {29, 29}, {60, 60}}) {
    SCOPED_TRACE(minutes);
    ASSERT_EQ(lld->SetScannerCurrentString(PowerOffRequest(minutes).c_str()), errOK);
    EXPECT_EQ(m_sim->Device().State().settings.powerOffTime, stored);
    BSTR info = nullptr;
    ASSERT_EQ(lld->GetScannerInfoString(&info), errOK);
    const std::wstring element = L"<PowerOffTimeout>" + std::to_wstring(minutes) + L"</PowerOffTimeout>";
    EXPECT_NE(Take(info).find(element), std::wstring::npos);
    WORD sleep = 0, off = 0;
    ASSERT_TRUE(lld->Interface().GetSleepTime(sleep, off));
    EXPECT_EQ(off, minutes) << "read back from the device";
  }
}

TEST_F(DriverObject, RefusedSleepTimeRestoresTheSettings) {
  StartScanner();
  auto holderHandle = Open();
  auto lld = Open();
  ASSERT_EQ(Lock(*holderHandle), errOK);
  // Returns "?" when either marker is missing, so a missing element fails the comparison instead
  // of making substr run out of range.
  auto currentSleep = [&] {
    BSTR current = nullptr;
    EXPECT_EQ(lld->GetScannerCurrentString(&current), errOK);
    const std::wstring doc = Take(current);
    const size_t at = doc.find(L"<SleepTimeout>");
    const size_t end = doc.find(L"</Value>", at);
    if (at == std::wstring::npos || end == std::wstring::npos) return std::wstring(L"?");
    return doc.substr(doc.rfind(L'>', end) + 1, end - doc.rfind(L'>', end) - 1);
  };
  ASSERT_EQ(currentSleep(), L"15");

  // While another object holds the lock, the set fails with errScannerInUse. The current document
  // and the cache keep 15, and no write is sent.
  EXPECT_EQ(lld->SetScannerCurrentString(SleepRequest(30).c_str()), errScannerInUse);
  EXPECT_EQ(currentSleep(), L"15") << "the previous document is back";
  EXPECT_EQ(GetDeviceStoredValues().dwSleepTime, 15u);
  EXPECT_TRUE(SleepTimesSent().empty());

  // A device that refuses the command: the same restore, its condition.
  holderHandle->UnlockScanner();
  m_sim->Engine().FailNext(0xE1, fvsim::Sense{0x5, 0x26, 0x00});
  EXPECT_NE(lld->SetScannerCurrentString(SleepRequest(30).c_str()), errOK);
  EXPECT_EQ(GetDeviceStoredValues().dwSleepTime, 15u);
  EXPECT_EQ(currentSleep(), L"15");
  BSTR info = nullptr;
  ASSERT_EQ(lld->GetScannerInfoString(&info), errOK);
  EXPECT_NE(Take(info).find(L"<PowerSaveTimeout>15</PowerSaveTimeout>"), std::wstring::npos);

  // A merge that is not accepted as sent sends nothing and keeps the times.
  m_sim->Engine().ClearRecord();
  // Broken XML is refused with errInvalidXml, and 99 is refused as above the maximum. Neither
  // sends a write or changes the stored 15.
  EXPECT_EQ(lld->SetScannerCurrentString(L"<Scanner><broken"), errInvalidXml);
  EXPECT_EQ(lld->SetScannerCurrentString(SleepRequest(99).c_str()), errValueAdjusted) << "above the maximum";
  EXPECT_EQ(GetDeviceStoredValues().dwSleepTime, 15u);
  EXPECT_TRUE(SleepTimesSent().empty());
  ASSERT_EQ(lld->GetScannerInfoString(&info), errOK);
  EXPECT_NE(Take(info).find(L"<PowerSaveTimeout>15</PowerSaveTimeout>"), std::wstring::npos);

  TestLLD closed(m_path);
  // A never-opened object refuses the set with errWrongSequence.
  EXPECT_EQ(closed.SetScannerCurrentString(SleepRequest(30).c_str()), errWrongSequence);
}

TEST_F(DriverObject, SettingsDocumentsAndReset) {
  StartScanner();
  auto lld = Open();
  BSTR supported = nullptr;
  // The supported document is available while only open. It starts with "<Scanner".
  ASSERT_EQ(lld->GetScannerSupportedString(&supported), errOK) << "open, not locked";
  EXPECT_EQ(Take(supported).rfind(L"<Scanner", 0), 0u);
  BSTR current = nullptr;
  // ResetCurrentSettings returns the reset document, which must then equal the current one. After
  // close, it answers errWrongSequence and leaves the output null.
  ASSERT_EQ(lld->ResetCurrentSettings(&current), errOK);
  const std::wstring reset = Take(current);
  ASSERT_EQ(lld->GetScannerCurrentString(&current), errOK);
  EXPECT_EQ(Take(current), reset);
  lld->CloseScanner();
  EXPECT_EQ(lld->ResetCurrentSettings(&current), errWrongSequence);
  EXPECT_EQ(current, nullptr);
}

// ---- Dispatch and pass-through -------------------------------------------------------

TEST_F(DriverObject, DispatchSizeChecks) {
  StartScanner();
  auto lld = Open();
  ASSERT_EQ(Lock(*lld), errOK);
  // Status accepts a size of 4 or more and sets the size to 4; anything smaller is refused.
  // Refused and unimplemented codes leave the size as they found it.
  struct Case {
    const char* name;
    DWORD code;
    SIZE_T size;
    LLDError error;
    SIZE_T sizeAfter;
  } cases[] = {
      {"status with 8", ccGetStatus, 8, errOK, 4},
      {"status with 4", ccGetStatus, 4, errOK, 4},
      {"status with 3", ccGetStatus, 3, errInvalidParameter, 3},
      {"sensor with 3", ccPollSensor, 3, errInvalidParameter, 3},
      {"button with 3", ccPollButton, 3, errInvalidParameter, 3},
      {"calibration", ccStartCalibration, 8, errNotImplemented, 8},
      {"calibration status", ccGetCalibrationStatus, 8, errNotImplemented, 8},
      {"cleaning", ccStartCleaning, 8, errNotImplemented, 8},
      {"cleaning status", ccGetCleaningStatus, 8, errNotImplemented, 8},
      {"background before any image", ccGetBackgroundData, 8, errWrongSequence, 8},
      {"button number, other flags", 0xC0000013, 8, errNotImplemented, 8},
      {"unknown device code", 0x80000030, 8, errNotImplemented, 8},
  };
  for (const auto& c : cases) {
    BYTE out[8] = {};
    SIZE_T size = c.size;
    BSTR text = nullptr;
    EXPECT_EQ(lld->DoControlCode(c.code, L"/x", &text, nullptr, 0, out, &size), c.error) << c.name;
    EXPECT_EQ(size, c.sizeAfter) << c.name;
    ::SysFreeString(text);
    // The status DWORD comes from the first 4 bytes of the output buffer.
    if (c.code == ccGetStatus && c.error == errOK) {
      DWORD status;
      std::memcpy(&status, out, 4);
      EXPECT_EQ(status, statusLocked);
    }
  }
}

// Text form: three 0x-prefixed eight-digit hex fields (direction, command length, data length),
// then that many "0xHH" bytes. Every field and byte needs a trailing blank.
TEST(PassThroughText, Parse) {
  const std::wstring header = L"0x00000000 0x00000006 0x00000000 ";
  std::wstring six;
  for (int i = 0; i < 6; ++i) six += L"0x00 ";
  struct Case {
    const char* name;
    std::wstring text;
    LLDError error;
  } cases[] = {
      {"six zero bytes", header + six, errOK},
      {"last blank missing", header + six.substr(0, six.size() - 1), errInvalidParameter},
      {"header only", header, errInvalidParameter},
      {"short header", L"0x00000000 0x00000001 0x0000000", errInvalidParameter},
      {"command length 0", L"0x00000000 0x00000000 0x00000000 ", errInvalidParameter},
      // Shorter than the shortest command: the device would wait for the rest.
      {"one byte", L"0x00000000 0x00000001 0x00000000 0x00 ", errInvalidParameter},
      {"five bytes", L"0x00000000 0x00000005 0x00000000 " + six.substr(5), errInvalidParameter},
      {"command longer than the packet field", L"0x00000000 0x0000000D 0x00000000 " + six + six + L"0x00 ",
       errInvalidParameter},
      {"bad byte", L"0x00000000 0x00000001 0x00000000 0xG0 ", errInvalidParameter},
      {"bad field", L"0x0000000Z 0x00000001 0x00000000 0x00 ", errInvalidParameter},
      {"missing blank", L"0x00000000_0x00000001 0x00000000 0x00 ", errInvalidParameter},
  };
  for (const auto& c : cases) {
    PassThroughCommand command;
    EXPECT_EQ(lld::ParsePassThrough(c.text.c_str(), &command), c.error) << c.name;
  }
  PassThroughCommand command;
  // Direction 1, a command length of 6 and a data length of 0x10 (16) are read, and hex digits may
  // be in either case ("0xaB" gives 0xAB).
  ASSERT_EQ(
      lld::ParsePassThrough(L"0x00000001 0x00000006 0x00000010 0x12 0xaB 0x00 0x00 0x10 0x00 ", &command),
      errOK);
  EXPECT_EQ(command.dwDirection, 1u);
  EXPECT_EQ(command.dwCdbLength, 6u);
  EXPECT_EQ(command.dwDataLength, 16u);
  EXPECT_EQ(command.abyCdb[0], 0x12);
  EXPECT_EQ(command.abyCdb[1], 0xAB);
  EXPECT_EQ(command.abyCdb[4], 0x10);
  EXPECT_EQ(lld::ParsePassThrough(nullptr, &command), errInvalidParameter);
}

TEST_F(DriverObject, PassThrough) {
  StartScanner();
  auto lld = Open();
  auto send = [&](const std::wstring& text, PVOID pIn, SIZE_T sizeIn, PVOID pOut, SIZE_T* size,
                  BSTR* answer) {
    return lld->DoControlCode(ccPassThrough, text.c_str(), answer, pIn, sizeIn, pOut, size);
  };
  std::wstring six;
  for (int i = 0; i < 6; ++i) six += L"0x00 ";
  const std::wstring tur = L"0x00000000 0x00000006 0x00000000 " + six;

  // The answer starts as a non-null marker. The unlocked call returns errWrongSequence and leaves
  // the marker untouched.
  BSTR answer = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(send(tur, nullptr, 0, nullptr, nullptr, &answer), errWrongSequence) << "not locked";
  EXPECT_EQ(answer, reinterpret_cast<BSTR>(0x1));

  ASSERT_EQ(Lock(*lld), errOK);
  m_sim->Engine().ClearRecord();
  // When locked, the six zero bytes are sent and recorded padded to 12 zero bytes. The answer is
  // "0x00000000", and the command timeout is back at 500 afterwards.
  ASSERT_EQ(send(tur, nullptr, 0, nullptr, nullptr, &answer), errOK);
  EXPECT_EQ(Take(answer), L"0x00000000");
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0].cdb, Bytes(12, 0));
  EXPECT_EQ(lld->CommandTimeout(), 500u);

  // Inquiry into the caller's buffer, as far as it reaches.
  const std::wstring inquiry = L"0x00000001 0x00000006 0x00000060 0x12 0x00 0x00 0x00 0x60 0x00 ";
  // 0x60 bytes of inquiry data fill the whole 96-byte buffer, and the size the caller passed is
  // left as it was.
  BYTE data[96] = {};
  SIZE_T size = sizeof data;
  ASSERT_EQ(send(inquiry, nullptr, 0, data, &size, &answer), errOK);
  EXPECT_EQ(Take(answer), L"0x00000000");
  EXPECT_EQ(data[0], 0x06);
  EXPECT_EQ(size, sizeof data) << "the size is not changed";

  // A data-in command needs an output buffer at least as large as the header's data length (96). A
  // capacity of 95 is refused, and each refusal leaves the timeout at 500.
  struct Refusal {
    const char* name;
    PVOID pIn;
    SIZE_T sizeIn;
    PVOID pOut;
    SIZE_T capacity;
  } refusals[] = {
      {"data in without buffer", nullptr, 0, nullptr, 96},
      {"data in larger than the buffer", nullptr, 0, data, 95},
  };
  for (const auto& r : refusals) {
    SIZE_T capacity = r.capacity;
    answer = nullptr;
    EXPECT_EQ(send(inquiry, r.pIn, r.sizeIn, r.pOut, &capacity, &answer), errInvalidParameter) << r.name;
    EXPECT_EQ(lld->CommandTimeout(), 500u) << r.name;
  }
  const std::wstring out = L"0x00000002 0x00000006 0x00000004 " + six;
  // A data-out of 4 bytes is refused with no input buffer, and also with only 3 input bytes.
  EXPECT_EQ(send(out, nullptr, 4, nullptr, nullptr, &answer), errInvalidParameter)
      << "data out without buffer";
  EXPECT_EQ(send(out, data, 3, nullptr, nullptr, &answer), errInvalidParameter) << "data out past the buffer";

  // A command the device refuses: the failure text and its condition.
  m_sim->Engine().ClearRecord();
  answer = nullptr;
  // The device refuses opcode 0xF7. The answer becomes "0xFFFFFFFF", and the timeout is still back
  // at 500.
  EXPECT_NE(send(L"0x00000000 0x00000006 0x00000000 0xF7 0x00 0x00 0x00 0x00 0x00 ", nullptr, 0, nullptr,
                 nullptr, &answer),
            errOK);
  EXPECT_EQ(Take(answer), L"0xFFFFFFFF");
  EXPECT_EQ(lld->CommandTimeout(), 500u);

  // A block shorter than any command never reaches the device.
  m_sim->Engine().ClearRecord();
  // A one-byte block is refused before sending. Unlike the unlocked refusal above, this one sets
  // the answer to null.
  answer = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(send(L"0x00000000 0x00000001 0x00000000 0x12 ", nullptr, 0, nullptr, nullptr, &answer),
            errInvalidParameter);
  EXPECT_EQ(answer, nullptr);
  EXPECT_TRUE(Commands().empty());

  // The data phase is the caller's buffer: a header length of 0 still reads
  // what the device sends into it.
  std::memset(data, 0, sizeof data);
  size = sizeof data;
  ASSERT_EQ(send(L"0x00000001 0x00000006 0x00000000 0x12 0x00 0x00 0x00 0x60 0x00 ", nullptr, 0, data, &size,
                 &answer),
            errOK);
  EXPECT_EQ(Take(answer), L"0x00000000");
  EXPECT_EQ(data[0], 0x06);

  // A data phase the command does not announce fails, and leaves nothing
  // behind for the next command: the information read after it is the
  // device's own.
  EXPECT_NE(send(L"0x00000000 0x00000006 0x00000000 0x12 0x00 0x00 0x00 0x60 0x00 ", nullptr, 0, nullptr,
                 nullptr, &answer),
            errOK);
  EXPECT_EQ(Take(answer), L"0xFFFFFFFF");
  BSTR info = nullptr;
  ASSERT_EQ(lld->GetScannerInfoString(&info), errOK);
  const std::wstring text = Take(info);
  EXPECT_NE(text.find(L"<PowerSaveTimeout>15</PowerSaveTimeout>"), std::wstring::npos)
      << fvp::Utf8FromWide(text);
  EXPECT_NE(text.find(L"<ScannerMemory>64</ScannerMemory>"), std::wstring::npos) << fvp::Utf8FromWide(text);
}

// ---- Power-off limits ------------------------------------------------------------------

TEST_F(DriverObject, PowerOffLimitsByProductRevisionAndRegion) {
  // The product name sits at inquiry bytes 16–31 and the revision at bytes 32–35. For example,
  // "1.09" gets no limits (false, 0–4320, default 0), "1.10" gets 0–60 with default 45, and "1.11"
  // gets 30–4320 with default 240, except under GeoId "39".
  struct Case {
    const char* product;
    const char* revision;
    const char* geoId;
    bool applies;
    WORD minimum, maximum, byDefault;
  } cases[] = {
      {"FOLVANIX 2650   ", "1.09", "94", false, 0, 4320, 0},
      {"FOLVANIX 2650   ", "1.10", "94", true, 0, 60, 45},
      {"FOLVANIX 2650   ", "1.11", "94", true, 30, 4320, 240},
      {"FOLVANIX 2650   ", "1.11", "39", true, 0, 4320, 0},
      {"FOLVANIX 2640   ", "1.10", "166", true, 0, 60, 0},
      {"FOLVANIX 3310   ", "1.02", "94", true, 0, 60, 45},
      {"FOLVANIX 3325   ", "1.03", "94", true, 30, 4320, 240},
      {"FOLVANIX 3325   ", "1.03", "244", true, 0, 4320, 0},
      {"OTHER MODEL     ", "9.99", "94", false, 0, 4320, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + c.revision + " geo " + c.geoId);
    ResetDeviceStoredValues();
    ASSERT_TRUE(fvp::SetSystemSetting("GeoId", c.geoId));
    BYTE inquiry[96] = {};
    std::memcpy(inquiry + 16, c.product, 16);
    std::memcpy(inquiry + 32, c.revision, 4);
    // This object is never opened. UpdatePowerOffLimits works only on the inquiry buffer passed in
    // and writes its result to the stored values read below.
    CScannerLLD lld(L"\\\\?\\usb#vid_2f3a&pid_0502#X#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
    EXPECT_EQ(lld.UpdatePowerOffLimits(inquiry), c.applies);
    const DeviceStoredValues v = GetDeviceStoredValues();
    EXPECT_EQ(v.wPowerOffMinimum, c.minimum);
    EXPECT_EQ(v.wPowerOffMaximum, c.maximum);
    EXPECT_EQ(v.wPowerOffDefault, c.byDefault);
  }
}

}  // namespace
