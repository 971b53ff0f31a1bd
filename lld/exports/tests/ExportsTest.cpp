// The driver's two exports, called as the HAL service calls them: the real
// FV2650LD.so loaded by name, Control and Read bound with GetProcAddress.
#include <gtest/gtest.h>
#include <signal.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/LLDTypes.h"
#include "device_key.h"
#include "fvsim/scanner.h"
#include "fvtest/ready_program.h"
#include "fvtest/temp_root.h"
#include "platform/bstr.h"
#include "platform/codec.h"
#include "platform/loader.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "tests/driver_machine.h"

// Allocations of the test's own thread can be made to fail: the n-th one
// from the moment it is armed throws std::bad_alloc. The driver library
// takes this operator new, as it takes the program's.
namespace {
// Countdown of allocations still allowed on this thread before one throws: -1 means disarmed, 0
// means the very next allocation fails. Being thread_local, allocations made on any other thread
// never fail.
thread_local long t_allocationsLeft = -1;  // -1: never fail
// Set when the countdown reaches zero and throws; StopFailingAllocations reports it, and
// FailAllocationAfter clears it when it arms the countdown.
thread_local bool t_allocationFailed = false;
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, allocations made on this thread from here on are not reported as leaks;
// nothing in this file enables reporting again.
void LeakCheckOff() { __lsan_disable(); }
#else
// Without the sanitizer there is no leak checker to quiet, so this does nothing.
void LeakCheckOff() {}
#endif
// After this, n allocations succeed and the next one throws. For example, n = 2 lets the countdown
// go 2 to 1 and 1 to 0, then the third allocation sees 0 and fails.
void FailAllocationAfter(long n) {
  t_allocationFailed = false;
  t_allocationsLeft = n;
}
// Disarms; whether an allocation was made to fail.
bool StopFailingAllocations() {
  t_allocationsLeft = -1;
  return t_allocationFailed;
}
}  // namespace

// The replacements pair malloc with free themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // The post-decrement tests the value before lowering it, so a countdown of 0 fires and leaves -1
  // behind. That disarms it: each arming makes at most one allocation fail. While the countdown is
  // -1, the first test short-circuits and the count is never lowered.
  if (t_allocationsLeft >= 0 && t_allocationsLeft-- == 0) {
    t_allocationFailed = true;
    throw std::bad_alloc();
  }
  // A zero-byte request asks malloc for one byte, so new still returns a distinct non-null
  // pointer; a real malloc failure throws as ordinary new does.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Array new goes through the counting scalar new, so array allocations use the same countdown.
void* operator new[](std::size_t size) { return ::operator new(size); }
// The nothrow forms also go through the counting new and turn its bad_alloc into nullptr, so code
// using them sees a failure when the countdown is armed.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// Every delete form frees what malloc returned; the sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using ControlFn = BOOL (*)(PVOID, DWORD, LPCWSTR, BSTR*, PVOID, SIZE_T, PVOID, SIZE_T*, BSTR*);
using ReadFn = BOOL (*)(PVOID, PBYTE, SIZE_T*, BSTR*, DWORD*);

// A device path used by the tests that run no simulator, so an open on it cannot reach a device.
const wchar_t kDevicePath[] =
    L"\\\\?\\usb#vid_2f3a&pid_0502#5&1a2b&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
// The schema URI exactly as the driver must receive it; the refusal table shows the same URI in
// another case is not accepted.
const wchar_t kScannerUri[] = L"http://www.quendrale.com/xmlschemas/1.0/Scanner";

// The exact result document Control writes, so results are compared whole, character for
// character, not by searching for a substring.
std::wstring Doc(LONG code, const wchar_t* text) {
  return L"<Result><ErrorCode>" + std::to_wstring(code) + L"</ErrorCode><Description>" + text +
         L"</Description></Result>";
}

// m_root supplies the folder under which a test writes the driver's diagnostics configuration.
class Exports : public fvtest::RootTest {
 protected:
  void SetUp() override {
    // The library is loaded by path from the build output folder, then both exports are looked up
    // by name; a failed ASSERT here ends the test before any call is made.
    std::wstring path = fvp::WideFromUtf8(fvtest::BinDir() + "/FV2650LD.so");
    m_module = ::LoadLibraryW(path.c_str());
    ASSERT_NE(m_module, nullptr);
    m_control = reinterpret_cast<ControlFn>(::GetProcAddress(m_module, "Control"));
    m_read = reinterpret_cast<ReadFn>(::GetProcAddress(m_module, "Read"));
    ASSERT_TRUE(m_control && m_read);
  }
  // The library stays loaded, as in the HAL service: its process-wide
  // state lives until the process ends, and its detach closes what is open.
  void TearDown() override {}

