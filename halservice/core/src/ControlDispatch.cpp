// raw_Control: each control code is one row of a table (the driver code,
// what the call carries, how it is logged) walked by one piece of code;
// the codes the object serves itself follow.

#include "ClientImpersonation.h"
#include "api/LLDTypes.h"
#include "hal/QRNHAL.h"
#include "halcore/CQRNHALScanner.h"
#include "log/CallTrace.h"
#include "log/Utils.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/filemap.h"
#include "platform/handle.h"
#include "platform/hexdigit.h"
#include "sharedbuffers/SharedBuffers.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

// Which device handle a row passes: null, or the handle OpenScanner stored in m_hDevice.
enum class Handle { kZero, kDevice };
// kCaller forwards strXMLIn to the driver; kNone passes null in its place.
enum class XmlIn { kNone, kCaller };
// DriverCode checks this type before anything is sent, and a mismatch fails with E_FAIL.
enum class In { kNone, kUI4, kI8, kBytes };    // what pvBufIn must carry
// kValue has the driver write 4 bytes into pvBufOut, which must be typed VT_I4 or VT_UI4;
// kPassThrough replaces pvBufOut with a byte array sized from the command header.
enum class Out { kNone, kValue, kPassThrough };  // where the driver writes bytes
// What a success logs when data logging is on: the output document, the value, the driver's result
// text, or only the code's name.
enum class OkLog { kNone, kDocument, kValue, kResult, kBareName };
// kNone leaves a failure unlogged; kResult logs the driver's result text.
enum class FailLog { kNone, kResult };

// One row for each code the driver serves. raw_Control reaches DriverCode only for codes that have
// a row, and codes in its own switch never reach the table.
struct DriverRow {
  // Matched against QRNHAL_CC_CODE(lCC), not against the full lCC with its flags.
  DWORD code;            // QRNHAL_CC_*
  // The code sent to the driver in place of the caller's code.
  DWORD driverCode;      // LLDControlCode
  const wchar_t* name;   // the code's name in log lines
  Handle handle;
  XmlIn xmlIn;
  bool xmlOut;           // strXMLOut receives the driver's output document
  // Checked before the call, then turned into the pointer and byte count the driver gets.
  In in;
  // Decides both the type check on pvBufOut and whether the driver gets an output buffer at all.
  Out out;
  OkLog okLog;
  FailLog failLog;
};

