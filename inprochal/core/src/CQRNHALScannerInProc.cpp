// The in-process HAL object's IQRNHAL face: the list of service classes,
// the open code that connects to a service, and the forwarding of locking,
// control and reads.
#include "inproc/CQRNHALScannerInProc.h"

#include <memory>
#include <new>

#include "log/CallTrace.h"
#include "platform/com.h"
#include "platform/sysinfo.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

// Keeps only the low 32 bits of the address, for the 0x%08X fields of the trace and log lines.
DWORD PointerText(const void* p) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(p)); }

// The root text as the configuration plug-in sends it carries a line break
// and a tab around the class identifier.
std::wstring Trimmed(const std::wstring& text) {
  const wchar_t* kBlanks = L" \t\r\n";
  // Blanks are cut from both ends only. Example: "\n\tX\n" gives first = 2 and a last non-blank at
  // 2, so the substring is 2 - 2 + 1 = 1 character long, "X"; an all-blank text gives an empty
  // string.
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::wstring::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

CQRNHALScannerInProc::CQRNHALScannerInProc() : CLogClient(L"CQRNHALScannerInProc Interface") {
  for (unsigned digit = 0; digit < QRNHAL_SERVICE_CLASS_COUNT; ++digit) {
    // StringFromGUID2 writes the braced form of 38 characters plus a null, which fits in 40.
    wchar_t text[40] = {};
    ::StringFromGUID2(QRNHAL_SERVICE_CLSIDS[digit], text, 40);
    m_strID[digit] = text;
  }
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"ctor<FV2650IP>");
}

CQRNHALScannerInProc::~CQRNHALScannerInProc() {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"~ctor(FV2650IP)");
  // This runs before the service is released, because the code 21 it sends is forwarded only while
  // Service() still returns the object.
  LetGoOfMetaBuffer();
  if (IQRNHAL* service = m_pService.exchange(nullptr)) service->Release();
  m_pPipelineJob.Release();
  m_pMetaDataBuffer.Release();
}

void CQRNHALScannerInProc::LetGoOfMetaBuffer() {
  // The name is cleared before the request goes out, so a failed code 21 is not repeated. A later
  // HaveServiceHoldMetaBuffer then sends code 20 again.
  if (m_strHeldMetaName.empty()) return;
  const CComBSTR name(m_strHeldMetaName.c_str());
  m_strHeldMetaName.clear();
  ReleaseMMFile(name);
}

IQRNMemMgr* CQRNHALScannerInProc::GetMemMgr() { return nullptr; }

std::wstring CQRNHALScannerInProc::BuildHALIDList() const {
  // Thirty-one blanks before each element and before the closing tag.
  const std::wstring indent(31, L' ');
  std::wstring xml = L"<HALIDList ScannerModel=\"" + m_strModel + L"\">";
  // The ID attribute is the decimal index of the class, so the client's choice of index N matches
  // m_strID[N].
  for (unsigned digit = 0; digit < QRNHAL_SERVICE_CLASS_COUNT; ++digit)
    xml += indent + L"<HALGUID ID=\"" + std::to_wstring(digit) + L"\">" + m_strID[digit] + L"</HALGUID>";
  return xml + indent + L"</HALIDList>";
}

HRESULT CQRNHALScannerInProc::raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                          VARIANT* pvBufOut) {
  HRESULT hr = E_NOTIMPL;
  CCallTrace trace(
      this, L"CQRNHALScannerInProc::raw_Control", &hr,
      L"lCC = 0x%08X, strXMLIn = \"%s\", strXMLOut = 0x%08X, pvBufIn = 0x%08X, pvBufOut = 0x%08X", lCC,
      strXMLIn, PointerText(strXMLOut), PointerText(pvBufIn), PointerText(pvBufOut));
  // All three are required for every code, code 0 included, although code 0 only writes strXMLOut.
  // SendHALControl passes locals so that it always gets past this check.
  if (!pvBufIn || !pvBufOut || !strXMLOut) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"NULL argument error");
    return hr = E_FAIL;
  }

  const DWORD code = QRNHAL_CC_CODE(lCC);
  const DWORD flags = QRNHAL_CC_FLAGS(lCC);
  if ((flags & 0x80) == 0) {
    if (DataLogOn(LOG_INFO))
      _LogDataFmtInfo(L"STANDARD CONTROL CODE: CC = 0x%02X, Flags = 0x%02X, Value = 0x%04X", code, flags,
                      QRNHAL_CC_VALUE(lCC));
    if (code == QRNHAL_CC_GET_SCANNERS) {
      // Answered here, without a service.
      const std::wstring list = BuildHALIDList();
      *strXMLOut = ::SysAllocStringLen(list.c_str(), static_cast<UINT>(list.size()));
      return hr = *strXMLOut ? S_OK : E_OUTOFMEMORY;
    }
    if (code == QRNHAL_CC_OPEN_SCANNER) return hr = OpenService(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
    // The service holds the metadata buffer for the session; the next
    // Configure has it held again.
    if (code == QRNHAL_CC_CLOSE_SCANNER) LetGoOfMetaBuffer();
    // With no service connected, these codes answer the E_NOTIMPL set above.
    if (code < static_cast<DWORD>(QRNHAL_CC_SET_PROCESS_ID)) {
      if (IQRNHAL* service = Service())
        hr = ForwardControl(service, lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
    }
    // Code 35 and above are the service's own business.
    return hr;
  }
  // Flag 0x80 set with 0x40 clear is forwarded whatever the code, but needs a service. With both
  // flags set, the answer is E_NOTIMPL.
  if ((flags & 0x40) == 0) {
    IQRNHAL* service = Service();
    if (!service) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"No HAL Service opened");
      return hr = E_FAIL;
    }
    return hr = ForwardControl(service, lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
  }
  return hr;
}