  // One Control call; the result document and the out string are kept.
  struct Outcome {
    // The BOOL that Control returned.
    BOOL ok;
    // The pstrResult text, or empty when none was written.
    std::wstring result;
    std::wstring out;
    // True when Control stored a non-null out string, which tells an empty document apart from
    // none at all.
    bool outWritten;
  };
  // withOut = false passes a null pstrOut to exercise refusals. pIn and sizeIn carry a lock
  // timeout, and pOut and size carry an open's handle or a status. pstrResult is always supplied
  // here.
  Outcome Call(PVOID handle, DWORD code, LPCWSTR xmlIn, bool withOut = true, PVOID pIn = nullptr,
               SIZE_T sizeIn = 0, PVOID pOut = nullptr, SIZE_T* size = nullptr) {
    BSTR out = nullptr;
    BSTR result = nullptr;
    Outcome o;
    o.ok = m_control(handle, code, xmlIn, withOut ? &out : nullptr, pIn, sizeIn, pOut, size, &result);
    // Copied by SysStringLen rather than up to a terminator, so the whole BSTR is compared.
    o.result = result ? std::wstring(result, ::SysStringLen(result)) : L"";
    o.outWritten = out != nullptr;
    o.out = out ? std::wstring(out, ::SysStringLen(out)) : L"";
    ::SysFreeString(out);
    ::SysFreeString(result);
    return o;
  }

  HMODULE m_module = nullptr;
  ControlFn m_control = nullptr;
  ReadFn m_read = nullptr;
};

TEST_F(Exports, NullResultPointerChangesNothing) {
  // A sentinel that is no real string: with a null pstrResult, Control must fail without touching
  // pstrOut.
  BSTR out = reinterpret_cast<BSTR>(0x1);  // must stay as it is
  EXPECT_FALSE(m_control(nullptr, ccGetNamespaceList, nullptr, &out, nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(out, reinterpret_cast<BSTR>(0x1));
}

TEST_F(Exports, RefusalsByControlWord) {
  BYTE buffer[16] = {};
  SIZE_T size = sizeof buffer;
  SIZE_T zero = 0;
  // A handle that is not in the driver's list of open devices.
  PVOID bogus = reinterpret_cast<PVOID>(0x1234);  // compared with the list only, never used
  const wchar_t* invalidParameter = L"An LLD function has received an invalid parameter.";
  const wchar_t* invalidHandle = L"An invalid device handle has been passed to the LLD.";
  // Each row is one refusal: the call's arguments, the code expected in the result document and
  // its exact description.
  struct Case {
    const char* name;
    PVOID handle;
    DWORD code;
    LPCWSTR xmlIn;
    bool withOut;
    PVOID pOut;
    SIZE_T* size;
    LONG error;
    const wchar_t* text;
  } cases[] = {
      {"reset hardware", nullptr, ccResetHardware, nullptr, true, nullptr, nullptr, errNotImplemented,
       L"The requested function is not implemented in the LLD."},
      {"namespace list without out", nullptr, ccGetNamespaceList, nullptr, false, nullptr, nullptr,
       errInvalidParameter, invalidParameter},
      {"schema without uri", nullptr, ccGetSchema, nullptr, true, nullptr, nullptr, errInvalidParameter,
       invalidParameter},
      {"schema unknown uri", nullptr, ccGetSchema, L"urn:x", true, nullptr, nullptr, errInvalidParameter,
       invalidParameter},
      {"schema in other case", nullptr, ccGetSchema, L"HTTP://www.quendrale.com/xmlschemas/1.0/Scanner", true,
       nullptr, nullptr, errInvalidParameter, invalidParameter},
      {"schema not carried", nullptr, ccGetSchema, kScannerUri, true, nullptr, nullptr, errDriverCrashed,
       L"The LLD has stopped responding or an unexpected error has occurred."},
      {"open without path", nullptr, ccOpenScanner, nullptr, true, buffer, &size, errInvalidParameter,
       invalidParameter},
      {"open without buffer", nullptr, ccOpenScanner, kDevicePath, true, nullptr, &size, errInvalidParameter,
       invalidParameter},
      {"open with zero capacity", nullptr, ccOpenScanner, kDevicePath, true, buffer, &zero,
       errInvalidParameter, invalidParameter},
      {"status of null handle", nullptr, ccGetStatus, nullptr, true, buffer, &size, errInvalidHandle,
       invalidHandle},
      {"status of foreign handle", bogus, ccGetStatus, nullptr, true, buffer, &size, errInvalidHandle,
       invalidHandle},
      {"close of foreign handle", bogus, ccCloseScanner, nullptr, true, nullptr, nullptr, errInvalidHandle,
       invalidHandle},
      {"unknown driver code", nullptr, 0x20000030, nullptr, true, nullptr, nullptr, errNotImplemented,
       L"The requested function is not implemented in the LLD."},
      {"known number, other flags", nullptr, 0x20000004, nullptr, true, nullptr, nullptr, errNotImplemented,
       L"The requested function is not implemented in the LLD."},
  };
  for (const auto& c : cases) {
    // The capacity is reset before each row because a refused open sets it to 0, as the next test
    // shows, which would turn later rows into zero-capacity calls.
    size = sizeof buffer;
    Outcome o = Call(c.handle, c.code, c.xmlIn, c.withOut, nullptr, 0, c.pOut, c.size);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.result, Doc(c.error, c.text)) << c.name;
  }
}

// A capacity of 7 is refused before any byte is written; the capacity comes back as 0.
TEST_F(Exports, OpenWithSmallCapacityLeavesBufferAlone) {
  BYTE buffer[8];
  // Filled with 0xAB so that any byte the driver wrote would show.
  std::memset(buffer, 0xAB, sizeof buffer);
  SIZE_T size = 7;
  Outcome o = Call(nullptr, ccOpenScanner, kDevicePath, true, nullptr, 0, buffer, &size);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.result, Doc(errInvalidParameter, L"An LLD function has received an invalid parameter."));
  EXPECT_EQ(size, 0u);
  for (BYTE b : buffer) EXPECT_EQ(b, 0xAB);
}

