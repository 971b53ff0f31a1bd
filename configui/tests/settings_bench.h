// What the settings tests share: a HAL that counts and can refuse what it
// forwards, bounded waits in the event loop, the scanner's current settings
// read back by XPath, and one sheet scanned so the device gets its records.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cfg_fixture.h"
#include "fvsim/sheets.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/loader.h"
#include "platform/sysinfo.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace cfgtest {

// An IQRNHAL in front of another: counts the codes it is sent, keeps the
// last document of each, and fails code 6 or code 8 on demand.
class CountingHal : public IQRNHAL {
 public:
  explicit CountingHal(IQRNHAL* inner) : m_inner(inner) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IQRNHAL) {
      *ppv = static_cast<IQRNHAL*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP LockScanner(LONG pid, LONG* status, DWORD timeout) override {
    return m_inner->LockScanner(pid, status, timeout);
  }
  STDMETHODIMP UnlockScanner(LONG* status) override { return m_inner->UnlockScanner(status); }
  STDMETHODIMP Control(LONG code, BSTR xmlIn, BSTR* xmlOut, VARIANT* in, VARIANT* out) override {
    ++calls[code];
    if (xmlIn) sent[code] = std::wstring(xmlIn, ::SysStringLen(xmlIn));
    if (code == QRNHAL_CC_GET_SUPPORTED && failSupported > 0) {
      --failSupported;
      return E_FAIL;
    }
    if (code == QRNHAL_CC_SET_CURRENT && refuseSet) return QRNHAL_S_LLD_FAILED;
    return m_inner->Control(code, xmlIn, xmlOut, in, out);
  }
  STDMETHODIMP Read(BSTR raster, BSTR meta, LONG level) override {
    return m_inner->Read(raster, meta, level);
  }

  int Calls(LONG code) const {
    const auto it = calls.find(code);
    return it == calls.end() ? 0 : it->second;
  }

  ULONG refs = 1;
  int failSupported = 0;   // code 6 fails this many more times
  bool refuseSet = false;  // code 8 answers 12
  std::map<LONG, int> calls;
  std::map<LONG, std::wstring> sent;

 private:
  IQRNHAL* m_inner;
};

// Runs the event loop until `done` holds or `ms` pass; whether it held.
inline bool WaitFor(const std::function<bool()>& done, int ms) {
  const QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  return true;
}

// Runs the event loop for `ms`.
inline void Pump(int ms) {
  WaitFor([] { return false; }, ms);
}

// A settings document read by XPath.
class SettingsDoc {
 public:
  explicit SettingsDoc(const std::wstring& xml) {
    m_ok = m_store.ParseXML(xml.c_str()) && m_store.SeekRootNode();
  }
  bool Ok() const { return m_ok; }
  // The text of the first node `xpath` selects; "<none>" when none does.
  std::wstring Text(const std::wstring& xpath) {
    std::wstring value;
    return m_store.GetString(xpath.c_str(), value) ? value : L"<none>";
  }
  std::wstring Attribute(const std::wstring& xpath, const wchar_t* name) {
    std::wstring value;
    if (!m_store.SetContext(xpath.c_str()) || !m_store.GetAttribute(name, value)) return L"<none>";
    return value;
  }
  // The current Value of an Enum.
  std::wstring Current(const std::wstring& enumXPath) {
    return Text(enumXPath + L"/Value[@IsCurrent='true']");
  }
  MSXML6StoreSTL& Store() { return m_store; }

 private:
  MSXML6StoreSTL m_store;
  bool m_ok = false;
};

// One control code with an XML answer; "" when it fails.
inline std::wstring ControlText(IQRNHAL* hal, LONG code, const wchar_t* xmlIn = nullptr) {
  BSTR in = xmlIn ? ::SysAllocString(xmlIn) : nullptr;
  BSTR out = nullptr;
  VARIANT vin, vout;
  ::VariantInit(&vin);
  ::VariantInit(&vout);
  const HRESULT hr = hal->Control(code, in, &out, &vin, &vout);
  std::wstring text = hr == S_OK && out ? std::wstring(out, ::SysStringLen(out)) : L"";
  ::SysFreeString(in);
  ::SysFreeString(out);
  ::VariantClear(&vin);
  ::VariantClear(&vout);
  return text;
}

// A simulated scanner with sheets in its feeder and the HAL over it; the
// module's changes are read back from the current settings and, after a
// scan, from the records the device received.
class SettingsBench : public ScannerBench {
 protected:
  void StartScannerWithSheets(const fvsim::DeviceSettings& device = {}, unsigned sheets = 2) {
    StartScanner(device);
    if (HasFatalFailure()) return;
    m_feeder = std::make_unique<fvsim::SheetFeeder>(fvsim::Scenario::Plain(sheets));
    m_feeder->Install(m_sim->Engine());
  }
  void TearDown() override {
    ScannerBench::TearDown();
    m_feeder.reset();
    if (m_coInit) ::CoUninitialize();
    if (m_buffers) ::FreeLibrary(m_buffers);
  }
  SettingsDoc Current() { return SettingsDoc(ControlText(Hal(), QRNHAL_CC_GET_CURRENT)); }
  SettingsDoc Supported() { return SettingsDoc(ControlText(Hal(), QRNHAL_CC_GET_SUPPORTED)); }

  // Scans one sheet through the HAL as a front end does (lock, raster
  // blocks, a read to the sheet's end, unlock), so the device receives the
  // windows and the imprinter records of the current settings.
  void ScanOneSheet() {
    if (!m_buffers) {
      ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
      m_coInit = true;
      const std::wstring path = fvp::WideFromUtf8(fvtest::BinDir() + "/FvSharedBuffers.so");
      m_buffers = ::LoadLibraryW(path.c_str());
      ASSERT_NE(m_buffers, nullptr);
      auto registerServer = reinterpret_cast<HRESULT (*)()>(::GetProcAddress(m_buffers, "DllRegisterServer"));
      ASSERT_NE(registerServer, nullptr);
      ASSERT_EQ(registerServer(), S_OK);
    }
    LONG status = 0;
    ASSERT_EQ(Hal()->LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 2000), S_OK);
    const std::wstring buffer =
        ControlText(Hal(), QRNHAL_CC_ALLOCATE_RBLOCKS,
                    L"<Allocate><MemSize>8388608</MemSize><BlockSize>262144</BlockSize>"
                    L"</Allocate>");
    const std::wstring prefix = L"<Buffer><Name>", suffix = L"</Name></Buffer>";
    ASSERT_EQ(buffer.rfind(prefix, 0), 0u) << fvp::Utf8FromWide(buffer);
    BSTR raster =
        ::SysAllocString(buffer.substr(prefix.size(), buffer.size() - prefix.size() - suffix.size()).c_str());
    BSTR none = ::SysAllocString(L"None");
    const HRESULT hr = Hal()->Read(raster, none, 3);
    ::SysFreeString(raster);
    ::SysFreeString(none);
    ControlText(Hal(), QRNHAL_CC_RELEASE_RBLOCKS);
    Hal()->UnlockScanner(&status);
    ASSERT_EQ(hr, S_OK);
  }
  // The window the device last received for the front side.
  std::vector<std::uint8_t> FrontWindow() const {
    const auto window = m_feeder->LastWindow(fvsim::Side::kFront);
    return window ? window->raw : std::vector<std::uint8_t>{};
  }

  std::unique_ptr<fvsim::SheetFeeder> m_feeder;
  bool m_coInit = false;
  HMODULE m_buffers = nullptr;
};

}  // namespace cfgtest
