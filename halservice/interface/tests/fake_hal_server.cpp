// A local server of one IQRNHAL class (kFakeHalClsid) whose object echoes
// what it receives, so a client can check every argument's way across:
// - LockScanner: *lpStatus = lPID; returns dwTimeout as the HRESULT.
// - UnlockScanner: *lpStatus = 7; S_OK.
// - Control: E_POINTER when an out pointer arrived null; otherwise by code:
//   QRNHAL_CC_STATUS writes 0x80000001 into the data part of *pvBufOut,
//   keeping its type; QRNHAL_CC_WRITE_TO_LCD answers a VT_BOOL, which cannot
//   travel; QRNHAL_CC_POLL_BUTTONS answers the last Read's
//   arguments as text ("raster|meta|level", "(null)" for a null string);
//   codes above QRNHAL_CC_LAST leave the outputs alone; any other code
//   copies strXMLIn to *strXMLOut and *pvBufIn to *pvBufOut. The HRESULT is
//   the control word's value part (bits 8-23).
// - Read: records its arguments; S_OK.
// Started with "-Embedding" by activation; ends when idle for 300 ms.
#include <chrono>
#include <string>

#include "fake_hal.h"
#include "fvtest/local_server.h"
#include "platform/atl.h"
#include "platform/message.h"

namespace {

std::atomic<LONG> g_objects{0};

class FakeHal final : public fvtest::CountedObject<IQRNHAL> {
 public:
  FakeHal() : CountedObject(g_objects) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return AnswerAs(riid, {IID_IUnknown, IID_IDispatch, IID_IQRNHAL}, static_cast<IQRNHAL*>(this), ppv);
  }

  HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    if (!lpStatus) return E_POINTER;
    *lpStatus = lPID;
    return static_cast<HRESULT>(dwTimeout);
  }

  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) override {
    if (!lpStatus) return E_POINTER;
    *lpStatus = 7;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                    VARIANT* pvBufOut) override {
    if (!strXMLOut || !pvBufIn || !pvBufOut) return E_POINTER;
    const auto result = static_cast<HRESULT>(QRNHAL_CC_VALUE(lCC));
    const DWORD code = QRNHAL_CC_CODE(lCC);
    if (code > QRNHAL_CC_LAST) return result;
    if (code == QRNHAL_CC_STATUS) {
      pvBufOut->ulVal = 0x80000001u;
    } else if (code == QRNHAL_CC_WRITE_TO_LCD) {
      VariantClear(pvBufOut);
      pvBufOut->vt = VT_BOOL;
      pvBufOut->boolVal = -1;
    } else if (code == QRNHAL_CC_POLL_BUTTONS) {
      *strXMLOut = SysAllocString(m_lastRead.c_str());
    } else {
      *strXMLOut = strXMLIn ? SysAllocStringLen(strXMLIn, SysStringLen(strXMLIn)) : nullptr;
      VariantCopy(pvBufOut, pvBufIn);
    }
    return result;
  }

  HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    auto text = [](BSTR value) { return value ? std::wstring(value, SysStringLen(value)) : L"(null)"; };
    m_lastRead =
        text(strMMRasterName) + L"|" + text(strMMMetaData) + L"|" + std::to_wstring(lSessionBoundary);
    return S_OK;
  }

 private:
  std::wstring m_lastRead = L"none";
};

}  // namespace

int main() {
  RegisterQRNHALInterface();
  static fvtest::StaticClassFactory factory(
      [] { return static_cast<IUnknown*>(static_cast<IQRNHAL*>(new FakeHal)); });
  return fvtest::ServeClasses(
      {{kFakeHalClsid, &factory}},
      {.limit = std::chrono::seconds(60), .idleEnds = std::chrono::milliseconds(300), .objects = &g_objects});
}
