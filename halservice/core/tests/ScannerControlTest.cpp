// The scanner object's lock and control dispatch against the real driver
// and a simulated scanner.
#include <gtest/gtest.h>

#include "api/LLDTypes.h"
#include "hal_fixture.h"
#include "platform/filemap.h"
#include "platform/process.h"

namespace haltest {
namespace {

const LONG kPid = static_cast<LONG>(::GetCurrentProcessId());

TEST_F(HalTest, OpenLockStatusInfoAndClose) {
  StartDevice();
  CQRNHALScanner& s = NewScanner();
  // status starts at 7 so that the expected 0 below shows the refused STATUS call still wrote its
  // out value.
  CComVariant status(ULONG{7});
  // Before code 14 the object has no device: 0 and E_FAIL, no driver call.
  EXPECT_EQ(Control(s, QRNHAL_CC_STATUS, nullptr, nullptr, &status).hr, E_FAIL);
  EXPECT_EQ(status.ulVal, 0u);
  // Seeded with 9 so that the check below shows a refused lock still sets the caller's status to
  // 0.
  LONG lockStatus = 9;
  EXPECT_EQ(s.raw_LockScanner(kPid, &lockStatus, 0), E_FAIL) << "the driver refuses handle 0";
  EXPECT_EQ(lockStatus, 0);
  EXPECT_EQ(s.GetLockOwnerProcessId(), 0u);
  // INFO differs from STATUS before an open. STATUS stops at E_FAIL, but INFO goes on to the
  // driver and comes back as QRNHAL_S_LLD_FAILED.
  EXPECT_EQ(Control(s, QRNHAL_CC_INFO).hr, QRNHAL_S_LLD_FAILED) << "handle 0 reaches the driver";

  // The ASSERT ends the test here on failure, because every later step needs an open device.
  ASSERT_EQ(Control(s, QRNHAL_CC_OPEN_SCANNER, L"ignored").hr, S_OK);
  EXPECT_EQ(Control(s, QRNHAL_CC_STATUS, nullptr, nullptr, &status).hr, S_OK);
  EXPECT_EQ(status.vt, VT_UI4) << "the caller's type stays";
  EXPECT_EQ(status.ulVal, ULONG{statusOpen});

  // A 1000 ms wait, although the device is free. The owner becomes kPid.
  ASSERT_EQ(s.raw_LockScanner(kPid, &lockStatus, 1000), S_OK);
  EXPECT_EQ(s.GetLockOwnerProcessId(), static_cast<DWORD>(kPid));
  // A second lock on the same object is not refused as busy. It keeps the lock and only replaces
  // the recorded owner, here with kPid + 1.
  EXPECT_EQ(s.raw_LockScanner(kPid + 1, &lockStatus, 1000), S_OK) << "already locked: only the owner changes";
  EXPECT_EQ(s.GetLockOwnerProcessId(), static_cast<DWORD>(kPid + 1));
  CComVariant signedStatus(LONG{0});
  // QRNHAL_MAKE_CC packs the STATUS code together with a value and flag bits. The object still
  // answers STATUS, now with statusLocked because of the lock above.
  EXPECT_EQ(Control(s, QRNHAL_MAKE_CC(QRNHAL_CC_STATUS, 0x1234, 0x7F), nullptr, nullptr, &signedStatus).hr, S_OK)
      << "value bits and flag bits 24-30 change nothing";
  EXPECT_EQ(signedStatus.vt, VT_I4);
  EXPECT_EQ(signedStatus.lVal, LONG{statusLocked});
  // The driver refuses a hardware reset ("not implemented") without a word
  // to the device, so code 10 answers as every refused code does.
  const size_t commands = m_sim->Engine().Record().size();
  // Comparing the simulator's command record before and after the call shows that no command
  // reached the device.
  EXPECT_EQ(Control(s, QRNHAL_CC_RESET_HARDWARE).hr, QRNHAL_S_LLD_FAILED);
  EXPECT_EQ(m_sim->Engine().Record().size(), commands);

  // INFO's XML carries the simulated device's serial number inside CDATA. The find checks the
  // whole element, not just the digits.
  const ControlOutcome info = Control(s, QRNHAL_CC_INFO);
  EXPECT_EQ(info.hr, S_OK);
  const std::wstring serial = fvp::WideFromUtf8(m_sim->Device().State().settings.serialNumber);
  EXPECT_NE(info.xmlOut.find(L"<SerialNumber><![CDATA[" + serial + L"]]></SerialNumber>"), std::wstring::npos);
  // GET_SCANNERS answers with XML holding a DeviceList element.
  const ControlOutcome devices = Control(s, QRNHAL_CC_GET_SCANNERS);
  EXPECT_EQ(devices.hr, S_OK);
  EXPECT_NE(devices.xmlOut.find(L"DeviceList"), std::wstring::npos);

  // Unlocking clears IsLocked. A second unlock on an unlocked object is not an error.
  EXPECT_EQ(s.raw_UnlockScanner(&lockStatus), S_OK);
  EXPECT_FALSE(s.IsLocked());
  EXPECT_EQ(s.raw_UnlockScanner(&lockStatus), S_OK) << "not locked: nothing to do";
  // Closing disconnects the object. After that, STATUS fails with E_FAIL again, just as it did
  // before the open.
  EXPECT_EQ(Control(s, QRNHAL_CC_CLOSE_SCANNER).hr, S_OK);
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(Control(s, QRNHAL_CC_CLOSE_SCANNER).hr, S_OK) << "neither locked nor open";
  EXPECT_EQ(Control(s, QRNHAL_CC_STATUS, nullptr, nullptr, &status).hr, E_FAIL);
}

// Reads the settings, sets one, sends two refused settings documents, then shows a lock contested
// by a second object on the same device.
TEST_F(HalTest, SettingsRoundTripAndRefusals) {
  StartDevice();
  CQRNHALScanner& s = NewScanner();
  ASSERT_EQ(Control(s, QRNHAL_CC_OPEN_SCANNER).hr, S_OK);
  const ControlOutcome current = Control(s, QRNHAL_CC_GET_CURRENT);
  ASSERT_EQ(current.hr, S_OK);
  // rfind at position 0 checks that the document begins with "<Scanner".
  EXPECT_EQ(current.xmlOut.rfind(L"<Scanner", 0), 0u);
  EXPECT_EQ(Control(s, QRNHAL_CC_GET_SUPPORTED).hr, S_OK);

  const wchar_t* request =
      L"<Scanner><HardwareSettings><SleepTimeout><Range><Value>25</Value></Range></SleepTimeout>"
      L"</HardwareSettings></Scanner>";
  // A SleepTimeout of 25 sent through SET_CURRENT lands in the simulated device's sleepTime, so
  // the XML reaches the device's settings.
  EXPECT_EQ(Control(s, QRNHAL_CC_SET_CURRENT, request).hr, S_OK);
  EXPECT_EQ(m_sim->Device().State().settings.sleepTime, 25);
  // A truncated document and a null input both come back as QRNHAL_S_LLD_FAILED, not as
  // E_INVALIDARG.
  EXPECT_EQ(Control(s, QRNHAL_CC_SET_CURRENT, L"<Scanner").hr, QRNHAL_S_LLD_FAILED) << "unparsable";
  EXPECT_EQ(Control(s, QRNHAL_CC_SET_CURRENT, nullptr).hr, QRNHAL_S_LLD_FAILED);

  // Another client holds the device: this object's lock answers "busy"
  // after the wait, and the owner stays unrecorded.
  CQRNHALScanner& other = OpenAndLock();
  LONG lockStatus = 0;
  // With a 50 ms wait, the lock gives up with QRNHAL_S_SCANNER_BUSY.
  EXPECT_EQ(s.raw_LockScanner(kPid, &lockStatus, 50), QRNHAL_S_SCANNER_BUSY);
  EXPECT_EQ(s.GetLockOwnerProcessId(), 0u);
  // other is closed without an unlock first, yet its lock is freed. That is why s can lock below
  // with a 1000 ms wait.
  EXPECT_EQ(Control(other, QRNHAL_CC_CLOSE_SCANNER).hr, S_OK) << "closing gives the lock back";
  EXPECT_FALSE(other.IsLocked());
  EXPECT_EQ(s.raw_LockScanner(kPid, &lockStatus, 1000), S_OK);
}

// No StartDevice here: the arguments are checked before any device state. A pid of 0, a null
// status pointer and a null unlock pointer each give E_INVALIDARG.
TEST_F(HalTest, LockArgumentsAreCheckedFirst) {
  CQRNHALScanner& s = NewScanner();
  LONG status = 3;
  EXPECT_EQ(s.raw_LockScanner(0, &status, 0), E_INVALIDARG);
  EXPECT_EQ(status, 3) << "untouched";
  EXPECT_EQ(s.raw_LockScanner(kPid, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(s.raw_UnlockScanner(nullptr), E_INVALIDARG);
}

// Destroying an object that is open, locked and holding a client mapping gives back both the
// mapping and the device lock.
TEST_F(HalTest, ReleasingALockedOpenObjectFreesTheDevice) {
  StartDevice();
  CQRNHALScanner& first = OpenAndLock();
  // The test creates the mapping so that code 20 can open it by name. Closing the test's handle
  // afterwards leaves the object's handle as the only one keeping the name alive.
  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Local\\HalLeft");
  ASSERT_NE(mapping, nullptr);
  ASSERT_EQ(Control(first, QRNHAL_CC_ALLOCATEVBUFF,
                    L"<Parameters><MMFName>Local\\HalLeft</MMFName><ReqSize>4096</ReqSize></Parameters>")
                .hr,
            S_OK);
  ::CloseHandle(mapping);
  HANDLE held = ::OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\HalLeft");
  EXPECT_NE(held, nullptr) << "the object holds it";
  if (held) ::CloseHandle(held);

  // Clearing the fixture's list destroys the object. After that the name no longer resolves, and a
  // new object locks with a zero wait.
  m_scanners.clear();
  EXPECT_EQ(::OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\HalLeft"), nullptr) << "closed with the object";
  EXPECT_EQ(::GetLastError(), ERROR_FILE_NOT_FOUND);
  CQRNHALScanner& second = NewScanner();
  ASSERT_EQ(Control(second, QRNHAL_CC_OPEN_SCANNER).hr, S_OK);
  LONG status = 0;
  EXPECT_EQ(second.raw_LockScanner(kPid, &status, 0), S_OK) << "the lock went with the object";
}

// A second OPEN on an open, locked object keeps both the handle and the lock. Another object is
// still refused as busy until s unlocks.
TEST_F(HalTest, ASecondOpenKeepsTheHandleAndItsLock) {
  StartDevice();
  CQRNHALScanner& s = OpenAndLock();
  ASSERT_EQ(Control(s, QRNHAL_CC_OPEN_SCANNER).hr, S_OK);
  EXPECT_TRUE(s.IsLocked());
  CComVariant in, out(ULONG{0});
  EXPECT_EQ(Control(s, QRNHAL_CC_STATUS, nullptr, &in, &out).hr, S_OK) << "the same handle serves on";
  CQRNHALScanner& other = NewScanner();
  ASSERT_EQ(Control(other, QRNHAL_CC_OPEN_SCANNER).hr, S_OK);
  LONG status = 0;
  // A zero wait, so the busy answer comes at once rather than after a timeout.
  EXPECT_EQ(other.raw_LockScanner(kPid, &status, 0), QRNHAL_S_SCANNER_BUSY);
  ASSERT_EQ(s.raw_UnlockScanner(&status), S_OK);
  EXPECT_EQ(other.raw_LockScanner(kPid, &status, 0), S_OK) << "no forgotten handle keeps the device";
}

// IsLockOwnerAlive is true while no owner is recorded. Once a pid is set through SET_PROCESS_ID,
// it follows the life of that process.
TEST_F(HalTest, TheOwnerIsTheProcessAsItWasWhenRecorded) {
  CQRNHALScanner& s = NewScanner();
  EXPECT_TRUE(s.IsLockOwnerAlive()) << "no owner";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // CreateProcessW may write to its command line, so the line lives in a writable std::wstring.
  std::wstring line = L"/bin/sleep 60";
  ASSERT_TRUE(
      ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
  CComVariant pid(ULONG{child.dwProcessId});
  ASSERT_EQ(Control(s, QRNHAL_CC_SET_PROCESS_ID, nullptr, &pid).hr, S_OK);
  EXPECT_TRUE(s.IsLockOwnerAlive());
  ::TerminateProcess(child.hProcess, 1);
  // Waiting, with a 10 s limit, until the child has really exited before asking about the owner.
  ASSERT_EQ(::WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(child.hThread);
  EXPECT_FALSE(s.IsLockOwnerAlive()) << "whatever process takes the pid next";
  // Recording the dead child's pid again still reads as not alive.
  ASSERT_EQ(Control(s, QRNHAL_CC_SET_PROCESS_ID, nullptr, &pid).hr, S_OK);
  EXPECT_FALSE(s.IsLockOwnerAlive()) << "a pid that names no process";
  CComVariant self(ULONG{::GetCurrentProcessId()});
  // The test's own process is always running, so recording its pid reads as alive.
  ASSERT_EQ(Control(s, QRNHAL_CC_SET_PROCESS_ID, nullptr, &self).hr, S_OK);
  EXPECT_TRUE(s.IsLockOwnerAlive());
}

// Without StartDevice there is no device to open. OPEN fails with E_FAIL, and STATUS then behaves
// as it does before any open.
TEST_F(HalTest, OpenWithoutTheDeviceFails) {
  CQRNHALScanner& s = NewScanner();
  EXPECT_EQ(Control(s, QRNHAL_CC_OPEN_SCANNER).hr, E_FAIL);
  EXPECT_FALSE(s.IsConnected());
  CComVariant status(ULONG{7});
  EXPECT_EQ(Control(s, QRNHAL_CC_STATUS, nullptr, nullptr, &status).hr, E_FAIL);
  EXPECT_EQ(status.ulVal, 0u);
}

// Refusals of the dispatch itself; none needs a device.
TEST_F(HalTest, DispatchRefusals) {
  CQRNHALScanner& s = NewScanner();
  CComVariant v;
  BSTR out = nullptr;
  // With RESERVED_1, a null in variant, a null out variant or a null xmlOut pointer each fails
  // with E_FAIL.
  EXPECT_EQ(s.raw_Control(QRNHAL_CC_RESERVED_1, nullptr, &out, &v, nullptr), E_FAIL);
  EXPECT_EQ(s.raw_Control(QRNHAL_CC_RESERVED_1, nullptr, &out, nullptr, &v), E_FAIL);
  EXPECT_EQ(s.raw_Control(QRNHAL_CC_RESERVED_1, nullptr, nullptr, &v, &v), E_FAIL);

  // Three malformed byte arrays for WRITE_TO_LCD: one with two dimensions, one with a lower bound
  // of 1, and one with four-byte elements instead of bytes.
  SAFEARRAYBOUND twoDims[2] = {{4, 0}, {4, 0}};
  CComVariant twoD;
  twoD.vt = VT_ARRAY | VT_UI1;
  twoD.parray = ::SafeArrayCreate(VT_UI1, 2, twoDims);
  CComVariant lbound1;
  lbound1.vt = VT_ARRAY | VT_UI1;
  lbound1.parray = ::SafeArrayCreateVector(VT_UI1, 1, 4);
  CComVariant words;
  words.vt = VT_ARRAY | VT_I4;
  words.parray = ::SafeArrayCreateVector(VT_I4, 0, 4);
  const CComVariant i4(LONG{1}), ui4(ULONG{1}), i8(LONGLONG{1}), text(L"1"), empty;
  // How the cases are answered. Bit 31 gives E_NOTIMPL, even on a code that is otherwise served.
  // Codes 36 and 255 and a reserved code give S_OK. A wrongly typed out gives E_INVALIDARG. A
  // wrongly typed in gives E_FAIL. A device call on an unopened object gives QRNHAL_S_LLD_FAILED.
  struct Case {
    const char* name;
    LONG cc;
    const VARIANT* in;
    const VARIANT* out;
    HRESULT hr;
  } cases[] = {
      {"bit 31", static_cast<LONG>(0x80000003u), &empty, &ui4, E_NOTIMPL},
      {"bit 31 on a served code", static_cast<LONG>(0x80000023u), &ui4, &empty, E_NOTIMPL},
      {"code 36", 36, &empty, &empty, S_OK},
      {"code 255", 255, &empty, &empty, S_OK},
      {"reserved", QRNHAL_CC_RESERVED_2, &empty, &empty, S_OK},
      {"status out as text", QRNHAL_CC_STATUS, &empty, &text, E_INVALIDARG},
      {"sensor out as text", QRNHAL_CC_POLL_SENSOR, &empty, &text, E_INVALIDARG},
      {"button out as i8", QRNHAL_CC_POLL_BUTTON, &empty, &i8, E_INVALIDARG},
      {"calibration out empty", QRNHAL_CC_GET_CALIBRATION_STATUS, &ui4, &empty, E_INVALIDARG},
      {"calibration in as i4", QRNHAL_CC_GET_CALIBRATION_STATUS, &i4, &ui4, E_FAIL},
      {"control in as i4", QRNHAL_CC_CONTROL, &i4, &empty, E_FAIL},
      {"counter in empty", QRNHAL_CC_RESET_SCANNER_COUNTER, &empty, &empty, E_FAIL},
      {"colors in as ui4", QRNHAL_CC_SET_LCD_COLORS, &ui4, &empty, E_FAIL},
      {"lcd two dimensions", QRNHAL_CC_WRITE_TO_LCD, &twoD, &empty, E_FAIL},
      {"lcd lower bound 1", QRNHAL_CC_WRITE_TO_LCD, &lbound1, &empty, E_FAIL},
      {"lcd words", QRNHAL_CC_WRITE_TO_LCD, &words, &empty, E_FAIL},
      {"pass-through in as ui4", QRNHAL_CC_PASS_THROUGH, &ui4, &empty, E_FAIL},
      {"disable poll pid as i4", QRNHAL_CC_DISABLE_BUTTON_THREAD, &i4, &empty, E_FAIL},
      {"process id as i4", QRNHAL_CC_SET_PROCESS_ID, &i4, &empty, E_FAIL},
      {"device call without open", QRNHAL_CC_GET_FIRMWARE_VERSION, &empty, &empty, QRNHAL_S_LLD_FAILED},
      {"firmware write", QRNHAL_CC_WRITE_FIRMWARE, &empty, &empty, QRNHAL_S_LLD_FAILED},
  };
  // Each case gets fresh copies of its variants, so one case cannot change the next one's inputs.
  // Whatever the result, no XML is returned and out keeps its type.
  for (const Case& c : cases) {
    CComVariant in(*c.in), out(*c.out);
    BSTR xmlOut = nullptr;
    EXPECT_EQ(s.raw_Control(c.cc, nullptr, &xmlOut, &in, &out), c.hr) << c.name;
    EXPECT_EQ(xmlOut, nullptr) << c.name;
    EXPECT_EQ(out.vt, c.out->vt) << c.name << ": the out value keeps its type";
    ::SysFreeString(xmlOut);
  }
  // m_parent recorded no call, so none of these codes reached the parent.
  EXPECT_TRUE(m_parent.Calls().empty());
}

// Each of five malformed texts is refused with out left VT_EMPTY: empty, two fields, no 0x prefix,
// a bare prefix, and a non-hex digit.
TEST_F(HalTest, PassThroughNeedsThreeHexFields) {
  StartDevice();
  CQRNHALScanner& s = OpenAndLock();
  CComVariant in;
  in.vt = VT_ARRAY | VT_UI1;
  in.parray = ::SafeArrayCreateVector(VT_UI1, 0, 1);
  for (const wchar_t* text : {L"", L"0x00000001 0x00000000", L"1 2 3", L"0x 0x1 0x2 ", L"0xZ0000001 0x1 0x1 "}) {
    CComVariant out;
    EXPECT_EQ(Control(s, QRNHAL_CC_PASS_THROUGH, text, &in, &out).hr, QRNHAL_S_LLD_FAILED) << fvp::Utf8FromWide(text);
    EXPECT_EQ(out.vt, VT_EMPTY);
  }
  CComVariant out;
  BSTR xmlOut = nullptr;
  // A null text is refused in the same way.
  EXPECT_EQ(s.raw_Control(QRNHAL_CC_PASS_THROUGH, nullptr, &xmlOut, &in, &out), QRNHAL_S_LLD_FAILED);
}

// No device is needed here. The pid is recorded as owner, DISABLE and ENABLE go to the parent in
// that order with the pid in the first, and RELEASE_RBLOCKS with nothing allocated succeeds.
TEST_F(HalTest, ServedCodesReachTheParentAndTheOwner) {
  CQRNHALScanner& s = NewScanner();
  CComVariant pid(ULONG{4242}), empty;
  EXPECT_EQ(Control(s, QRNHAL_CC_SET_PROCESS_ID, nullptr, &pid).hr, S_OK);
  EXPECT_EQ(s.GetLockOwnerProcessId(), 4242u);
  EXPECT_EQ(Control(s, QRNHAL_CC_DISABLE_BUTTON_THREAD, nullptr, &pid).hr, S_OK);
  EXPECT_EQ(Control(s, QRNHAL_CC_ENABLE_BUTTON_THREAD).hr, S_OK);
  EXPECT_EQ(m_parent.Calls(), (std::vector<std::wstring>{L"disable 4242", L"enable"}));
  EXPECT_EQ(Control(s, QRNHAL_CC_RELEASE_RBLOCKS).hr, S_OK) << "nothing to release";
}

// The steps run in order on one object, and each result depends on the ones before it. "open
// again" sees ERROR_FILE_EXISTS because the first open kept the mapping. "close again" sees
// ERROR_FILE_NOT_FOUND because "close" released it.
TEST_F(HalTest, ClientMappings) {
  CQRNHALScanner& s = NewScanner();
  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Local\\HalRaster");
  ASSERT_NE(mapping, nullptr);
  const wchar_t* open = L"<Parameters><MMFName>Local\\HalRaster</MMFName><ReqSize>4096</ReqSize></Parameters>";
  const wchar_t* close = L"<Parameters><MMFName>Local\\HalRaster</MMFName></Parameters>";
  const struct {
    const char* name;
    LONG code;
    const wchar_t* xml;
    HRESULT hr;
  } steps[] = {
      {"open", QRNHAL_CC_ALLOCATEVBUFF, open, S_OK},
      {"open again", QRNHAL_CC_ALLOCATEVBUFF, open, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)},
      {"no such mapping", QRNHAL_CC_ALLOCATEVBUFF,
       L"<Parameters><MMFName>Local\\Nobody</MMFName><ReqSize>1</ReqSize></Parameters>",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"without ReqSize", QRNHAL_CC_ALLOCATEVBUFF, L"<Parameters><MMFName>Local\\X</MMFName></Parameters>",
       E_INVALIDARG},
      {"without MMFName", QRNHAL_CC_ALLOCATEVBUFF, L"<Parameters><ReqSize>1</ReqSize></Parameters>", E_INVALIDARG},
      {"unparsable", QRNHAL_CC_ALLOCATEVBUFF, L"<Parameters>", E_INVALIDARG},
      {"null", QRNHAL_CC_ALLOCATEVBUFF, nullptr, E_INVALIDARG},
      {"close unknown", QRNHAL_CC_RELEASEVBUFF, L"<Parameters><MMFName>Local\\Other</MMFName></Parameters>",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"close unparsable", QRNHAL_CC_RELEASEVBUFF, L"x", E_INVALIDARG},
      {"close", QRNHAL_CC_RELEASEVBUFF, close, S_OK},
      {"close again", QRNHAL_CC_RELEASEVBUFF, close, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
  };
  // Once the test closes its own handle, the name resolves no more. So the "close" step closed the
  // object's handle.
  for (const auto& step : steps) EXPECT_EQ(Control(s, step.code, step.xml).hr, step.hr) << step.name;
  ::CloseHandle(mapping);
  EXPECT_EQ(::OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\HalRaster"), nullptr) << "code 21 closed it";
}

// HasDriver is false for both names. Lock, unlock, INFO and OPEN fail with E_FAIL, and the lock
// status is still cleared to 0. CLOSE and SET_PROCESS_ID still succeed, Read is refused as not
// locked, and SessionStateChanged succeeds.
TEST_F(HalTest, WithoutADriverEveryDriverCallFails) {
  for (const wchar_t* driver : {L"NoSuchDriver.dll", L"hal_control_only.dll"}) {
    SCOPED_TRACE(fvp::Utf8FromWide(driver));
    CQRNHALScanner& s = NewScanner(driver);
    EXPECT_FALSE(s.HasDriver());
    LONG status = 4;
    EXPECT_EQ(s.raw_LockScanner(kPid, &status, 0), E_FAIL);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.raw_UnlockScanner(&status), E_FAIL);
    EXPECT_EQ(Control(s, QRNHAL_CC_INFO).hr, E_FAIL);
    EXPECT_EQ(Control(s, QRNHAL_CC_OPEN_SCANNER).hr, E_FAIL);
    EXPECT_EQ(Control(s, QRNHAL_CC_CLOSE_SCANNER).hr, S_OK);
    CComVariant pid(ULONG{7});
    EXPECT_EQ(Control(s, QRNHAL_CC_SET_PROCESS_ID, nullptr, &pid).hr, S_OK);
    EXPECT_EQ(s.raw_Read(nullptr, nullptr, 1), QRNHAL_E_NOT_LOCKED);
    EXPECT_EQ(s.SessionStateChanged(0x8000), S_OK);
  }
}

}  // namespace
}  // namespace haltest