// Three refusals with errCannotConnect: no present event at all, the event present but unset, and
// the event set but called with a path that lacks the image-class suffix.
TEST_F(Exports, OpenNeedsTheSetPresentEvent) {
  const wchar_t* cannotConnect = L"Cannot connect to the scanner.";
  BYTE buffer[8];
  SIZE_T size = sizeof buffer;
  // No event at all.
  Outcome o = Call(nullptr, ccOpenScanner, kDevicePath, true, nullptr, 0, buffer, &size);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.result, Doc(errCannotConnect, cannotConnect));
  EXPECT_EQ(size, 0u);
  // The event exists but is not set.
  HANDLE present = ::CreateEventW(nullptr, TRUE, FALSE, L"Global\\QRN_VID_2F3A_PID_0502#5_1A2B_0_1_ON");
  ASSERT_NE(present, nullptr);
  size = sizeof buffer;
  o = Call(nullptr, ccOpenScanner, kDevicePath, true, nullptr, 0, buffer, &size);
  EXPECT_EQ(o.result, Doc(errCannotConnect, cannotConnect));
  // A path without the image-class suffix is never present.
  ::SetEvent(present);
  size = sizeof buffer;
  o = Call(nullptr, ccOpenScanner, L"\\\\?\\usb#vid_2f3a&pid_0502#5&1a2b&0&1", true, nullptr, 0, buffer,
           &size);
  EXPECT_EQ(o.result, Doc(errCannotConnect, cannotConnect));
  ::CloseHandle(present);
}

// The library may be unloaded once nothing is open: a failed open must not
// leave the diagnostics sink's thread running in its code.
TEST_F(Exports, AFailedOpenLeavesNoThreadBehind) {
  // Counts the threads of this process: Linux lists one directory per thread under
  // /proc/self/task.
  auto threads = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
  };
  // A logging configuration, so the sink has something to run for.
  const std::string folder = m_root.Path() + "/ProgramData/Quendrale/Diagnostics";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/DiagConfig.txt")
      << "logger = " << fvtest::BinDir() << "/FvRecordingLogger.so\n[FV2650]\nQRN 2650 LLD = 7\n";
  // The baseline is taken after the configuration exists and before any open, so only threads left
  // by the opens are counted.
  const int before = threads();
  BYTE buffer[8];
  SIZE_T size = sizeof buffer;
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(Call(nullptr, ccOpenScanner, kDevicePath, true, nullptr, 0, buffer, &size).ok);
  // A thread whose handle is signalled has ended its work; the system takes
  // its task away a moment later.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (threads() > before && std::chrono::steady_clock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(threads(), before);
}

