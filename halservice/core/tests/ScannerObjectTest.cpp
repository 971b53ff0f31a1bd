// The client objects: their scanner in the module's list, the dead-client
// check before a lock and an open, and E_FAIL once the scanner is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fvtest/second_user.h"
#include "hal_fixture.h"
#include "halcore/HALScannerObject.h"
#include "kernel/kernel_internal.h"
#include "platform/filemap.h"
#include "platform/message.h"
#include "platform/registry.h"

namespace haltest {
namespace {

// Stands in for the module the scanner objects register with. It keeps the live scanners, counts
// purges and ENABLE calls, and remembers the last disabled pid.
class FakeModule : public IHALScannerModule {
 public:
  const std::wstring& GetSymbolicName() override { return symbolicName; }
  const std::wstring& GetFirmwareUpdater() override { return updater; }
  void AddScanner(CQRNHALScanner* p) override { scanners.push_back(p); }
  void RemoveScanner(CQRNHALScanner* p) override {
    scanners.erase(std::find(scanners.begin(), scanners.end(), p));
  }
  // The test's dead-client check releases every scanner when asked to.
  void PurgeDeadClients() override {
    ++purges;
    // The loop ends only once scanners is empty, and only RemoveScanner erases from it. So each
    // ReleaseScanner must remove its scanner through RemoveScanner.
    if (releaseOnPurge)
      while (!scanners.empty()) scanners.front()->GetParent()->ReleaseScanner();
  }
  void DisableButtonPoll(CQRNHALScanner*, DWORD pid) override { disabled = pid; }
  void EnableButtonPoll(CQRNHALScanner*) override { ++enabled; }
  HRESULT UpdateScannerRegistry(BOOL) override { return S_OK; }

