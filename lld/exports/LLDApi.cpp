// The export layer of FV2650LD.so: the list of open devices with their
// busy marks, the driver-level control codes (device list, schema, open,
// close) and the two exports, Control and Read.
//
// Divisions: the device list and the driver-level codes; busy marks and
// exceptions; the list's operations; Control; Read; attach and detach.
#include "exports/LLDApi.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "api/DeviceIds.h"
#include "api/LLDError.h"
#include "core/CQRNFolvanixLLD.h"
#include "device/ScannerEnum.h"
#include "log/DiagSink.h"
#include "log/FuncTrace.h"
#include "log/LogClient.h"
#include "log/Utils.h"
#include "platform/comutil.h"
#include "platform/loader.h"
#include "platform/sync.h"

// ---- The device list and the driver-level codes -------------------------------------

namespace {

struct DeviceEntry {
  CScannerLLD* pLLD;  // owned by the list
  bool bBusy;         // one call at a time per handle
};

// Built before any call can come and never destroyed: objects still open
// at unload are closed there and left to the process's end.
struct DeviceList {
  std::mutex lock;
  std::list<DeviceEntry> entries;
};
DeviceList& g_lst_Devices = *new DeviceList;

CLogClient& ApiLog() {
  static CLogClient* client = new CLogClient(L"FV2650 LLD API");
  return *client;
}

constexpr UINT kSupportedSettingsResource = 110;

struct SchemaResource {
  const wchar_t* uri;
  UINT id;
};
#define FV_SCHEMA_HOST L"http://www.quendrale.com"
constexpr SchemaResource kSchemas[] = {
    {FV_SCHEMA_HOST L"/xmlschemas/1.0/Scanner", 126},
    {FV_SCHEMA_HOST L"/xmlschemas/1.0/QRNTypes", 121},
    {FV_SCHEMA_HOST L"/xmlschemas/1.0/Transform", 123},
    {FV_SCHEMA_HOST L"/xmlschemas/1.0/Document", 125},
};

BSTR NewBSTR(const std::wstring& text) {
  return ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

UINT_PTR Addr(const void* p) { return reinterpret_cast<UINT_PTR>(p); }

// The flag checks of a control word, in their order; errOK when they pass.
LLDError CheckFlags(DWORD code, LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn, PVOID pOut,
                    SIZE_T* pstOutBuffSize) {
  if ((code & ccFlagXmlIn) && !strXMLIn) return errInvalidParameter;
  if ((code & ccFlagXmlOut) && !pstrOut) return errInvalidParameter;
  if ((code & ccFlagBufferIn) && (!pIn || stSizeIn == 0)) return errInvalidParameter;
  if ((code & ccFlagBufferOut) && (!pOut || !pstOutBuffSize || *pstOutBuffSize == 0))
    return errInvalidParameter;
  return errOK;
}

LLDError GetDeviceList(BSTR* pstrOut) {
  CScannerEnum scanners;
  scanners.m_dwVendorId = lld::kVendorId;
  scanners.m_dwProductId = lld::kProductId;
  scanners.FindScanners();
  *pstrOut = NewBSTR(lld::DeviceListDocument(scanners.m_lstPaths));
  return errOK;
}

LLDError GetSchema(LPCWSTR strXMLIn, BSTR* pstrOut) {
  for (const auto& schema : kSchemas) {
    if (std::wcscmp(schema.uri, strXMLIn) == 0)
      return CQRNBaseLLD::GetXMLfromResources(LLDModule(), pstrOut, schema.id) ? errOK : errDriverCrashed;
  }
  return errInvalidParameter;
}

LLDError OpenScanner(LPCWSTR strXMLIn, PVOID pOut, SIZE_T* pstOutBuffSize, CScannerLLD** ppNew) {
  StartDiagSink(kDiagCompany, L"FV2650");
  ApiLog().SetLogObject2(&g_LogObject);  // bind again to the sink just started
  // A failed open leaves no sink running when no device is open: its thread
  // would otherwise run on in this library after the library is unloaded.
  struct SinkGuard {
    bool opened = false;
    ~SinkGuard() {
      if (opened) return;
      bool none;
      {
        std::lock_guard guard(g_lst_Devices.lock);
        none = g_lst_Devices.entries.empty();
      }
      if (none) StopDiagSink();
    }
  } sink;

  SIZE_T capacity = *pstOutBuffSize;
  *pstOutBuffSize = 0;
  if (capacity < sizeof(PVOID)) return errInvalidParameter;
  std::memset(pOut, 0, sizeof(PVOID));

  if (!lld::IsDevicePresent(strXMLIn)) return errCannotConnect;

  std::unique_ptr<CScannerLLD> pLLD(new (std::nothrow) CScannerLLD(strXMLIn));
  if (!pLLD) return errOutOfMemory;
  LLDError err = pLLD->OpenScanner();
  if (err != errOK) return err;

  CScannerLLD* handle = pLLD.release();
  {
    std::lock_guard guard(g_lst_Devices.lock);
    g_lst_Devices.entries.push_back({handle, false});
  }
  sink.opened = true;
  std::memcpy(pOut, &handle, sizeof handle);
  *pstOutBuffSize = sizeof handle;
  *ppNew = handle;
  return errOK;
}

// The entry leaves the list under the lock; closing talks to the device
// and runs outside it, so other handles are not held up meanwhile.
LLDError CloseScanner(CScannerLLD* pLLD) {
  bool lastClosed = false;
  {
    std::lock_guard guard(g_lst_Devices.lock);
    auto& entries = g_lst_Devices.entries;
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const DeviceEntry& e) { return e.pLLD == pLLD; });
    if (it == entries.end()) return errInvalidHandle;
    entries.erase(it);
    lastClosed = entries.empty();
  }
  pLLD->CloseScanner();
  delete pLLD;
  if (lastClosed) StopDiagSink();
  return errOK;
}

