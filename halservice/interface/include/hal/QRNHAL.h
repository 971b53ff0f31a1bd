// IQRNHAL: the one interface through which every client reaches a scanner,
// implemented by the HAL service's per-instance classes and by the
// in-process HAL, which forwards to the service.
//
// Contract:
// - IQRNHAL is a dual interface: it derives from IDispatch, whose four
//   operations are not declared here (nothing calls Invoke), so its own four
//   operations follow IUnknown's three in slot order. Clients and servers
//   are built from this one declaration, so their layouts agree.
// - Across processes the calls travel through the hand-written proxy and
//   stub of this library (registered by RegisterQRNHALInterface), which
//   stand in for the type-library marshaller: null and empty BSTRs stay
//   distinct; VARIANTs carry VT_EMPTY, VT_I4, VT_UI4, VT_I8, VT_BSTR and
//   VT_ARRAY|VT_UI1 (one dimension, 1-byte elements, lower bound kept);
//   HRESULTs come back unchanged, the success codes QRNHAL_S_LLD_FAILED and
//   QRNHAL_S_SCANNER_BUSY included, so callers compare with S_OK rather than
//   test SUCCEEDED. `lpStatus` is an out value: the server's value comes
//   back whatever it answered. An out argument that is null is never sent:
//   the server's object sees it null (a Control with a null out pointer
//   reaches the object, which answers E_FAIL). Results come back into the
//   caller's arguments only when the server answered: *strXMLOut receives a
//   new BSTR the caller frees (the old one is not freed: it is an out
//   value), *pvBufOut is replaced by the server's value after the caller's
//   own is cleared. A VARIANT of another type is refused with
//   DISP_E_BADVARTYPE before anything is sent.
// - Control word: bits 0-7 the code (QRNHAL_CC_*), bits 8-23 a value no code
//   uses (only logged), bits 24-31 flags; bit 31 set means "answer
//   E_NOTIMPL and do nothing". Codes above QRNHAL_CC_LAST do nothing and
//   return S_OK.
// - Identifiers are this product's own, the same in every deliverable:
//   IID_IQRNHAL, IID_IQRNHALEvents, LIBID_QRNHALLib, the ten service
//   classes CLSID_QRNHALFV2650_0 .. _9 (QRNHAL_SERVICE_CLSIDS[digit]) with
//   their application identifiers, the service's type library and HAL
//   category, and the in-process HAL's class INPROC_CLSID.
#pragma once

#include "platform/bstr.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/types.h"
#include "platform/unknown.h"
#include "platform/variant.h"

struct IQRNHAL : IDispatch {
  // Locks the device for the client process `lPID`; the driver may wait up
  // to `dwTimeout` ms for it. *lpStatus is set to 0.
  virtual HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) = 0;
  // `strXMLIn` may be null; `strXMLOut`, `pvBufIn` and `pvBufOut` must not.
  // `pvBufOut` is in and out: its type set by the caller selects the form of
  // a 4-byte answer (VT_I4 or VT_UI4).
  virtual HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                            VARIANT* pvBufOut) = 0;
  // Reads into the client's shared-memory buffer `strMMRasterName` up to the
  // level `lSessionBoundary` (1-6); `strMMMetaData` names the metadata
  // buffer, or is "None".
  virtual HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) = 0;

 protected:
  ~IQRNHAL() = default;
};
FV_DECLARE_UUID(IQRNHAL, "5E0C2650-7A41-4B1D-9C3E-0F2650A10001")
inline constexpr IID IID_IQRNHAL = __uuidof(IQRNHAL);

// The outgoing interface a service object offers as a connection point. It
// has no operations: no sink is ever called.
struct IQRNHALEvents : IDispatch {
 protected:
  ~IQRNHALEvents() = default;
};
FV_DECLARE_UUID(IQRNHALEvents, "5E0C2650-7A41-4B1D-9C3E-0F2650A10002")
inline constexpr IID IID_IQRNHALEvents = __uuidof(IQRNHALEvents);

// The library that declares both interfaces (version 1.0).
inline constexpr GUID LIBID_QRNHALLib = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10003}");

// The service classes QRNHALFV2650_0 .. QRNHALFV2650_9, one per instance
// digit of the service executable.
inline constexpr CLSID CLSID_QRNHALFV2650_0 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10010}");
inline constexpr CLSID CLSID_QRNHALFV2650_1 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}");
inline constexpr CLSID CLSID_QRNHALFV2650_2 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10012}");
inline constexpr CLSID CLSID_QRNHALFV2650_3 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10013}");
inline constexpr CLSID CLSID_QRNHALFV2650_4 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10014}");
inline constexpr CLSID CLSID_QRNHALFV2650_5 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10015}");
inline constexpr CLSID CLSID_QRNHALFV2650_6 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10016}");
inline constexpr CLSID CLSID_QRNHALFV2650_7 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10017}");
inline constexpr CLSID CLSID_QRNHALFV2650_8 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10018}");
inline constexpr CLSID CLSID_QRNHALFV2650_9 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10019}");
inline constexpr unsigned QRNHAL_SERVICE_CLASS_COUNT = 10;
inline constexpr CLSID QRNHAL_SERVICE_CLSIDS[QRNHAL_SERVICE_CLASS_COUNT] = {
    CLSID_QRNHALFV2650_0, CLSID_QRNHALFV2650_1, CLSID_QRNHALFV2650_2, CLSID_QRNHALFV2650_3,
    CLSID_QRNHALFV2650_4, CLSID_QRNHALFV2650_5, CLSID_QRNHALFV2650_6, CLSID_QRNHALFV2650_7,
    CLSID_QRNHALFV2650_8, CLSID_QRNHALFV2650_9,
};

