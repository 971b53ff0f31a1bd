// Fixtures of the configuration plug-in's tests: a machine root, a
// simulated scanner with its device key and a HAL over the real driver;
// a scripted HAL for the cases a device cannot produce.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "device_key.h"
#include "fvsim/scanner.h"
#include "fvtest/temp_root.h"
#include "hal/QRNHAL.h"
#include "hal_link.h"
#include "platform/atl.h"
#include "platform/registry.h"

namespace cfgtest {

inline constexpr wchar_t kImageClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
inline const std::wstring kHalClsid0 = L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10010}";

// Sets a REG_SZ, creating the key below HKLM or HKCU.
inline void SetString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY h = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h,
                              nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  ::RegCloseKey(h);
}

inline void SetDword(HKEY root, const std::wstring& key, const wchar_t* name, DWORD value) {
  HKEY h = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h,
                              nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  ::RegCloseKey(h);
}

// The device key nnnn of the image class.
inline std::wstring DeviceKey(const wchar_t* number) { return std::wstring(kImageClassKey) + L"\\" + number; }

// A simulated scanner installed as the HAL service's registration leaves
// it (device key 0000 with HAL_CLSID), and the HAL a host hands the module.
class ScannerBench : public fvtest::RootTest {
 protected:
  void StartScanner(const fvsim::DeviceSettings& device = {}) {
    fvsim::ScannerOptions options;
    options.device = device;
    m_sim = fvsim::SimulatedScanner::Start(options);
    ASSERT_TRUE(m_sim);
    ASSERT_EQ(fvinstall::InstallDeviceKey({}), 0u);
    SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0000"), L"HAL_CLSID", kHalClsid0);
    std::wstring error;
    m_link = fvcfg::ConnectHal(kHalClsid0, fvcfg::HalRoute::DriverOnly, &error);
    ASSERT_TRUE(m_link) << std::string(error.begin(), error.end());
  }
  void TearDown() override {
    m_link.reset();
    m_sim.reset();
  }
  IQRNHAL* Hal() { return m_link ? m_link->Hal() : nullptr; }

  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  std::unique_ptr<fvcfg::HalLink> m_link;
};

// An IQRNHAL whose Control answers from a table of codes: the result and
// the XML text. It counts its references and the codes it was sent.
class ScriptedHal : public IQRNHAL {
 public:
  struct Answer {
    HRESULT hr = S_OK;
    std::wstring xml;
  };
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || (riid == IID_IQRNHAL && answersHal)) {
      *ppv = static_cast<IQRNHAL*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP LockScanner(LONG, LONG* status, DWORD) override {
    *status = 0;
    return lockResult;
  }
  STDMETHODIMP UnlockScanner(LONG* status) override {
    ++unlocks;
    *status = 0;
    return S_OK;
  }
  STDMETHODIMP Control(LONG code, BSTR xmlIn, BSTR* xmlOut, VARIANT*, VARIANT*) override {
    ++calls[code];
    inputs[code] = xmlIn ? xmlIn : L"";
    const auto it = answers.find(code);
    if (it == answers.end()) return E_FAIL;
    if (xmlOut && !it->second.xml.empty()) *xmlOut = ::SysAllocString(it->second.xml.c_str());
    return it->second.hr;
  }
  STDMETHODIMP Read(BSTR, BSTR, LONG) override { return E_NOTIMPL; }

  ULONG refs = 1;  // the test's own
  int unlocks = 0;
  bool answersHal = true;
  HRESULT lockResult = S_OK;
  std::map<LONG, Answer> answers;
  std::map<LONG, int> calls;
  std::map<LONG, std::wstring> inputs;  // the last document of each code
};

// A supported-settings document with the two imprinter flags.
inline std::wstring SupportedWithImprinters(const wchar_t* front, const wchar_t* back) {
  return std::wstring(L"<Scanner><HardwareSettings><FrontPreImprinter>") + front +
         L"</FrontPreImprinter><BackPostImprinter>" + back +
         L"</BackPostImprinter></HardwareSettings></Scanner>";
}

}  // namespace cfgtest
