// The three faces the in-process HAL offers besides IQRNHAL, as the
// maker's image pipeline, its memory manager and its configuration hosts
// know them: IQRNModule (a module of an image pipeline), IQRNMemMgr (asks
// the HAL service to open and close named shared-memory buffers) and
// IQRNUIModule (names a module's configuration plug-in).
//
// Contract:
// - Each is a dual interface of its own type library (QRNModuleLib,
//   QRNMemMgrLib, QRNUIModuleLib, version 1.0). As with IQRNHAL, IDispatch's
//   operations are not declared (nothing calls Invoke), so the operations
//   below follow IUnknown's in slot order. The identifiers are this
//   product's own, the same wherever the interfaces are used.
// - None of them crosses a process: hosts load the in-process HAL into
//   their own process, so no proxy or stub exists for them.
// - Failures are HRESULTs; no exception leaves an operation.
#pragma once

#include "platform/bstr.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/types.h"
#include "platform/unknown.h"
#include "platform/variant.h"

// A module of an image pipeline. A source module is configured once and
// then produces one payload per request.
struct IQRNModule : IDispatch {
  // As IQRNHAL::Control.
  virtual HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                            VARIANT* pvBufOut) = 0;
  // `pPipeline` and `modSuccessor` are the module's place in the pipeline;
  // `modPrecursor` is the module before it (none for a source); `pJob` the
  // job it works for (it answers the pipeline framework's module
  // interface); `strSettings` the module's settings document.
  virtual HRESULT STDMETHODCALLTYPE Configure(IUnknown* pPipeline, IQRNModule* modPrecursor,
                                              IUnknown* modSuccessor, IUnknown* pJob, BSTR strSettings) = 0;
  // Fills the payload `plData` (for a source: one sheet).
  virtual HRESULT STDMETHODCALLTYPE Produce(IUnknown* plData) = 0;

 protected:
  ~IQRNModule() = default;
};
FV_DECLARE_UUID(IQRNModule, "5E0C2650-7A41-4B1D-9C3E-0F2650A10040")
inline constexpr IID IID_IQRNModule = __uuidof(IQRNModule);
inline constexpr GUID LIBID_QRNModuleLib = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10041}");

// Asks a server to open (CreateMMFile) or close (ReleaseMMFile) the named
// shared-memory buffer `strName` that a buffer component made.
struct IQRNMemMgr : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE CreateMMFile(BSTR strName, LONG lReqSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseMMFile(BSTR strName) = 0;

 protected:
  ~IQRNMemMgr() = default;
};
FV_DECLARE_UUID(IQRNMemMgr, "5E0C2650-7A41-4B1D-9C3E-0F2650A10042")
inline constexpr IID IID_IQRNMemMgr = __uuidof(IQRNMemMgr);
inline constexpr GUID LIBID_QRNMemMgrLib = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10043}");

// Names the file of a module's configuration plug-in: a new BSTR the caller
// frees.
struct IQRNUIModule : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE DLLPath(BSTR* strDLLPath) = 0;

 protected:
  ~IQRNUIModule() = default;
};
FV_DECLARE_UUID(IQRNUIModule, "5E0C2650-7A41-4B1D-9C3E-0F2650A10044")
inline constexpr IID IID_IQRNUIModule = __uuidof(IQRNUIModule);
inline constexpr GUID LIBID_QRNUIModuleLib = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10045}");

// The component category by which the maker's pipeline hosts find source
// modules.
inline constexpr GUID CATID_QRNSourceModules = fvp::GuidLiteral("{5E0C2650-7A41-4B1D-9C3E-0F2650A10046}");