HRESULT CQRNHALScannerInProc::ForwardControl(IQRNHAL* pService, LONG lCC, BSTR strXMLIn, BSTR* strXMLOut,
                                             VARIANT* pvBufIn, VARIANT* pvBufOut) {
  const HRESULT hr = pService->Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
  if (FAILED(hr) && LogOn(LOG_ERROR))
    _LogFmtError(L"CQRNHALScannerInProc::raw_Control HAL Service threw exception 0x%08X on Control", hr);
  return hr;
}

HRESULT CQRNHALScannerInProc::OpenService(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                          VARIANT* pvBufOut) {
  std::unique_ptr<MSXML6StoreSTL> store(new (std::nothrow) MSXML6StoreSTL);
  if (!store) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Couldn't create an IXMLObj");
    return E_FAIL;
  }
  // A null input is parsed as an empty document.
  if (!store->Initialize() || !store->ParseXML(strXMLIn ? strXMLIn : L"") || !store->SeekRootNode()) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Couldn't seek to XML root");
    return E_FAIL;
  }
  std::wstring rootText;
  store->GetString(rootText);
  // The parser is freed before the service is made, because only the root text is needed from here
  // on.
  store.reset();
  rootText = Trimmed(rootText);
  CLSID clsid = CLSID_NULL;
  if (FAILED(::CLSIDFromString(rootText.c_str(), &clsid))) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Couldn't parse a CLSID from XML");
    return E_FAIL;
  }

  IQRNHAL* service = nullptr;
  bool another = false;  // the service held is another scanner's
  HRESULT hr = S_OK;
  {
    // One service object even when two threads open at once; the second
    // finds the first one's service and forwards to it. The errors are
    // logged after the lock is let go.
    CComCritSecLock lock(m_csOpen);
    service = Service();
    // A same-class open on an existing service falls through both branches with hr still S_OK, and
    // is forwarded below.
    if (service && clsid != m_clsidService) {
      another = true;
    } else if (!service) {
      // The class is recorded before the creation. If the creation fails, the service stays null
      // and the next open overwrites the class.
      m_clsidService = clsid;
      hr = ::CoCreateInstance(m_clsidService, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                              reinterpret_cast<void**>(&service));
      if (FAILED(hr) || !service) {
        hr = FAILED(hr) ? hr : E_NOINTERFACE;
        service = nullptr;
      } else {
        // This is published before the process id is sent, so threads outside m_csOpen can already
        // forward to the service. It stays held even when the next call fails.
        m_pService.store(service, std::memory_order_release);
        // The service watches this process as the owner of its object.
        CComVariant processId(static_cast<ULONG>(::GetCurrentProcessId()));
        CComVariant empty;
        BSTR ignored = nullptr;
        // The answer to the process-id code becomes the open's result.
        hr = service->Control(QRNHAL_CC_SET_PROCESS_ID, nullptr, &ignored, &processId, &empty);
        ::SysFreeString(ignored);
      }
    }
  }
  if (another) {
    // Another scanner than the one held would be served by the wrong service.
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"Couldn't open \"%s\": another HAL Service is opened", rootText.c_str());
    return E_FAIL;
  }
  // Any answer other than S_OK ends the open without forwarding code 14, success codes included. A
  // retry with the same class finds the stored service and is forwarded.
  if (hr != S_OK) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Couldn't CoCreate a \"%s\"", rootText.c_str());
    return hr;
  }

  if (LogOn(LOG_INFO)) _LogFmtInfo(L"HAL Service Opened - \"%s\"", rootText.c_str());
  return ForwardControl(service, lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
}

