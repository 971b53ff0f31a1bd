// The button/launcher application's view of a hardware module: the
// interface it calls (IHardwareInterface), the callback object it hands
// over (IQPVClientCallback), and the identifiers of this model's module.
//
// Contract:
// - Both interfaces derive from IUnknown (not dual); the operations follow
//   in slot order. Every returned string is a new BSTR the caller frees;
//   a null out-pointer yields E_POINTER.
// - The records are those of QPHardware.h; the module is 32-bit, so a
//   pointer fits in _QPSCANINFO::Value.
// - The application finds hardware modules through the component category
//   CATID_QP4HardwareModules ("Implemented Categories" of the class key).
#pragma once

#include "platform/bstr.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/types.h"
#include "platform/unknown.h"
#include "qp4/QPHardware.h"

struct IPicture;

struct IHardwareInterface : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_HasISISSupport(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_FriendlyName(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ISISDriverName(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsInstalled(LONG* Status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EventCount(SHORT* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EventNames(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SupportedResolutions(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPresentation(ULONG index, IPicture** picon) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInterface(GUID* pVal) = 0;
  // A copy of the defaults from CoTaskMemAlloc; the caller frees it.
  virtual HRESULT STDMETHODCALLTYPE GetDefaults(_QPSCANINFO** pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE ScanCommand(_QPSCANCOMMAND cmd, _QPSCANINFO* pinfo,
                                                _QPSTATUS* Status) = 0;
  virtual HRESULT STDMETHODCALLTYPE Scan(_QPSCANCOMMAND cmd, _QPSCANINFO* pinfo, LONG size, BYTE* pBuf,
                                         LONG* written) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLastError(LONG* error, BSTR* errormsg) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_HasMFButton(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SupportedImageCaps(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ShortName(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevicePoperties(GUID* guid) = 0;

 protected:
  ~IHardwareInterface() = default;
};
FV_DECLARE_UUID(IHardwareInterface, "5E0C2650-7A41-4B1D-9C3E-0F2650A10060")
inline constexpr IID IID_IHardwareInterface = __uuidof(IHardwareInterface);

// The application's callback object, called on the module's watch thread.
struct IQPVClientCallback : IUnknown {
  // "SCAN"; 1 for a long press, 0 for a short one; 0.
  virtual HRESULT STDMETHODCALLTYPE OnScannerEvent(BSTR eventName, LONG duplex, LONG reserved) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LONG reserved) = 0;

 protected:
  ~IQPVClientCallback() = default;
};
FV_DECLARE_UUID(IQPVClientCallback, "5E0C2650-7A41-4B1D-9C3E-0F2650A10061")
inline constexpr IID IID_IQPVClientCallback = __uuidof(IQPVClientCallback);

// The coclass Scanner_FV2650 of the type library FV2650QP4HALLib.
inline constexpr CLSID CLSID_Scanner_FV2650 = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10062}");
inline constexpr GUID LIBID_FV2650QP4HALLib = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10063}");
// The component category of the button application's hardware modules.
inline constexpr GUID CATID_QP4HardwareModules = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10065}");