// Unlike ccGetStatus, a handle that is not in the list is not refused here: null and 0x5678 both
// get the template and errOK.
TEST_F(Exports, SupportedSettingsFallBackToTheTemplate) {
  // Null handle and a handle that names no device: the template, success.
  for (PVOID handle : {static_cast<PVOID>(nullptr), reinterpret_cast<PVOID>(0x5678)}) {
    Outcome o = Call(handle, ccGetSupportedSettings, nullptr);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.result, Doc(errOK, L"Unknown Error Code"));
    // rfind with position 0 checks for a prefix: the out string must start with the element, with
    // nothing placed before it.
    EXPECT_EQ(o.out.rfind(L"<Scanner", 0), 0u) << "the template's text, without its mark";
    EXPECT_NE(o.out.find(L"</Scanner>"), std::wstring::npos);
  }
  // Without pstrOut there is nowhere to put it.
  Outcome o = Call(nullptr, ccGetSupportedSettings, nullptr, false);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.result, Doc(errInvalidHandle, L"An invalid device handle has been passed to the LLD."));
}

// The whitespace is compared exactly: nine spaces before each Namespace element and seven before
// the closing tag.
TEST_F(Exports, DocumentsByteForByte) {
  Outcome o = Call(nullptr, ccGetNamespaceList, nullptr);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.result, Doc(errOK, L"Unknown Error Code"));
  const std::wstring nine(9, L' ');
  EXPECT_EQ(o.out, L"<NamespaceList>" + nine +
                       L"<Namespace>http://www.quendrale.com/xmlschemas/1.0/Scanner</Namespace>" + nine +
                       L"<Namespace>http://www.quendrale.com/xmlschemas/1.0/QRNTypes</Namespace>" + nine +
                       L"<Namespace>http://www.quendrale.com/xmlschemas/1.0/Transform</Namespace>" + nine +
                       L"<Namespace>http://www.quendrale.com/xmlschemas/1.0/Document</Namespace>" +
                       std::wstring(7, L' ') + L"</NamespaceList>");

  // No device is set up in this fixture, so the list holds only its opening tag, CRLF and the
  // closing tag.
  o = Call(nullptr, ccGetDeviceList, nullptr);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.result, Doc(errOK, L"Unknown Error Code"));
  EXPECT_EQ(o.out, L"<DeviceList ScannerModel=\"FV2650\">\r\n</DeviceList>");
}

// A null handle is refused as errInvalidHandle before any parameter is checked. With a handle that
// is not in the list, each null or zero parameter gives errInvalidParameter, so those checks come
// before the lookup. Only the fully formed call reaches the lookup and gets errInvalidHandle.
TEST_F(Exports, ReadRefusals) {
  BYTE buffer[4];
  SIZE_T size = sizeof buffer;
  SIZE_T zero = 0;
  DWORD boundary = 0;
  PVOID bogus = reinterpret_cast<PVOID>(0x1234);
  struct Case {
    const char* name;
    PVOID handle;
    PBYTE buffer;
    SIZE_T* size;
    DWORD* boundary;
    LONG error;
  } cases[] = {
      {"null handle", nullptr, buffer, &size, &boundary, errInvalidHandle},
      {"null buffer", bogus, nullptr, &size, &boundary, errInvalidParameter},
      {"null size", bogus, buffer, nullptr, &boundary, errInvalidParameter},
      {"zero size", bogus, buffer, &zero, &boundary, errInvalidParameter},
      {"null boundary", bogus, buffer, &size, nullptr, errInvalidParameter},
      {"foreign handle", bogus, buffer, &size, &boundary, errInvalidHandle},
  };
  for (const auto& c : cases) {
    BSTR meta = nullptr;
    EXPECT_FALSE(m_read(c.handle, c.buffer, c.size, &meta, c.boundary)) << c.name;
    // Even a refused Read writes a metadata document when pstrMetaOut is given; only its ErrorCode
    // element is checked.
    ASSERT_NE(meta, nullptr) << c.name;
    EXPECT_NE(std::wstring(meta).find(L"<ErrorCode>" + std::to_wstring(c.error) + L"</ErrorCode>"),
              std::wstring::npos)
        << c.name;
    ::SysFreeString(meta);
  }
  // Without pstrMetaOut there is no document to write.
  EXPECT_FALSE(m_read(bogus, buffer, &size, nullptr, &boundary));
}