  std::wstring symbolicName, updater = L"updater.exe";
  std::vector<CQRNHALScanner*> scanners;
  int purges = 0, enabled = 0;
  DWORD disabled = 0;
  bool releaseOnPurge = false;
};

// Each test starts the simulated device and installs m_module, whose symbolic name is the
// simulator's interface path. TearDown uninstalls the module before the base teardown.
class ObjectTest : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    StartDevice();
    m_module.symbolicName = m_sim->InterfacePath();
    SetHALScannerModule(&m_module);
  }
  void TearDown() override {
    SetHALScannerModule(nullptr);
    HalTest::TearDown();
  }
  // Gets instance's class object, then an IQRNHAL from it. It returns null if either step fails,
  // and an EXPECT records that failure.
  CComPtr<IQRNHAL> Create(unsigned instance = 3) {
    CComPtr<IClassFactory> factory;
    EXPECT_EQ(CreateHALScannerClassObject(instance, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    CComPtr<IQRNHAL> hal;
    if (factory) {
      EXPECT_EQ(factory->CreateInstance(nullptr, IID_IQRNHAL, reinterpret_cast<void**>(&hal)), S_OK);
    }
    return hal;
  }
  // Sends one code, with an empty in variant unless one is given. It frees the returned XML and
  // drops the out value, keeping only the HRESULT.
  HRESULT Call(IQRNHAL* hal, LONG cc, VARIANT* in = nullptr) {
    CComVariant empty, out;
    BSTR xmlOut = nullptr;
    const HRESULT hr = hal->Control(cc, nullptr, &xmlOut, in ? in : &empty, &out);
    ::SysFreeString(xmlOut);
    return hr;
  }
  FakeModule m_module;
};

// Instance 10 is refused, as are aggregation and a request for IClassFactory from CreateInstance.
// None of these leaves a scanner in the module's list.
TEST_F(ObjectTest, ClassFactoryAndInterfaces) {
  void* p = nullptr;
  EXPECT_EQ(CreateHALScannerClassObject(10, IID_IClassFactory, &p), E_INVALIDARG);
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(CreateHALScannerClassObject(0, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  // Any non-null outer unknown asks for aggregation. The factory itself serves as one here.
  IUnknown* outer = reinterpret_cast<IUnknown*>(factory.p);
  EXPECT_EQ(factory->CreateInstance(outer, IID_IQRNHAL, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_TRUE(m_module.scanners.empty()) << "a refused creation leaves no scanner behind";

  CComPtr<IQRNHAL> hal = Create();
  ASSERT_TRUE(hal);
  ASSERT_EQ(m_module.scanners.size(), 1u);
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(hal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  // The IDispatch pointer has the same address as the IQRNHAL pointer.
  EXPECT_EQ(static_cast<void*>(dispatch.p), static_cast<void*>(hal.p)) << "the IQRNHAL part";
  dispatch.Release();

  // A client that advises an IQRNHALEvents sink gets a cookie, and the
  // sink is released again.
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(hal->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IQRNHALEvents, &point), S_OK);
  // Lives on the stack and never deletes itself. refs starts at 1 for the test's own reference, so
  // a count back at 1 after Unadvise shows each AddRef made by Advise was matched.
  struct Sink : IQRNHALEvents {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
      *ppv = iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IQRNHALEvents ? this : nullptr;
      return *ppv ? (AddRef(), S_OK) : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;
  } sink;
  DWORD cookie = 0;
  EXPECT_EQ(point->Advise(&sink, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(sink.refs, 1u);
  point.Release();
  container.Release();
  // Releasing the last reference to the object removes its scanner from the module.
  hal.Release();
  EXPECT_TRUE(m_module.scanners.empty()) << "the final release removes the scanner";
}

TEST_F(ObjectTest, LockAndOpenRunTheDeadClientCheckFirst) {
  CComPtr<IQRNHAL> hal = Create();
  // Opening with code 14 runs the module's purge once before the open.
  ASSERT_EQ(Call(hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
  EXPECT_EQ(m_module.purges, 1);
  // Packing a value with the open code changes the word, so there is no purge, although the open
  // still succeeds.
  EXPECT_EQ(Call(hal, QRNHAL_MAKE_CC(QRNHAL_CC_OPEN_SCANNER, 1)), S_OK) << "not the whole word 14";
  EXPECT_EQ(m_module.purges, 1);
  LONG status = 0;
  // A lock runs the purge as well, bringing the count to 2.
  ASSERT_EQ(hal->LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 1000), S_OK);
  EXPECT_EQ(m_module.purges, 2);
  CComVariant pid(ULONG{77});
  // DISABLE and ENABLE reach the module with pid 77 and one enable call.
  EXPECT_EQ(Call(hal, QRNHAL_CC_DISABLE_BUTTON_THREAD, &pid), S_OK);
  EXPECT_EQ(Call(hal, QRNHAL_CC_ENABLE_BUTTON_THREAD), S_OK);
  EXPECT_EQ(m_module.disabled, 77u);
  EXPECT_EQ(m_module.enabled, 1);

  // The check releases this object's scanner during its own lock: the
  // device is free for another client and every entry answers E_FAIL.
  m_module.releaseOnPurge = true;
  // The purge releases this object's scanner in the middle of its own lock, so the lock fails. The
  // flag is reset at once because other's OPEN below also runs the purge.
  EXPECT_EQ(hal->LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 0), E_FAIL);
  m_module.releaseOnPurge = false;
  EXPECT_EQ(hal->UnlockScanner(&status), E_FAIL);
  EXPECT_EQ(Call(hal, QRNHAL_CC_RESERVED_1), E_FAIL);
  CComBSTR name(L"x");
  EXPECT_EQ(hal->Read(name, name, 1), E_FAIL);
  // A new object opens and locks with a zero wait, so the released scanner freed the device.
  CComPtr<IQRNHAL> other = Create();
  ASSERT_EQ(Call(other, QRNHAL_CC_OPEN_SCANNER), S_OK);
  EXPECT_EQ(other->LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 0), S_OK);
}

// The scanner objects served to other processes as the service serves
// them: instance 3's class object published on this thread, which pumps
// its messages while a client runs.
class ServedObjectTest : public ObjectTest {
 protected:
  // Joins a single-threaded apartment and registers the interface and the shared buffers. It then
  // writes a LocalServer32 key for instance 3's class and publishes that class object as a
  // multi-use local server, so another process's activation reaches this thread.
  void SetUp() override {
    ObjectTest::SetUp();
    // An ASSERT failing inside ObjectTest::SetUp only returns from that function, so the failure
    // is checked here.
    if (HasFatalFailure()) return;
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    m_coInit = true;
    RegisterQRNHALInterface();
    m_buffers = RegisterSharedBuffers();
    ASSERT_NE(m_buffers, nullptr);
    // Activation finds the class registered; the running server serves it.
    const std::wstring key =
        L"Software\\Classes\\CLSID\\" + fvp::GuidToString(CLSID_QRNHALFV2650_3) + L"\\LocalServer32";
    HKEY handle = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &handle, nullptr),
              ERROR_SUCCESS);
    const wchar_t command[] = L"/bin/false";
    ::RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command), sizeof command / 2);
    ::RegCloseKey(handle);
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CreateHALScannerClassObject(3, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    ASSERT_EQ(::CoRegisterClassObject(CLSID_QRNHALFV2650_3, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                      &m_cookie),
              S_OK);
  }
  // Undoes only the steps SetUp reached, since its ASSERTs may stop it early.
  void TearDown() override {
    if (m_cookie) ::CoRevokeClassObject(m_cookie);
    if (m_coInit) ::CoUninitialize();
    if (m_buffers) ::FreeLibrary(m_buffers);
    ObjectTest::TearDown();
  }
  // Runs the probe client as `user` while this thread serves its calls;
  // the probe's lines, "step 0x<HRESULT>" each.
  std::vector<std::string> RunClient(const fvtest::OtherUser& user, std::vector<std::string> steps) {
    steps.insert(steps.begin(), "hal_client_probe");
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    fvtest::ProgramOutput output;
    std::thread client([&] {
      output = fvtest::RunAs(user, steps, 20000);
      ::SetEvent(done);
    });
    MSG msg;
    // WAIT_OBJECT_0 + 1 means messages are waiting. The done event or a 25 s timeout ends the
    // pump.
    while (::MsgWaitForMultipleObjects(1, &done, FALSE, 25000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1)
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    client.join();
    ::CloseHandle(done);
    EXPECT_EQ(output.code, 0) << output.err;
    std::vector<std::string> lines;
    std::istringstream in(output.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Formats as "0x" followed by eight uppercase hex digits, e.g. E_ACCESSDENIED becomes
  // "0x80070005". Ten characters and the null fit in 16.
  std::string Hr(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
  }

  bool m_coInit = false;
  HMODULE m_buffers = nullptr;
  DWORD m_cookie = 0;
};

TEST_F(ServedObjectTest, AnotherUsersClientOpensOnlyMappingsItCouldOpenItself) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  // The service's own private mapping, which the client must never reach.
  HANDLE secret =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, L"Local\\Secret");
  ASSERT_NE(secret, nullptr);
  auto* secretView = static_cast<char*>(::MapViewOfFile(secret, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  std::strcpy(secretView, "root's own");
  fvp::kernel::ObjectHeader header{};
  std::ifstream(m_root.Path() + "/objects/obj-Secret", std::ios::binary)
      .read(reinterpret_cast<char*>(&header), sizeof header);
  // The name of the shared-memory object behind Local\Secret, read from its header in the root's
  // object store. The probe's redirect step is given this name.
  const std::string secretData(header.shmName);

  // Each step is a command followed by its arguments. The probe prints "connect" first, then one
  // line per command.
  const std::vector<std::string> lines =
      RunClient(other, {"own", "Local\\Mine", "vbuff", "Local\\Mine", "vbuff", "Local\\Secret", "own",
                        "Local\\Bait", "redirect", "Local\\Bait", secretData, "vbuff", "Local\\Bait", "read",
                        "Local\\Secret", "None"});
  const std::vector<std::string> expected = {
      "connect " + Hr(S_OK),
      "own " + Hr(S_OK),
      "vbuff " + Hr(S_OK),            // its own mapping
      "vbuff " + Hr(E_ACCESSDENIED),  // the service's, by name
      "own " + Hr(S_OK),
      "redirect " + Hr(S_OK),
      "vbuff " + Hr(HRESULT_FROM_WIN32(ERROR_FILE_INVALID)),  // its own, pointed at the service's data
      "read " + Hr(E_ACCESSDENIED),                           // Read's raster buffer, by name
  };
  EXPECT_EQ(lines, expected);
  // The text written before the client ran is unchanged, so no step of the client wrote into the
  // service's mapping.
  EXPECT_STREQ(secretView, "root's own");
  ::UnmapViewOfFile(secretView);
  ::CloseHandle(secret);
}

}  // namespace
}  // namespace haltest
