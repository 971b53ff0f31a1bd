// The client objects: their scanner in the module's list, the dead-client
// check before a lock and an open, and E_FAIL once the scanner is gone.
#include <gtest/gtest.h>

#include <algorithm>

#include "hal_fixture.h"
#include "halcore/HALScannerObject.h"

namespace haltest {
namespace {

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
  HRESULT Call(IQRNHAL* hal, LONG cc, VARIANT* in = nullptr) {
    CComVariant empty, out;
    BSTR xmlOut = nullptr;
    const HRESULT hr = hal->Control(cc, nullptr, &xmlOut, in ? in : &empty, &out);
    ::SysFreeString(xmlOut);
    return hr;
  }
  FakeModule m_module;
};

TEST_F(ObjectTest, ClassFactoryAndInterfaces) {
  void* p = nullptr;
  EXPECT_EQ(CreateHALScannerClassObject(10, IID_IClassFactory, &p), E_INVALIDARG);
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(CreateHALScannerClassObject(0, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IUnknown* outer = reinterpret_cast<IUnknown*>(factory.p);
  EXPECT_EQ(factory->CreateInstance(outer, IID_IQRNHAL, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_TRUE(m_module.scanners.empty()) << "a refused creation leaves no scanner behind";

  CComPtr<IQRNHAL> hal = Create();
  ASSERT_TRUE(hal);
  ASSERT_EQ(m_module.scanners.size(), 1u);
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(hal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  EXPECT_EQ(static_cast<void*>(dispatch.p), static_cast<void*>(hal.p)) << "the IQRNHAL part";
  dispatch.Release();

  // A client that advises an IQRNHALEvents sink gets a cookie, and the
  // sink is released again.
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(hal->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IQRNHALEvents, &point), S_OK);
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
  hal.Release();
  EXPECT_TRUE(m_module.scanners.empty()) << "the final release removes the scanner";
}

TEST_F(ObjectTest, LockAndOpenRunTheDeadClientCheckFirst) {
  CComPtr<IQRNHAL> hal = Create();
  ASSERT_EQ(Call(hal, QRNHAL_CC_OPEN_SCANNER), S_OK);
  EXPECT_EQ(m_module.purges, 1);
  EXPECT_EQ(Call(hal, QRNHAL_MAKE_CC(QRNHAL_CC_OPEN_SCANNER, 1)), S_OK) << "not the whole word 14";
  EXPECT_EQ(m_module.purges, 1);
  LONG status = 0;
  ASSERT_EQ(hal->LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 1000), S_OK);
  EXPECT_EQ(m_module.purges, 2);
  CComVariant pid(ULONG{77});
  EXPECT_EQ(Call(hal, QRNHAL_CC_DISABLE_BUTTON_THREAD, &pid), S_OK);
  EXPECT_EQ(Call(hal, QRNHAL_CC_ENABLE_BUTTON_THREAD), S_OK);
  EXPECT_EQ(m_module.disabled, 77u);
  EXPECT_EQ(m_module.enabled, 1);

  // The check releases this object's scanner during its own lock: the
  // device is free for another client and every entry answers E_FAIL.
  m_module.releaseOnPurge = true;
  EXPECT_EQ(hal->LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 0), E_FAIL);
  m_module.releaseOnPurge = false;
  EXPECT_EQ(hal->UnlockScanner(&status), E_FAIL);
  EXPECT_EQ(Call(hal, QRNHAL_CC_RESERVED_1), E_FAIL);
  CComBSTR name(L"x");
  EXPECT_EQ(hal->Read(name, name, 1), E_FAIL);
  CComPtr<IQRNHAL> other = Create();
  ASSERT_EQ(Call(other, QRNHAL_CC_OPEN_SCANNER), S_OK);
  EXPECT_EQ(other->LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 0), S_OK);
}

}  // namespace
}  // namespace haltest