// ---- A simulated scanner driven through Control alone ------------------------------

class ExportsWithScanner : public Exports {
 protected:
  // The driver key must name the simulator's interface path; otherwise opens in these tests would
  // go to some other device.
  void SetUp() override {
    Exports::SetUp();
    // The TWAIN data source's version comes from the file the key names.
    ASSERT_TRUE(lldtest::PrepareMachine());
    m_sim = fvsim::SimulatedScanner::Start({});
    ASSERT_TRUE(m_sim);
    ASSERT_EQ(fvinstall::DevicePath(lldtest::BuiltDriverKey()), m_sim->InterfacePath());
  }
  // Only tests that created a present event hold a handle to close.
  void TearDown() override {
    if (m_present) ::CloseHandle(m_present);
    Exports::TearDown();
  }
  // The handle is written into pOut, and the capacity comes back as exactly the handle's size.
  // Open's success text is "OK", while the other codes shown here succeed with "Unknown Error
  // Code".
  PVOID OpenDevice() {
    PVOID handle = nullptr;
    SIZE_T size = sizeof handle;
    Outcome o =
        Call(nullptr, ccOpenScanner, m_sim->InterfacePath().c_str(), true, nullptr, 0, &handle, &size);
    EXPECT_TRUE(o.ok) << fvp::Utf8FromWide(o.result);
    EXPECT_EQ(o.result, Doc(errOK, L"OK"));
    EXPECT_EQ(size, sizeof handle);
    return handle;
  }
  // A capacity of 8 is offered, but a status takes 4 bytes and the capacity comes back as 4; 0xFF
  // shows whether a value was written.
  DWORD Status(PVOID handle) {
    DWORD status = 0xFF;
    SIZE_T size = 8;
    Outcome o = Call(handle, ccGetStatus, nullptr, true, nullptr, 0, &status, &size);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(size, 4u);
    return status;
  }

  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  HANDLE m_present = nullptr;
};

// Without the present event, open fails and the simulator records no traffic at all.
TEST_F(ExportsWithScanner, OpenNeedsThePresentEventAndSendsNothingWithout) {
  PVOID handle = nullptr;
  SIZE_T size = sizeof handle;
  Outcome o = Call(nullptr, ccOpenScanner, m_sim->InterfacePath().c_str(), true, nullptr, 0, &handle, &size);
  EXPECT_EQ(o.result, Doc(errCannotConnect, L"Cannot connect to the scanner."));
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(m_sim->Engine().Record().empty());
}

