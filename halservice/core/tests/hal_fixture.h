// The scanner object against the real FV2650LD.so and a simulated scanner
// in process: the installed device key, the present event, the feeder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device_key.h"
#include "fvsim/scanner.h"
#include "fvsim/sheets.h"
#include "fvtest/temp_root.h"
#include "hal/QRNHAL.h"
#include "halcore/CQRNHALScanner.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/sysinfo.h"

namespace haltest {

// Records what a scanner asks of its owner (a button thread asks too:
// read the record with Calls()).
class RecordingParent : public IHALScannerParent {
 public:
  void ReleaseScanner() override { Add(L"release"); }
  void PurgeDeadClients() override { Add(L"purge"); }
  void DisableButtonPoll(CQRNHALScanner*, DWORD pid) override { Add(L"disable " + std::to_wstring(pid)); }
  void EnableButtonPoll(CQRNHALScanner*) override { Add(L"enable"); }
  std::vector<std::wstring> Calls() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_calls;
  }

 private:
  void Add(std::wstring call) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.push_back(std::move(call));
  }
  std::mutex m_lock;
  std::vector<std::wstring> m_calls;
};

// One Control call with fresh out arguments.
struct ControlOutcome {
  HRESULT hr;
  std::wstring xmlOut;
  bool xmlOutWritten;
};

inline ControlOutcome Control(CQRNHALScannerBase& scanner, LONG code, const wchar_t* xmlIn = nullptr,
                              VARIANT* in = nullptr, VARIANT* out = nullptr) {
  CComVariant localIn, localOut;
  CComBSTR xmlInBstr(xmlIn);
  BSTR xmlOut = nullptr;
  ControlOutcome o;
  o.hr = scanner.raw_Control(code, xmlIn ? xmlInBstr.m_str : nullptr, &xmlOut, in ? in : &localIn,
                             out ? out : &localOut);
  o.xmlOutWritten = xmlOut != nullptr;
  o.xmlOut = xmlOut ? std::wstring(xmlOut, ::SysStringLen(xmlOut)) : L"";
  ::SysFreeString(xmlOut);
  return o;
}

// Loads the shared buffer components and registers their classes; null on
// failure. The caller frees the library at the end.
inline HMODULE RegisterSharedBuffers() {
  const std::wstring path = fvp::WideFromUtf8(fvtest::BinDir() + "/FvSharedBuffers.so");
  HMODULE library = ::LoadLibraryW(path.c_str());
  auto registerServer =
      library ? reinterpret_cast<HRESULT (*)()>(::GetProcAddress(library, "DllRegisterServer")) : nullptr;
  if (!registerServer || registerServer() != S_OK) {
    if (library) ::FreeLibrary(library);
    return nullptr;
  }
  return library;
}

inline std::unique_ptr<CQRNHALScanner> MakeScanner(IHALScannerParent* parent, const std::wstring& device,
                                                   const wchar_t* driver = L"FV2650LD.dll") {
  return std::make_unique<CQRNHALScanner>(parent, device, driver, L"", false);
}

// The simulated scanner (registered, so present in the device table) with
// the sheets of `scenario`; a failure is the test's.
inline void StartSimulator(const std::string& scenario, std::unique_ptr<fvsim::SheetFeeder>& feeder,
                           std::unique_ptr<fvsim::SimulatedScanner>& sim) {
  fvsim::Scenario s;
  std::string error;
  ASSERT_TRUE(fvsim::Scenario::Parse(scenario, &s, &error)) << error;
  feeder = std::make_unique<fvsim::SheetFeeder>(s);
  sim = fvsim::SimulatedScanner::Start({});
  ASSERT_TRUE(sim);
  feeder->Install(sim->Engine());
}

class HalTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fvp::SetSystemSetting("GeoId", "244"));
    // The service's poll scanner keeps the driver loaded for the process's
    // life; so does the test. A driver unloaded after a failed open can
    // leave a thread of its own running in unmapped code.
    static HMODULE pinned = ::LoadLibraryW(L"FV2650LD.dll");
    ASSERT_NE(pinned, nullptr);
  }
  // Starts the simulated scanner with `scenario` and makes it present.
  void StartDevice(const std::string& scenario = "sheets 1") {
    StartSimulator(scenario, m_feeder, m_sim);
    if (!m_sim) return;
    fvinstall::DeviceKeyOptions key;
    ASSERT_EQ(fvinstall::InstallDeviceKey(key), 0u);
    m_present = fvinstall::CreatePresentEvent(m_sim->InterfacePath());
    ASSERT_NE(m_present, nullptr);
  }
  void TearDown() override {
    m_scanners.clear();
    m_sim.reset();
    m_feeder.reset();
    if (m_present) ::CloseHandle(m_present);
  }
  std::wstring DevicePath() const { return m_sim ? m_sim->InterfacePath() : L"\\\\?\\usb#vid_2f3a&pid_0502#none#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"; }
  // A client's scanner object, destroyed before the device goes.
  CQRNHALScanner& NewScanner(const wchar_t* driver = L"FV2650LD.dll") {
    m_scanners.push_back(MakeScanner(&m_parent, DevicePath(), driver));
    return *m_scanners.back();
  }
  // Opened (code 14) and locked with this process's id.
  CQRNHALScanner& OpenAndLock() {
    CQRNHALScanner& s = NewScanner();
    EXPECT_EQ(Control(s, QRNHAL_CC_OPEN_SCANNER).hr, S_OK);
    LONG status = 5;
    EXPECT_EQ(s.raw_LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 1000), S_OK);
    EXPECT_EQ(status, 0);
    return s;
  }

  RecordingParent m_parent;
  std::unique_ptr<fvsim::SheetFeeder> m_feeder;
  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  HANDLE m_present = nullptr;
  std::vector<std::unique_ptr<CQRNHALScanner>> m_scanners;
};

}  // namespace haltest