HRESULT CQRNHALScannerInProc::raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"LockScanner Entered");
  if (DataLogOn(LOG_INFO))
    _LogDataFmtInfo(L"LockScanner Params: PID = 0x%08X, DWORD dwTimeout = %d", lPID, dwTimeout);
  // A process id of 0 is rejected. With no service connected, the call answers E_NOTIMPL and the
  // flag stays clear.
  if (lPID == 0 || !lpStatus) return E_INVALIDARG;

  HRESULT hr = E_NOTIMPL;
  if (IQRNHAL* service = Service()) {
    CComCritSecLock lock(m_csLock);
    *lpStatus = 0;
    // Set whatever the service answers: a refused lock still lets the
    // client's unlock and reads reach the service, which answers them.
    m_bLocked = true;
    hr = service->LockScanner(lPID, lpStatus, dwTimeout);
    if (FAILED(hr) && LogOn(LOG_ERROR))
      _LogFmtError(L"CQRNHALScannerInProc::raw_LockScanner HAL Service threw exception 0x%08X on LockScanner",
                   hr);
  }
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"LockScanner Exit. [0x%08X]", *lpStatus);
  return hr;
}

HRESULT CQRNHALScannerInProc::raw_UnlockScanner(LONG* lpStatus) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"UnlockScanner Entered");
  if (!lpStatus) return E_INVALIDARG;

  HRESULT hr = E_FAIL;
  IQRNHAL* service = Service();
  // An unlock without a previous LockScanner answers E_FAIL and leaves the service alone.
  if (!m_bLocked) {
    hr = E_FAIL;
  } else if (!service) {
    hr = E_NOTIMPL;
  } else {
    CComCritSecLock lock(m_csLock);
    // The flag is cleared before the service answers, so a failed unlock still stops further
    // Reads.
    m_bLocked = false;
    *lpStatus = 0;
    hr = service->UnlockScanner(lpStatus);
    if (FAILED(hr) && LogOn(LOG_ERROR))
      _LogFmtError(
          L"CQRNHALScannerInProc::raw_UnlockScanner HAL Service threw exception 0x%08X on UnlockScanner", hr);
  }
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"UnlockScanner Exit. [0x%08X]", *lpStatus);
  return hr;
}

HRESULT CQRNHALScannerInProc::raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) {
  HRESULT hr = E_FAIL;
  CCallTrace trace(this, L"CQRNHALScannerInProc::raw_Read", &hr,
                   L"strMMRasterName = %s, strMMMetaData = %s, lSessionBoundary = 0x%08X", strMMRasterName,
                   strMMMetaData, lSessionBoundary);
  if (!m_bLocked) return hr = QRNHAL_E_NOT_LOCKED;
  // Only levels 1 through 6 pass. Produce uses 3, and the stop path marks blocks with 6.
  if (lSessionBoundary < 1 || lSessionBoundary > 6) return hr = QRNHAL_E_BAD_SESSION_LEVEL;
  IQRNHAL* service = Service();
  if (!service) return hr = E_UNEXPECTED;
  hr = service->Read(strMMRasterName, strMMMetaData, lSessionBoundary);
  if (FAILED(hr) && LogOn(LOG_ERROR))
    _LogFmtError(L"CQRNHALScannerInProc::raw_Read HAL Service threw exception 0x%08X on Read", hr);
  return hr;
}

HRESULT CQRNHALScannerInProc::SendHALControl(LONG lControlCode, BSTR strXMLIn) {
  HRESULT hr = E_FAIL;
  CComVariant bufIn, bufOut;
  BSTR xmlOut = nullptr;
  CCallTrace trace(
      this, L"CQRNHALScannerInProc::SendHALControl", &hr,
      L"lControlCode = [0x%08X], strXMLIn=%s, pstrXMLOut=[0x%08X], pvBufIn=[0x%08X], pvBufOut=[0x%08X]",
      lControlCode, strXMLIn ? strXMLIn : L"NULL", PointerText(&xmlOut), PointerText(&bufIn),
      PointerText(&bufOut));
  // The empty VARIANTs and the local output BSTR satisfy raw_Control's null checks. Whatever
  // document comes back is freed below.
  hr = raw_Control(lControlCode, strXMLIn, &xmlOut, &bufIn, &bufOut);
  if (FAILED(hr) && LogOn(LOG_ERROR))
    _LogFmtError(L"SendHALControl Exception caught. Error = 0x%08X, Description: %s", hr, L"");
  if (xmlOut) {
    if (LogOn(LOG_WARNING)) _LogFmtWarn(L"SendHALControl losing orphaned XML output: %s", xmlOut);
    ::SysFreeString(xmlOut);
  }
  return hr;
}