TEST_F(ExportsWithScanner, OpenLockQueryConfigureClose) {
  m_present = fvinstall::CreatePresentEvent(m_sim->InterfacePath());
  ASSERT_NE(m_present, nullptr);
  PVOID handle = OpenDevice();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Status(handle), statusOpen);

  // The lock timeout is passed through pIn with its size.
  DWORD timeout = 1000;
  Outcome o = Call(handle, ccLockScanner, nullptr, true, &timeout, sizeof timeout);
  ASSERT_TRUE(o.ok) << fvp::Utf8FromWide(o.result);
  EXPECT_EQ(Status(handle), statusLocked);

  o = Call(handle, ccGetScannerInfo, nullptr);
  ASSERT_TRUE(o.ok);
  // The expected serial number is read from the simulator's own state.
  const std::string serial = m_sim->Device().State().settings.serialNumber;
  EXPECT_NE(o.out.find(L"<SerialNumber><![CDATA[" + fvp::WideFromUtf8(serial) + L"]]></SerialNumber>"),
            std::wstring::npos);
  EXPECT_NE(o.out.find(L"<DriverVersion><![CDATA[1, 0, 0, 1]]></DriverVersion>"), std::wstring::npos);
  EXPECT_NE(o.out.find(L"<TWAINDSVersion><![CDATA[1, 0, 0, 1]]></TWAINDSVersion>"), std::wstring::npos);

  o = Call(handle, ccGetSupportedSettings, nullptr);
  ASSERT_TRUE(o.ok);
  EXPECT_NE(o.out.find(L"<SerialNumber>" + fvp::WideFromUtf8(serial) + L"</SerialNumber>"),
            std::wstring::npos)
      << "device data in the supported settings";
  o = Call(handle, ccGetCurrentSettings, nullptr);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.out.rfind(L"<Scanner", 0), 0u);

  const wchar_t* request =
      L"<Scanner><HardwareSettings><SleepTimeout><Range><Value>25</Value></Range></SleepTimeout>"
      L"</HardwareSettings></Scanner>";
  o = Call(handle, ccSetCurrentSettings, request);
  EXPECT_TRUE(o.ok) << fvp::Utf8FromWide(o.result);
  // The simulated device already holds the new sleep time once Control returns, so the set is not
  // deferred to a later call.
  EXPECT_EQ(m_sim->Device().State().settings.sleepTime, 25) << "sent at once";

  // The dispatcher's own checks, seen through the export.
  DWORD status = 0;
  // A capacity of 3 is below the 4 bytes a status takes, so the dispatcher refuses it with
  // errInvalidParameter.
  SIZE_T three = 3;
  o = Call(handle, ccGetStatus, nullptr, true, nullptr, 0, &status, &three);
  EXPECT_EQ(o.result, Doc(errInvalidParameter, L"An LLD function has received an invalid parameter."));
  o = Call(handle, ccStartCalibration, nullptr);
  EXPECT_EQ(o.result, Doc(errNotImplemented, L"The requested function is not implemented in the LLD."));

  o = Call(handle, ccUnlockScanner, nullptr);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(Status(handle), statusOpen);
  // Unlocking a handle that is already unlocked is errWrongSequence.
  o = Call(handle, ccUnlockScanner, nullptr);
  EXPECT_EQ(o.result, Doc(errWrongSequence, L"Wrong command sequence"));

  o = Call(handle, ccCloseScanner, nullptr);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.result, Doc(errOK, L"Unknown Error Code"));
  // After close, the handle is gone from the list, so even a call the dispatcher would refuse
  // fails first as an invalid handle.
  o = Call(handle, ccGetStatus, nullptr, true, nullptr, 0, &status, &three);
  EXPECT_EQ(o.result, Doc(errInvalidHandle, L"An invalid device handle has been passed to the LLD."));
}

TEST_F(ExportsWithScanner, TwoHandlesShareTheDevice) {
  m_present = fvinstall::CreatePresentEvent(m_sim->InterfacePath());
  PVOID first = OpenDevice();
  PVOID second = OpenDevice();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  // A timeout of 0 means the second lock is refused at once rather than waiting.
  DWORD timeout = 0;
  ASSERT_TRUE(Call(first, ccLockScanner, nullptr, true, &timeout, sizeof timeout).ok);
  Outcome o = Call(second, ccLockScanner, nullptr, true, &timeout, sizeof timeout);
  EXPECT_EQ(o.result, Doc(errScannerInUse, L"The scanner is in use by another application."));
  o = Call(second, ccGetScannerInfo, nullptr);
  // The other handle is still served scanner info while the first one holds the device.
  EXPECT_TRUE(o.ok) << "from the cache while the other handle holds the device";
  // Closing the first handle releases its lock, so the second handle can then lock.
  EXPECT_TRUE(Call(first, ccCloseScanner, nullptr).ok) << "closing unlocks";
  EXPECT_TRUE(Call(second, ccLockScanner, nullptr, true, &timeout, sizeof timeout).ok);
  EXPECT_TRUE(Call(second, ccCloseScanner, nullptr).ok);
}