// clang-format off
constexpr DriverRow kDriverRows[] = {
  {QRNHAL_CC_GET_SCANNERS, ccGetDeviceList, L"QRNHAL_CC_GET_SCANNERS", Handle::kZero, XmlIn::kNone, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_STATUS, ccGetStatus, L"QRNHAL_CC_STATUS", Handle::kDevice, XmlIn::kNone, false, In::kNone, Out::kValue, OkLog::kValue, FailLog::kResult},
  {QRNHAL_CC_INFO, ccGetScannerInfo, L"QRNHAL_CC_INFO", Handle::kDevice, XmlIn::kNone, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_POLL_SENSOR, ccPollSensor, L"QRNHAL_CC_POLL_SENSOR", Handle::kDevice, XmlIn::kCaller, false, In::kNone, Out::kValue, OkLog::kValue, FailLog::kResult},
  {QRNHAL_CC_GET_SUPPORTED, ccGetSupportedSettings, L"QRNHAL_CC_GET_SUPPORTED", Handle::kDevice, XmlIn::kNone, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_GET_CURRENT, ccGetCurrentSettings, L"QRNHAL_CC_GET_CURRENT", Handle::kDevice, XmlIn::kNone, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_SET_CURRENT, ccSetCurrentSettings, L"QRNHAL_CC_SET_CURRENT", Handle::kDevice, XmlIn::kCaller, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_RESET_SETTINGS, ccResetCurrentSettings, L"QRNHAL_CC_RESET_SETTINGS", Handle::kDevice, XmlIn::kNone, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_RESET_HARDWARE, ccResetHardware, L"QRNHAL_CC_RESET_HARDWARE", Handle::kDevice, XmlIn::kNone, false, In::kNone, Out::kNone, OkLog::kNone, FailLog::kResult},
  {QRNHAL_CC_CANCEL_OPERATION, ccCancelOperation, L"QRNHAL_CC_CANCEL_OPERATION", Handle::kDevice, XmlIn::kNone, false, In::kNone, Out::kNone, OkLog::kBareName, FailLog::kResult},
  {QRNHAL_CC_GET_FIRMWARE_VERSION, ccGetFirmwareVersion, L"QRNHAL_CC_GET_FIRMWARE_VERSION", Handle::kDevice, XmlIn::kNone, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_WRITE_FIRMWARE, ccWriteFirmware, L"QRNHAL_CC_WRITE_FIRMWARE", Handle::kDevice, XmlIn::kCaller, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_CONTROL, ccExecControl, L"QRNHAL_CC_CONTROL", Handle::kDevice, XmlIn::kCaller, true, In::kUI4, Out::kNone, OkLog::kDocument, FailLog::kNone},
  {QRNHAL_CC_RESET_SCANNER_COUNTER, ccResetScannerCounter, L"QRNHAL_CC_RESET_SCANNER_COUNTER", Handle::kDevice, XmlIn::kCaller, true, In::kUI4, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_WRITE_DEFAULT_FIRMWARE, ccWriteDefaultFirmware, L"QRNHAL_CC_WRITE_DEFAULT_FIRMWARE", Handle::kDevice, XmlIn::kNone, false, In::kNone, Out::kNone, OkLog::kNone, FailLog::kResult},
  {QRNHAL_CC_START_CALIBRATION, ccStartCalibration, L"QRNHAL_CC_START_CALIBRATION", Handle::kDevice, XmlIn::kNone, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_GET_CALIBRATION_STATUS, ccGetCalibrationStatus, L"QRNHAL_CC_GET_CALIBRATION_STATUS", Handle::kDevice, XmlIn::kNone, true, In::kUI4, Out::kValue, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_START_CLEANING, ccStartCleaning, L"QRNHAL_CC_START_CLEANING", Handle::kDevice, XmlIn::kNone, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_GET_CLEANING_STATUS, ccGetCleaningStatus, L"QRNHAL_CC_GET_CLEANING_STATUS", Handle::kDevice, XmlIn::kNone, true, In::kUI4, Out::kValue, OkLog::kDocument, FailLog::kResult},
  {QRNHAL_CC_LCD_SPLASH, ccLCDSplash, L"QRNHAL_CC_LCD_SPLASH", Handle::kDevice, XmlIn::kNone, false, In::kNone, Out::kNone, OkLog::kResult, FailLog::kResult},
  {QRNHAL_CC_SET_LCD_COLORS, ccSetLCDColors, L"QRNHAL_CC_SET_LCD_COLORS", Handle::kDevice, XmlIn::kNone, false, In::kI8, Out::kNone, OkLog::kResult, FailLog::kResult},
  {QRNHAL_CC_WRITE_TO_LCD, ccWriteToLCD, L"QRNHAL_CC_WRITE_TO_LCD", Handle::kDevice, XmlIn::kNone, false, In::kBytes, Out::kNone, OkLog::kResult, FailLog::kResult},
  {QRNHAL_CC_PASS_THROUGH, ccPassThrough, L"QRNHAL_CC_PASS_THROUGH", Handle::kDevice, XmlIn::kCaller, true, In::kBytes, Out::kPassThrough, OkLog::kResult, FailLog::kResult},
  {QRNHAL_CC_POLL_BUTTON, ccPollButton, L"QRNHAL_CC_POLL_BUTTON", Handle::kDevice, XmlIn::kCaller, false, In::kNone, Out::kValue, OkLog::kValue, FailLog::kResult},
  {QRNHAL_CC_POLL_BUTTONS, ccPollButtons, L"QRNHAL_CC_POLL_BUTTONS", Handle::kDevice, XmlIn::kNone, true, In::kNone, Out::kNone, OkLog::kDocument, FailLog::kResult},
};
// clang-format on