// ---- Busy marks and exceptions ------------------------------------------------------

// The busy mark of one handle for the length of a call, cleared on every
// way out, an exception included.
class BusyMark {
 public:
  BusyMark() = default;
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  ~BusyMark() {
    if (m_pLLD) lld::UnlockScannerClass(m_pLLD);
  }
  LLDError Take(PVOID pvDevHandle) { return lld::LockScannerClass(pvDevHandle, &m_pLLD); }
  CScannerLLD* Get() const { return m_pLLD; }
  // The object is gone (closed): nothing is left to unmark.
  void Forget() { m_pLLD = nullptr; }

 private:
  CScannerLLD* m_pLLD = nullptr;
};

// What an exception out of an operation means for the caller.
LLDError ErrorOfException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return errOutOfMemory;
  } catch (const _com_error&) {
    return errOutOfMemory;  // the string support's way of running out
  } catch (...) {
    return errDriverCrashed;
  }
}

// The result document as a new BSTR; null when even that cannot be made.
BSTR ResultText(CScannerLLD* pLLD, LONG error) noexcept {
  try {
    return NewBSTR(lld::GetLastError(pLLD, error));
  } catch (...) {
    return nullptr;
  }
}

// The maker's common-files folder goes in front of the search path before
// the first call does any work. Not at attach: the support library's
// statics in this file may not be constructed yet then.
void SetupSearchPathOnce() {
  static std::once_flag once;
  std::call_once(once, [] { SetupMakerDllPath(kMakerPathMarker); });
}

}  // namespace

// ---- The list's operations ----------------------------------------------------------

