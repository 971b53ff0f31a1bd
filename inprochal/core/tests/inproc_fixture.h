// The fixture of the in-process HAL object's tests: a fresh object in a
// machine root whose registry names the fake HAL service for the service
// classes 0 to 8, a log sink that keeps every line, and helpers that send
// codes and read what reached the service.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_service.h"
#include "fvlogtest/recording_sink.h"
#include "fvtest/temp_root.h"
#include "inproc/CQRNHALScannerInProc.h"
#include "log/LogInterface.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

namespace inproctest {

// Every level of every feature on; the messages kept.
using Sink = fvlogtest::RecordingSink;

inline std::wstring ClassText(unsigned digit) { return fvp::GuidToString(QRNHAL_SERVICE_CLSIDS[digit]); }

// Code 14's document as the configuration plug-in sends it.
inline std::wstring OpenDocument(unsigned digit) {
  return L"<HAL_CLSID>\n\t" + ClassText(digit) + L"\n</HAL_CLSID>";
}

class InProcHAL : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    RegisterQRNHALInterface();
    const std::wstring command = fvp::WidePath(fvtest::BinDir() + "/inproc_fake_service");
    for (unsigned digit = 0; digit < kFakeServiceDigits; ++digit) {
      const std::wstring key = L"CLSID\\" + ClassText(digit) + L"\\LocalServer32";
      HKEY handle = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &handle, nullptr),
                ERROR_SUCCESS);
      ASSERT_EQ(RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                               static_cast<DWORD>((command.size() + 1) * 2)),
                ERROR_SUCCESS);
      RegCloseKey(handle);
    }
    g_LogObject.Set(m_sink);
    m_hal = std::make_unique<CQRNHALScannerInProc>();
  }
  void TearDown() override {
    m_hal.reset();
    m_probe.Release();
    g_LogObject.Take();
    CoUninitialize();
  }

  HRESULT Control(LONG lCC, const std::wstring* in = nullptr, std::wstring* out = nullptr) {
    CComBSTR xmlIn;
    if (in) xmlIn.m_str = SysAllocStringLen(in->c_str(), static_cast<UINT>(in->size()));
    BSTR xmlOut = nullptr;
    CComVariant bufIn, bufOut;
    const HRESULT hr = m_hal->raw_Control(lCC, xmlIn, &xmlOut, &bufIn, &bufOut);
    if (out) *out = xmlOut ? std::wstring(xmlOut, SysStringLen(xmlOut)) : L"(null)";
    SysFreeString(xmlOut);
    return hr;
  }
  HRESULT Open(unsigned digit) {
    const std::wstring doc = OpenDocument(digit);
    return Control(QRNHAL_CC_OPEN_SCANNER, &doc);
  }
  // The lines the fake service journaled since the last call, read through an object of its own that
  // also keeps the server alive.
  std::vector<std::wstring> Journal() {
    if (!m_probe && FAILED(CoCreateInstance(QRNHAL_SERVICE_CLSIDS[0], nullptr, CLSCTX_LOCAL_SERVER,
                                            IID_IQRNHAL, reinterpret_cast<void**>(&m_probe.p))))
      return {L"no journal"};
    BSTR text = nullptr;
    CComVariant in, out;
    m_probe->Control(QRNHAL_CC_POLL_BUTTONS, nullptr, &text, &in, &out);
    std::vector<std::wstring> lines;
    std::wstring all = text ? text : L"";
    SysFreeString(text);
    std::size_t index = 0;
    for (std::size_t start = 0; start < all.size(); ++index) {
      std::size_t end = all.find(L'\x1e', start);
      if (end == std::wstring::npos) end = all.size();
      const std::wstring line = all.substr(start, end - start);
      // The probe's own creation is not the object's doing.
      if (index >= m_seen && line != L"create 0") lines.push_back(line);
      start = end + 1;
    }
    m_seen = index;
    return lines;
  }
  static std::wstring ControlLine(LONG lCC, const std::wstring& xml, const std::wstring& value = L"empty") {
    wchar_t word[16];
    swprintf(word, 16, L"%08X", static_cast<unsigned>(lCC));
    return L"control " + std::wstring(word) + L" " + xml + L" " + value;
  }
  std::wstring ProcessIdValue() { return L"ui4:" + std::to_wstring(GetCurrentProcessId()); }

  std::shared_ptr<Sink> m_sink = std::make_shared<Sink>(fvlogtest::Levels::AllOn);
  std::unique_ptr<CQRNHALScannerInProc> m_hal;
  CComPtr<IQRNHAL> m_probe;
  std::size_t m_seen = 0;  // journal lines already returned
};

using Lines = std::vector<std::wstring>;

}  // namespace inproctest