const DriverRow* FindRow(DWORD code) {
  // Linear search: the first row with the code wins, and a code with no row gives null.
  for (const DriverRow& row : kDriverRows)
    if (row.code == code) return &row;
  return nullptr;
}

// A one-dimensional byte array with 1-byte elements and lower bound 0.
bool IsByteVector(const VARIANT* v) {
  // Example: a VT_UI1 array with lower bound 1, or with two dimensions, fails here, and DriverCode
  // answers E_FAIL.
  if (v->vt != (VT_ARRAY | VT_UI1) || !v->parray) return false;
  const SAFEARRAY* psa = v->parray;
  return psa->cDims == 1 && psa->cbElements == 1 && psa->rgsabound[0].lLbound == 0;
}

// Either signed or unsigned 32-bit; in both cases the driver writes into ulVal.
bool IsValueOut(const VARIANT* v) { return v->vt == VT_I4 || v->vt == VT_UI4; }

// One field "0x" followed by one to eight hexadecimal digits and a blank.
bool ReadHexField(const wchar_t*& p, DWORD* value) {
  while (*p == L' ') ++p;
  // Leading blanks are skipped; anything but "0x" or "0X" next fails.
  if (p[0] != L'0' || (p[1] != L'x' && p[1] != L'X')) return false;
  p += 2;
  DWORD v = 0;
  int digits = 0;
  // At most eight digits are read. Example: "0x1F 0x2" reads 31 and leaves p at the blank, while
  // "0x123456789" reads 0x12345678 and leaves p at "9", so the next field fails.
  for (int d; digits < 8 && (d = fvp::HexDigitValue(*p)) >= 0; ++digits, ++p)
    v = v * 16 + static_cast<DWORD>(d);
  // "0x" with no digit after it fails; *value is written only on success.
  if (digits == 0) return false;
  *value = v;
  return true;
}

// The three header fields of a pass-through command text: direction,
// command length, data length.
bool ParsePassThroughHeader(const wchar_t* text, DWORD* direction, DWORD* dataLength) {
  if (!text) return false;
  // The command length is read only to reach the third field, then dropped.
  DWORD commandLength = 0;
  const wchar_t* p = text;
  // Example: "0x1 0x6 0x200" gives direction 1 and data length 512.
  return ReadHexField(p, direction) && ReadHexField(p, &commandLength) && ReadHexField(p, dataLength);
}

HRESULT HResultFromLastError(HRESULT whenZero) {
  const DWORD error = ::GetLastError();
  // Example: error 5 becomes 0x80070005; 0 means no error was recorded, and the fallback is
  // returned instead.
  return error ? HRESULT_FROM_WIN32(error) : whenZero;
}

// Keeps the log format calls from receiving a null string.
const wchar_t* TextOrNull(BSTR text) { return text ? text : L"NULL"; }

}  // namespace