namespace lld {

LLDError LockScannerClass(PVOID pvDevHandle, CScannerLLD** ppLLD) {
  CLogClient& log = ApiLog();
  CFuncTraceHolder trace(BeginFuncTrace(&log, L"LockScannerClass"));
  INT err = errOK;
  if (trace) trace->SetResultInt(&err);
  *ppLLD = nullptr;
  if (!pvDevHandle) {
    if (log.LogOn(LOG_ERROR))
      log._LogFmtError(L"LockScannerClass failed because pvDevHandle or  g_lst_Devices is empty= NULL");
    return static_cast<LLDError>(err = errInvalidHandle);
  }
  std::lock_guard guard(g_lst_Devices.lock);
  for (auto& entry : g_lst_Devices.entries) {
    if (static_cast<PVOID>(entry.pLLD) != pvDevHandle) continue;
    if (entry.bBusy) {
      if (log.LogOn(LOG_ERROR))
        log._LogFmtError(L"LockScannerClass failed because device is used by other program");
      return static_cast<LLDError>(err = errScannerInUse);
    }
    entry.bBusy = true;
    *ppLLD = entry.pLLD;
    return errOK;
  }
  return static_cast<LLDError>(err = errInvalidHandle);
}

LLDError UnlockScannerClass(CScannerLLD* pLLD) {
  CLogClient& log = ApiLog();
  CFuncTraceHolder trace(BeginFuncTrace(&log, L"UnlockScannerClass"));
  INT err = errOK;
  if (trace) trace->SetResultInt(&err);
  std::lock_guard guard(g_lst_Devices.lock);
  for (auto& entry : g_lst_Devices.entries) {
    if (entry.pLLD == pLLD) {
      entry.bBusy = false;
      return errOK;
    }
  }
  if (log.LogOn(LOG_ERROR))
    log._LogFmtError(L"UnlockScannerClass failed because pLLD is not in the g_lst_Devices");
  return static_cast<LLDError>(err = errInvalidHandle);
}

std::wstring GetLastError(CScannerLLD* pLLD, LONG error) {
  CFuncTraceHolder trace(BeginFuncTrace(&ApiLog(), L"GetLastError"));
  std::wstring doc;
  if (trace)
    trace->SetResultString(&doc, L"pLLD = 0x%X, error = %d", static_cast<unsigned>(Addr(pLLD)), error);
  const wchar_t* driverText = DriverErrorText(error);
  if (driverText)
    doc = ResultDocument(error, std::wstring(driverText));
  else if (pLLD)
    doc = ResultDocument(error, pLLD->GetLastErrorString(error));
  else
    doc = ResultDocument(error, false);
  return doc;
}

std::wstring DeviceListDocument(const std::vector<std::wstring>& paths) {
  std::wstring doc = L"<DeviceList ScannerModel=\"FV2650\">\r\n";
  for (size_t i = 0; i < paths.size(); ++i) {
    doc += L"\t<DeviceID ID=\"" + std::to_wstring(i) + L"\"><![CDATA[";
    doc += paths[i];
    doc += L"]]></DeviceID>\r\n";
  }
  doc += L"</DeviceList>";
  return doc;
}

std::wstring NamespaceListDocument() {
  const std::wstring gap(9, L' ');
  std::wstring doc = L"<NamespaceList>";
  // Listed in the order Scanner, QRNTypes, Transform, Document.
  for (size_t i = 0; i < std::size(kSchemas); ++i) {
    doc += gap;
    doc += L"<Namespace>";
    doc += kSchemas[i].uri;
    doc += L"</Namespace>";
  }
  doc += std::wstring(7, L' ');
  doc += L"</NamespaceList>";
  return doc;
}

}  // namespace lld

// ---- Control ------------------------------------------------------------------------

namespace {

// Control after the null result pointer and the reset code: the checks and
// the dispatch. `*ppDescribe` is the object the result document is made
// with (the handle's, or the one a successful open made).
LLDError DispatchControl(BusyMark& busy, CScannerLLD** ppDescribe, PVOID pvDevHandle, DWORD dwControlCode,
                         LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn, PVOID pOut,
                         SIZE_T* pstOutBuffSize) {
  LLDError err = errOK;
  if (dwControlCode & ccFlagDevice) err = busy.Take(pvDevHandle);
  *ppDescribe = busy.Get();
  if (err == errOK) err = CheckFlags(dwControlCode, strXMLIn, pstrOut, pIn, stSizeIn, pOut, pstOutBuffSize);

  if (err != errOK) {
    // Without a usable device the template still answers, without device data.
    if (dwControlCode == ccGetSupportedSettings && pstrOut) {
      if (CQRNBaseLLD::GetXMLfromResources(LLDModule(), pstrOut, kSupportedSettingsResource)) {
        err = errOK;
      } else if (ApiLog().LogOn(LOG_ERROR)) {
        ApiLog()._LogFmtError(
            L"default GetSupportedSettings GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS) failed");
      }
    }
    return err;
  }
  if (dwControlCode == ccCloseScanner) {
    err = CloseScanner(busy.Get());
    if (err == errOK) {
      busy.Forget();  // gone: nothing to describe or unmark
      *ppDescribe = nullptr;
    }
    return err;
  }
  if (dwControlCode & ccFlagDevice)
    return busy.Get()->DoControlCode(dwControlCode, strXMLIn, pstrOut, pIn, stSizeIn, pOut, pstOutBuffSize);
  switch (dwControlCode) {
    case ccGetDeviceList:
      return GetDeviceList(pstrOut);
    case ccOpenScanner:
      return OpenScanner(strXMLIn, pOut, pstOutBuffSize, ppDescribe);
    case ccGetNamespaceList:
      *pstrOut = NewBSTR(lld::NamespaceListDocument());
      return errOK;
    case ccGetSchema:
      return GetSchema(strXMLIn, pstrOut);
    default:
      return errNotImplemented;
  }
}

}  // namespace