// Running out of memory anywhere inside a call answers an error and never
// leaves the handle marked busy: the next call on it is served.
TEST_F(ExportsWithScanner, RunningOutOfMemoryNeverLeavesTheHandleBusy) {
  // What a call that ran out of memory leaves unfreed is not judged here
  // (the leak checker would, for this whole process): only that the
  // handle goes on.
  LeakCheckOff();
  // Each Control call below is made with one allocation forced to fail, and afterwards the same
  // handle must still be served.
  m_present = fvinstall::CreatePresentEvent(m_sim->InterfacePath());
  PVOID handle = OpenDevice();
  ASSERT_NE(handle, nullptr);
  DWORD timeout = 1000;
  ASSERT_TRUE(Call(handle, ccLockScanner, nullptr, true, &timeout, sizeof timeout).ok);
  const wchar_t* request =
      L"<Scanner><HardwareSettings><SleepTimeout><Range><Value>25</Value></Range></SleepTimeout>"
      L"</HardwareSettings></Scanner>";
  struct Step {
    DWORD code;
    LPCWSTR xmlIn;
  };
  for (const Step& step : {Step{ccGetScannerInfo, nullptr}, Step{ccSetCurrentSettings, request},
                           Step{ccGetCurrentSettings, nullptr}}) {
    int failures = 0;
    // n grows by 1 + n/8: 0, 1, ..., 8, 10, 12, 14, 16, 19, 22, and so on, so large calls are
    // covered in a few hundred tries. The first call that completes without a forced failure ends
    // the loop.
    for (long n = 0; n < 100000; n += 1 + n / 8) {
      BSTR out = nullptr;
      BSTR result = nullptr;
      // The countdown is armed right before m_control and disarmed right after, so only the
      // driver's allocations during the call can fail, not the test's string copies.
      FailAllocationAfter(n);
      const BOOL ok = m_control(handle, step.code, step.xmlIn, &out, nullptr, 0, nullptr, nullptr, &result);
      const bool failed = StopFailingAllocations();
      const std::wstring text = result ? std::wstring(result, ::SysStringLen(result)) : L"";
      ::SysFreeString(out);
      ::SysFreeString(result);
      // No allocation was forced to fail, so the call did everything it needed and must succeed.
      if (!failed) {
        EXPECT_TRUE(ok) << "code 0x" << std::hex << step.code;
        break;
      }
      ++failures;
      // The result of a call that ran out of memory must not carry this code.
      EXPECT_EQ(text.find(L"<ErrorCode>32776</ErrorCode>"), std::wstring::npos) << "busy after " << n;
      DWORD status = 0;
      SIZE_T size = sizeof status;
      // The next call on the same handle must succeed, which shows the busy mark was released
      // after the failure.
      Outcome o = Call(handle, ccGetStatus, nullptr, true, nullptr, 0, &status, &size);
      ASSERT_TRUE(o.ok) << "the handle stays busy after an allocation failed in code 0x" << std::hex
                        << step.code << ": " << fvp::Utf8FromWide(o.result);
    }
    // Each code must have been made to fail at least once; otherwise the loop tested nothing.
    EXPECT_GT(failures, 0);
  }
  EXPECT_TRUE(Call(handle, ccCloseScanner, nullptr).ok);
}

// The set-up the install notes describe, each part its own process: the
// simulator program, the install tool holding the present event, and the
// driver driven through Control.
TEST_F(Exports, InstalledSimulatorProgramOpensThroughControl) {
  fvtest::ReadyProgram sim({"fv2650sim", "--serial", "PROC01"});
  ASSERT_FALSE(sim.Line().empty());
  fvtest::ReadyProgram install({"fv2650install", "--serial", "PROC01", "--present"});
  // The install tool must report the same line as the simulator: the device path its key names.
  ASSERT_EQ(install.Line(), sim.Line()) << "the key names the simulator's device path";

  const std::wstring path = fvp::WideFromUtf8(sim.Line());
  PVOID handle = nullptr;
  SIZE_T size = sizeof handle;
  // That reported path is opened through Control exactly as in the in-process tests.
  Outcome o = Call(nullptr, ccOpenScanner, path.c_str(), true, nullptr, 0, &handle, &size);
  ASSERT_TRUE(o.ok) << fvp::Utf8FromWide(o.result);
  DWORD timeout = 1000;
  EXPECT_TRUE(Call(handle, ccLockScanner, nullptr, true, &timeout, sizeof timeout).ok);
  o = Call(handle, ccGetScannerInfo, nullptr);
  EXPECT_TRUE(o.ok);
  // The info comes from the separate simulator process, so its model name shows up in the
  // document.
  EXPECT_NE(o.out.find(L"<ScannerModel><![CDATA[FV2650]]></ScannerModel>"), std::wstring::npos);
  EXPECT_TRUE(Call(handle, ccCloseScanner, nullptr).ok);
}

}  // namespace