HRESULT CQRNHALScannerBase::raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                        VARIANT* pvBufOut) {
  HRESULT hr = E_NOTIMPL;
  CCallTrace trace(
      this, L"CQRNHALScannerBase::raw_Control", &hr,
      L"lCC = 0x%08X, strXMLIn = \"%s\", strXMLOut = 0x%08X, pvBufIn = 0x%08X, pvBufOut = 0x%08X", lCC,
      TextOrNull(strXMLIn), static_cast<DWORD>(reinterpret_cast<UINT_PTR>(strXMLOut)),
      static_cast<DWORD>(reinterpret_cast<UINT_PTR>(pvBufIn)),
      static_cast<DWORD>(reinterpret_cast<UINT_PTR>(pvBufOut)));
  trace.Output(L"hr = 0x%08X", &hr, TRACE_HRESULT);
  // Null pointers fail with E_FAIL for every code, including codes that would not use them.
  if (!pvBufIn || !pvBufOut || !strXMLOut) return hr = E_FAIL;
  // Codes flagged as not implemented are refused before any dispatch.
  if (QRNHAL_CC_IS_NOTIMPL(lCC)) return hr = E_NOTIMPL;
  // Only the code part picks the handler; the flags and value are only logged.
  const DWORD code = QRNHAL_CC_CODE(lCC);
  if (DataLogOn(LOG_INFO))
    _LogDataFmtInfo(L"STANDARD CONTROL CODE: CC: 0x%02X, Flags: 0x%02X, Value: 0x%04X", code, QRNHAL_CC_FLAGS(lCC),
                    QRNHAL_CC_VALUE(lCC));
  // Codes with no switch case and no table row leave this S_OK in place.
  hr = S_OK;
  switch (code) {
    case QRNHAL_CC_OPEN_SCANNER:
      return hr = OpenScanner();
    case QRNHAL_CC_CLOSE_SCANNER:
      return hr = CloseScanner();
    case QRNHAL_CC_ALLOCATE_RBLOCKS:
      return hr = AllocateRasterBlocks(strXMLIn, strXMLOut);
    case QRNHAL_CC_RELEASE_RBLOCKS:
      ReleaseRasterBlocks();
      return hr = S_OK;
    case QRNHAL_CC_ALLOCATEVBUFF:
      return hr = AllocateVBuffer(strXMLIn);
    case QRNHAL_CC_RELEASEVBUFF:
      return hr = ReleaseVBuffer(strXMLIn);
    case QRNHAL_CC_DISABLE_BUTTON_THREAD:
      // The process id must arrive as VT_UI4; VT_I4 is refused.
      if (pvBufIn->vt != VT_UI4) {
        if (LogOn(LOG_ERROR)) _LogFmtError(L"QRNHAL_CC_DISABLE_BUTTON_THREAD Failed: incorrect type for Process Id");
        return hr = E_FAIL;
      }
      // The cast assumes this object is a CQRNHALScanner; the parent keeps the first pid when the
      // scanner is already in its set.
      if (m_pParent) m_pParent->DisableButtonPoll(static_cast<CQRNHALScanner*>(this), pvBufIn->ulVal);
      return hr = S_OK;
    case QRNHAL_CC_ENABLE_BUTTON_THREAD:
      // No type check is made, since pvBufIn is not read.
      if (m_pParent) m_pParent->EnableButtonPoll(static_cast<CQRNHALScanner*>(this));
      return hr = S_OK;
    case QRNHAL_CC_SET_PROCESS_ID:
      if (pvBufIn->vt != VT_UI4) {
        if (LogOn(LOG_ERROR)) _LogFmtError(L"QRNHAL_CC_SET_PROCESS_ID Failed: incorrect type for Process Id");
        return hr = E_FAIL;
      }
      // Replaces the owner that IsLockOwnerAlive checks; a pid of 0 clears it.
      RecordOwner(pvBufIn->ulVal);
      return hr = S_OK;
    default:
      break;
  }
  // Codes 1, 2 and everything above the table do nothing.
  if (FindRow(code)) hr = DriverCode(code, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
  return hr;
}

HRESULT CQRNHALScannerBase::DriverCode(DWORD code, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                       VARIANT* pvBufOut) {
  // raw_Control calls this only for codes FindRow matches, so the row is never null here.
  const DriverRow& row = *FindRow(code);
  // Without a driver every table code fails with E_FAIL, before its arguments are checked.
  if (!m_pfnControl) return E_FAIL;

  // Value rows need pvBufOut typed as a 4-byte integer; pass-through rows overwrite pvBufOut, so
  // its type is not checked.
  if (row.out != Out::kNone && row.out != Out::kPassThrough && !IsValueOut(pvBufOut)) return E_INVALIDARG;
  switch (row.in) {
    case In::kNone:
      break;
    case In::kUI4:
      if (pvBufIn->vt != VT_UI4) return E_FAIL;
      break;
    case In::kI8:
      if (pvBufIn->vt != VT_I8) return E_FAIL;
      break;
    case In::kBytes:
      if (!IsByteVector(pvBufIn)) return E_FAIL;
      break;
  }
  // Status is refused while the scanner is not open, and the caller reads 0 in ulVal.
  if (code == QRNHAL_CC_STATUS && !m_bConnected) {
    pvBufOut->ulVal = 0;
    if (LogOn(LOG_ERROR)) _LogFmtError(L"QRNHAL_CC_STATUS: Scanner is not opened");
    return E_FAIL;
  }

  // The bytes the call carries in and out.
  PVOID pIn = nullptr;
  SIZE_T sizeIn = 0;
  switch (row.in) {
    case In::kNone:
      break;
    case In::kUI4:
      // The driver reads the 4-byte value in place, inside the caller's VARIANT.
      pIn = &pvBufIn->ulVal;
      sizeIn = sizeof pvBufIn->ulVal;
      break;
    case In::kI8:
      pIn = &pvBufIn->llVal;
      sizeIn = sizeof pvBufIn->llVal;
      break;
    case In::kBytes:
      pIn = pvBufIn->parray->pvData;
      // Elements are one byte each, so the element count is the byte count: a 16-element array
      // sends 16 bytes.
      sizeIn = pvBufIn->parray->rgsabound[0].cElements;
      break;
  }
  PVOID pOut = nullptr;
  SIZE_T sizeOut = 0;
  SIZE_T* pSizeOut = nullptr;
  SAFEARRAY* passThroughOut = nullptr;
  if (row.out == Out::kValue) {
    // sizeOut goes in as 4 and comes back with whatever size the driver reports; that size is not
    // checked here.
    pOut = &pvBufOut->ulVal;
    sizeOut = sizeof pvBufOut->ulVal;
    pSizeOut = &sizeOut;
  } else if (row.out == Out::kPassThrough) {
    DWORD direction = 0, dataLength = 0;
    // An unparsable header fails before pvBufOut is touched.
    if (!ParsePassThroughHeader(strXMLIn, &direction, &dataLength)) return QRNHAL_S_LLD_FAILED;
    // Any direction other than 1 passes no output buffer and a size of 0, and pvBufOut keeps its
    // contents.
    pSizeOut = &sizeOut;
    if (direction == 1) {
      // Example: a data length of 512 gives a 512-byte array; a length of 0 gives an empty array
      // with no data pointer, which is accepted.
      passThroughOut = ::SafeArrayCreateVector(VT_UI1, 0, dataLength);
      if (!passThroughOut || (dataLength && !passThroughOut->pvData)) {
        ::SafeArrayDestroy(passThroughOut);
        ::VariantClear(pvBufOut);
        return E_OUTOFMEMORY;
      }
      // Fixed size, so the caller cannot resize the array; DriverCode itself still shrinks the
      // bound after the call.
      passThroughOut->fFeatures |= FADF_FIXEDSIZE;
      ::VariantClear(pvBufOut);
      pvBufOut->vt = VT_ARRAY | VT_UI1;
      pvBufOut->parray = passThroughOut;
      pOut = passThroughOut->pvData;
      sizeOut = dataLength;
    }
  }

  CComBSTR result;
  // kZero rows such as QRNHAL_CC_GET_SCANNERS pass a null handle; rows without xmlOut give the
  // driver no output-document pointer.
  const BOOL ok = CallDriver(row.handle == Handle::kDevice ? m_hDevice : nullptr, row.driverCode,
                             row.xmlIn == XmlIn::kCaller ? strXMLIn : nullptr, row.xmlOut ? strXMLOut : nullptr,
                             pIn, sizeIn, pOut, pSizeOut, result);
  if (ok) {
    // Example: 512 bytes requested and 100 reported, so the bound becomes 100; a report larger
    // than 512 leaves 512.
    if (passThroughOut && sizeOut < passThroughOut->rgsabound[0].cElements)
      passThroughOut->rgsabound[0].cElements = static_cast<ULONG>(sizeOut);
    if (DataLogOn(LOG_INFO)) {
      switch (row.okLog) {
        case OkLog::kNone:
          break;
        case OkLog::kDocument:
          _LogDataFmtInfo(L"%s: \"%s\"", row.name, TextOrNull(*strXMLOut));
          break;
        case OkLog::kValue:
          // Logged as signed, whether the VARIANT is VT_I4 or VT_UI4.
          _LogDataFmtInfo(L"%s: \"%d\"", row.name, pvBufOut->lVal);
          break;
        case OkLog::kResult:
          _LogDataFmtInfo(L"%s: \"%s\"", row.name, TextOrNull(result));
          break;
        case OkLog::kBareName:
          _LogDataFmtInfo(L"%s", row.name);
          break;
      }
    }
    // Every success returns S_OK, whatever the row's log setting.
    return S_OK;
  }

  // Every driver failure maps to QRNHAL_S_LLD_FAILED, except a busy scanner on
  // QRNHAL_CC_SET_CURRENT.
  HRESULT hr = QRNHAL_S_LLD_FAILED;
  if (code == QRNHAL_CC_SET_CURRENT && ResultErrorCode(result) == errScannerInUse) hr = QRNHAL_S_SCANNER_BUSY;
  // This row has no xmlOut, so the driver's result text is copied out as the only document the
  // caller gets on failure.
  if (code == QRNHAL_CC_POLL_SENSOR) {
    *strXMLOut = result.Copy();
  }
  // QRNHAL_CC_CONTROL failures are not logged here; a failed pass-through leaves the full-length
  // array in pvBufOut.
  if (row.failLog == FailLog::kResult && LogOn(LOG_ERROR))
    _LogFmtError(L"%s Failed: \"%s\"", row.name, TextOrNull(result));
  return hr;
}

HRESULT CQRNHALScannerBase::OpenScanner() {
  if (!m_pfnControl) return E_FAIL;
  // Open already: the handle, and the lock it may hold, stay. Opening
  // again would leave that handle (and the device lock) behind.
  if (m_bConnected) return S_OK;
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Attempting to connect to scanner: %s", m_strDeviceName.c_str());
  CComBSTR result;
  // The in/out size for the handle the driver writes into m_hDevice.
  SIZE_T size = sizeof m_hDevice;
  m_bConnected = CallDriver(nullptr, ccOpenScanner, m_strDeviceName.c_str(), nullptr, nullptr, 0, &m_hDevice, &size,
                            result);
  if (m_bConnected) return S_OK;
  // A failed open keeps no handle, so later device calls pass null.
  m_hDevice = nullptr;
  // Only the driver's in-use error code becomes QRNHAL_S_SCANNER_BUSY; every other failure is
  // E_FAIL.
  const HRESULT hr = ResultErrorCode(result) == errScannerInUse ? QRNHAL_S_SCANNER_BUSY : E_FAIL;
  if (LogOn(LOG_ERROR)) _LogFmtError(L"Failed connecting to scanner: %s", m_strDeviceName.c_str());
  return hr;
}

HRESULT CQRNHALScannerBase::CloseScanner() {
  HRESULT hr = S_OK;
  {
    // Kept rasters go first, while the device is still open.
    std::lock_guard lock(m_keptLock);
    DropKeptRasters();
  }
  if (m_bLocked) {
    // Cleared before the unlock call, so a failed unlock is only logged and does not block the
    // close below.
    m_bLocked = FALSE;
    if (LogOn(LOG_INFO)) _LogFmtInfo(L"Attempting to close the scanner: %s", m_strDeviceName.c_str());
    CComBSTR result;
    if (!CallDriver(m_hDevice, ccUnlockScanner, nullptr, nullptr, nullptr, 0, nullptr, nullptr, result) &&
        LogOn(LOG_ERROR))
      _LogFmtError(L"Failed to unlock scanner");
  }
  if (m_bConnected) {
    m_bConnected = FALSE;
    if (LogOn(LOG_INFO)) _LogFmtInfo(L"Attempting to close the scanner: %s", m_strDeviceName.c_str());
    // Only the close runs under m_csObjectLock held here; the unlock above takes it only inside
    // CallDriver.
    CComCritSecLock lock(m_csObjectLock);
    CComBSTR result;
    if (!CallDriver(m_hDevice, ccCloseScanner, nullptr, nullptr, nullptr, 0, nullptr, nullptr, result)) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"Failed to disconnect scanner");
      hr = E_FAIL;
    }
    // The handle is forgotten even when the close fails, and only that failure makes the result
    // E_FAIL.
    m_hDevice = nullptr;
  }
  return hr;
}