extern "C" BOOL Control(PVOID pvDevHandle, DWORD dwControlCode, LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn,
                        SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstOutBuffSize, BSTR* pstrResult) {
  SetupSearchPathOnce();
  if (dwControlCode == ccResetHardware) {
    if (pstrResult) *pstrResult = ResultText(nullptr, errNotImplemented);
    return FALSE;
  }
  if (!pstrResult) return FALSE;

  BusyMark busy;  // the handle's object, marked busy by this call
  CScannerLLD* pDescribe = nullptr;
  LLDError err;
  try {
    err = DispatchControl(busy, &pDescribe, pvDevHandle, dwControlCode, strXMLIn, pstrOut, pIn, stSizeIn,
                          pOut, pstOutBuffSize);
  } catch (...) {
    err = ErrorOfException();
  }
  *pstrResult = ResultText(pDescribe, err);
  return err == errOK;
}

// ---- Read ---------------------------------------------------------------------------

extern "C" BOOL Read(PVOID pvDevHandle, PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                     DWORD* pdwBoundary) {
  SetupSearchPathOnce();
  CLogClient& log = ApiLog();
  CFuncTraceHolder trace(BeginFuncTrace(&log, L"Read"));
  INT err = errOK;
  if (trace) {
    trace->SetResultInt(
        &err,
        L"pvDevHandle = 0x%X, pbyBufferOut = 0x%X, pstActualSizeOut = 0x%X, pstrMetaOut = 0x%X, pdwBoundary = 0x%X",
        static_cast<unsigned>(Addr(pvDevHandle)), static_cast<unsigned>(Addr(pbyBufferOut)),
        static_cast<unsigned>(Addr(pstActualSizeOut)), static_cast<unsigned>(Addr(pstrMetaOut)),
        static_cast<unsigned>(Addr(pdwBoundary)));
  }

  const wchar_t* refusal = nullptr;
  if (!pvDevHandle) {
    err = errInvalidHandle;
    refusal = L"Read failed because pvDevHandle = NULL";
  } else if (!pbyBufferOut) {
    refusal = L"Read failed because pbyBufferOut = NULL";
  } else if (!pstActualSizeOut) {
    refusal = L"Read failed because pstActualSizeOut = NULL";
  } else if (*pstActualSizeOut == 0) {
    refusal = L"Read failed because bufSize = 0";
  } else if (!pstrMetaOut) {
    refusal = L"Read failed because pstrMetaOut = NULL";
  } else if (!pdwBoundary) {
    refusal = L"Read failed because pdwBoundary = NULL";
  }
  if (refusal) {
    if (err == errOK) err = errInvalidParameter;
    if (log.LogOn(LOG_ERROR)) log._LogFmtError(refusal);
    if (pstrMetaOut) *pstrMetaOut = ResultText(nullptr, err);
    return FALSE;
  }

  BusyMark busy;
  err = busy.Take(pvDevHandle);
  if (!busy.Get()) {
    if (log.LogOn(LOG_ERROR)) log._LogFmtError(L"Read failed because pLLD = NULL");
    *pstrMetaOut = ResultText(nullptr, err);
    return FALSE;
  }

  *pstrMetaOut = nullptr;
  try {
    err = busy.Get()->Read(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
  } catch (...) {
    err = ErrorOfException();
    *pstActualSizeOut = 0;
    *pdwBoundary = boundarySession;
  }
  if (err != errOK) {
    ::SysFreeString(*pstrMetaOut);  // a metadata document the failed call had stored
    *pstrMetaOut = ResultText(busy.Get(), err);
    if (log.LogOn(LOG_ERROR))
      log._LogFmtError(L"Read failed with err = %d, error string = %s", err,
                       *pstrMetaOut ? *pstrMetaOut : L"");
  }
  if (trace) {
    trace->AddOutputParams(L"*pbyBufferOut = %d", pbyBufferOut, TRACE_BYTE, L"*pstActualSizeOut = %d",
                           pstActualSizeOut, TRACE_LONG, L"*pstrMetaOut = \r\n%s\r\n", pstrMetaOut, TRACE_PTR,
                           L"*pdwBoundary = %d", pdwBoundary, TRACE_LONG, nullptr);
  }
  return err == errOK;
}

// ---- Attach and detach --------------------------------------------------------------

namespace {

// Process attach: keep the module (resources, file name). Detach closes
// what is still open; the objects are left to the process's end.
__attribute__((constructor)) void AttachLLD() {
  SetLLDModule(fvp::ThisModule(reinterpret_cast<const void*>(&AttachLLD)));
}

__attribute__((destructor)) void DetachLLD() {
  std::lock_guard guard(g_lst_Devices.lock);
  for (auto& entry : g_lst_Devices.entries) entry.pLLD->CloseScanner();
  g_lst_Devices.entries.clear();
}

}  // namespace