// The ten service classes' application identifiers, by instance digit.
inline constexpr GUID QRNHAL_SERVICE_APPIDS[QRNHAL_SERVICE_CLASS_COUNT] = {
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10030}"),
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10031}"),
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10032}"),
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10033}"),
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10034}"),
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10035}"),
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10036}"),
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10037}"),
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10038}"),
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10039}"),
};

// The service's type library QRNHALFV2650ServiceLib (never registered) and
// the component category of the HAL service classes.
inline constexpr GUID LIBID_QRNHALFV2650ServiceLib =
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10004}");
inline constexpr GUID CATID_QRNHALServices = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10005}");

// The in-process HAL's class QRNHALFV2650InProc, which the service writes
// into the device key as INPROC_CLSID, and its type library.
inline constexpr CLSID CLSID_QRNHALFV2650InProc = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10020}");
inline constexpr CLSID INPROC_CLSID = CLSID_QRNHALFV2650InProc;
inline constexpr GUID LIBID_QRNHALFV2650InProcLib =
    fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10021}");

// Control codes: the low byte of the control word.
enum : LONG {
  QRNHAL_CC_GET_SCANNERS = 0,
  QRNHAL_CC_RESERVED_1 = 1,
  QRNHAL_CC_RESERVED_2 = 2,
  QRNHAL_CC_STATUS = 3,
  QRNHAL_CC_INFO = 4,
  QRNHAL_CC_POLL_SENSOR = 5,
  QRNHAL_CC_GET_SUPPORTED = 6,
  QRNHAL_CC_GET_CURRENT = 7,
  QRNHAL_CC_SET_CURRENT = 8,
  QRNHAL_CC_RESET_SETTINGS = 9,
  QRNHAL_CC_RESET_HARDWARE = 10,
  QRNHAL_CC_CANCEL_OPERATION = 11,
  QRNHAL_CC_GET_FIRMWARE_VERSION = 12,
  QRNHAL_CC_WRITE_FIRMWARE = 13,
  QRNHAL_CC_OPEN_SCANNER = 14,
  QRNHAL_CC_CLOSE_SCANNER = 15,
  QRNHAL_CC_ALLOCATE_RBLOCKS = 16,
  QRNHAL_CC_RELEASE_RBLOCKS = 17,
  QRNHAL_CC_CONTROL = 18,
  QRNHAL_CC_RESET_SCANNER_COUNTER = 19,
  QRNHAL_CC_ALLOCATEVBUFF = 20,
  QRNHAL_CC_RELEASEVBUFF = 21,
  QRNHAL_CC_WRITE_DEFAULT_FIRMWARE = 22,
  QRNHAL_CC_START_CALIBRATION = 23,
  QRNHAL_CC_GET_CALIBRATION_STATUS = 24,
  QRNHAL_CC_START_CLEANING = 25,
  QRNHAL_CC_GET_CLEANING_STATUS = 26,
  QRNHAL_CC_LCD_SPLASH = 27,
  QRNHAL_CC_SET_LCD_COLORS = 28,
  QRNHAL_CC_WRITE_TO_LCD = 29,
  QRNHAL_CC_PASS_THROUGH = 30,
  QRNHAL_CC_POLL_BUTTON = 31,
  QRNHAL_CC_POLL_BUTTONS = 32,
  QRNHAL_CC_DISABLE_BUTTON_THREAD = 33,
  QRNHAL_CC_ENABLE_BUTTON_THREAD = 34,
  QRNHAL_CC_SET_PROCESS_ID = 35,
  QRNHAL_CC_LAST = QRNHAL_CC_SET_PROCESS_ID,
};

// The parts of a control word.
inline constexpr DWORD QRNHAL_CC_FLAG_NOTIMPL = 0x80000000u;  // bit 31: answer E_NOTIMPL
constexpr DWORD QRNHAL_CC_CODE(LONG lCC) { return static_cast<DWORD>(lCC) & 0xFFu; }
constexpr DWORD QRNHAL_CC_VALUE(LONG lCC) { return (static_cast<DWORD>(lCC) >> 8) & 0xFFFFu; }
constexpr DWORD QRNHAL_CC_FLAGS(LONG lCC) { return static_cast<DWORD>(lCC) >> 24; }
constexpr bool QRNHAL_CC_IS_NOTIMPL(LONG lCC) {
  return (static_cast<DWORD>(lCC) & QRNHAL_CC_FLAG_NOTIMPL) != 0;
}
// Builds a control word from its parts (each masked to its width).
constexpr LONG QRNHAL_MAKE_CC(DWORD code, DWORD value = 0, DWORD flags = 0) {
  return static_cast<LONG>((code & 0xFFu) | ((value & 0xFFFFu) << 8) | ((flags & 0xFFu) << 24));
}

// Result codes. 12 and 170 are success-class: compare with S_OK.
inline constexpr HRESULT QRNHAL_S_LLD_FAILED = 12;     // the driver refused; its document is logged
inline constexpr HRESULT QRNHAL_S_SCANNER_BUSY = 170;  // the device is in use by another client
inline constexpr HRESULT QRNHAL_E_NOT_LOCKED = static_cast<HRESULT>(0xE0010001u);
inline constexpr HRESULT QRNHAL_E_BAD_SESSION_LEVEL = static_cast<HRESULT>(0xE0010007u);

// Registers the proxy and stub of IQRNHAL in this process (both sides of a
// connection call it before the first object crosses), and those of the HAL
// objects' IConnectionPointContainer: a client advises IQRNHALEvents sinks
// across processes (S_OK and a cookie; the sink stays in the client, since
// nothing calls it). S_OK, or S_FALSE when IQRNHAL is already registered.
HRESULT RegisterQRNHALInterface();