namespace {

// The first match of each path in a <Parameters> document; false when the
// document does not parse or has no root.
bool ReadParameters(MSXML6StoreSTL& store, BSTR text, std::wstring* name, LONG* reqSize) {
  // The shared result store is parsed again, replacing whatever document it held before.
  if (!text || !store.ParseXML(text) || !store.SeekRootNode()) return false;
  // A missing MMFName fails the read; a missing ReqSize only gives -1.
  if (!store.GetString(L"/Parameters/MMFName", *name)) return false;
  if (reqSize) *reqSize = store.GetInt(L"/Parameters/ReqSize", -1);
  return true;
}

}  // namespace

HRESULT CQRNHALScannerBase::AllocateVBuffer(BSTR strXMLIn) {
  std::wstring name;
  LONG reqSize = -1;
  // ReqSize must be there although its value is not used: the client sizes
  // its own mapping.
  const bool parsed = ReadParameters(*m_pResultStore, strXMLIn, &name, &reqSize) &&
                      m_pResultStore->SetContext(L"/Parameters/ReqSize");
  // SetContext above fails when the ReqSize node is absent, so such input is refused as
  // E_INVALIDARG.
  if (!parsed) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"QRNHAL_CC_ALLOCATEVBUFF Unable to parse XMLIn: \"%s\"", TextOrNull(strXMLIn));
    return E_INVALIDARG;
  }
  std::lock_guard lock(m_keptLock);
  // A name is held only once: a second allocate with the same name fails with ERROR_FILE_EXISTS
  // and keeps the first handle.
  if (m_VBuffers.count(name)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"QRNHAL_CC_ALLOCATEVBUFF VBuffer already exists: \"%s\"", name.c_str());
    return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  }
  HANDLE mapping = nullptr;
  {
    // The client is impersonated only for the open; the map insert and logging below run as the
    // service.
    CClientImpersonation asClient;
    ::SetLastError(0);
    // Opens an existing mapping, so the client must create it under this name first; the last
    // error was zeroed, so HResultFromLastError falls back to E_OUTOFMEMORY when no error is set.
    mapping = ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
  }
  if (!mapping) {
    const HRESULT hr = HResultFromLastError(E_OUTOFMEMORY);
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"QRNHAL_CC_ALLOCATEVBUFF Failed to create VBuffer: \"%s\", Result=0x%08X", name.c_str(), hr);
    return hr;
  }
  // The handle stays open until ReleaseVBuffer or the destructor closes it.
  m_VBuffers.emplace(name, mapping);
  return S_OK;
}

HRESULT CQRNHALScannerBase::ReleaseVBuffer(BSTR strXMLIn) {
  std::wstring name;
  if (!ReadParameters(*m_pResultStore, strXMLIn, &name, nullptr)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"QRNHAL_CC_RELEASEVBUFF Unable to parse XMLIn: \"%s\"", TextOrNull(strXMLIn));
    return E_INVALIDARG;
  }
  std::lock_guard lock(m_keptLock);
  // Kept rasters tied to this name are dropped before its mapping closes, even when the name turns
  // out to be unknown.
  DropKeptRasters(&name);
  auto it = m_VBuffers.find(name);
  if (it == m_VBuffers.end()) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"QRNHAL_CC_RELEASEVBUFF VBuffer not found: \"%s\"", name.c_str());
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  HANDLE mapping = it->second;
  m_VBuffers.erase(it);
  // A null entry is still erased; only a warning is logged for it.
  if (mapping)
    ::CloseHandle(mapping);
  else if (LogOn(LOG_WARNING))
    _LogFmtWarn(L"QRNHAL_CC_RELEASEVBUFF NULL VBuffer found: \"%s\"", name.c_str());
  return S_OK;
}

void CQRNHALScannerBase::ReleaseRasterBlocks() {
  // Nulled, so repeated calls from QRNHAL_CC_RELEASE_RBLOCKS, AllocateRasterBlocks and the
  // destructor do nothing.
  if (m_pRasterBlocks) m_pRasterBlocks->Release();
  m_pRasterBlocks = nullptr;
}

HRESULT CQRNHALScannerBase::AllocateRasterBlocks(BSTR strXMLIn, BSTR* strXMLOut) {
  // Each allocation first releases the previous manager and its blocks.
  ReleaseRasterBlocks();
  HRESULT hr = ::CoCreateInstance(CLSID_RasterBlockManager, nullptr, CLSCTX_ALL, __uuidof(IRasterBlockManager),
                                  reinterpret_cast<void**>(&m_pRasterBlocks));
  if (FAILED(hr)) {
    m_pRasterBlocks = nullptr;
    return hr;
  }
  // Checked only after the manager exists, so bad input leaves a manager without blocks in place.
  if (!strXMLIn || !m_pResultStore->ParseXML(strXMLIn) || !m_pResultStore->SeekRootNode()) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"QRNHAL_CC_ALLOCATE_RBLOCKS problem with strXMLIn");
    return E_INVALIDARG;
  }
  const LONG memSize = m_pResultStore->GetInt(L"/Allocate/MemSize", -1);
  const LONG blockSize = m_pResultStore->GetInt(L"/Allocate/BlockSize", -1);
  // A zero block size is refused before the division below.
  if (blockSize == 0) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"QRNHAL_CC_ALLOCATE_RBLOCKS problem with strXMLIn");
    return E_INVALIDARG;
  }
  // A missing MemSize or BlockSize keeps the new manager and returns S_OK, with strXMLOut left
  // untouched.
  if (memSize == -1 || blockSize == -1) return S_OK;  // a manager without blocks
  // Negative values reach the manager as sizes it refuses.
  hr = m_pRasterBlocks->AllocateBlocks(static_cast<ULONGLONG>(blockSize), static_cast<DWORD>(memSize / blockSize));
  // The block count above is truncated. Example: MemSize 10000000 and BlockSize 3000000 ask for
  // three blocks and drop the remainder; a failure returns the manager's HRESULT.
  if (FAILED(hr)) return hr;

  IUnknown* buffer = nullptr;
  ISharedBufferName* named = nullptr;
  ::SetLastError(0);
  // Any step of the name lookup may fail; the last error was zeroed, so a failure with no error
  // code falls back to E_FAIL.
  if (SUCCEEDED(m_pRasterBlocks->GetBuffer(&buffer)) && buffer)
    buffer->QueryInterface(__uuidof(ISharedBufferName), reinterpret_cast<void**>(&named));
  CComBSTR name;
  if (!named || FAILED(named->GetName(&name))) {
    // On failure strXMLOut is not set, and the allocated blocks stay in place.
    hr = HResultFromLastError(E_FAIL);
    if (LogOn(LOG_ERROR)) _LogFmtError(L"QRNHAL_CC_ALLOCATE_RBLOCKS failed to extract VBuffer name");
  } else {
    *strXMLOut = ::SysAllocString(StringPrintfC(L"<Buffer><Name>%s</Name></Buffer>", TextOrNull(name)).c_str());
  }
  if (named) named->Release();
  if (buffer) buffer->Release();
  // On success hr still holds the AllocateBlocks result.
  return hr;
}
