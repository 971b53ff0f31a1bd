// IUnknown, IDispatch and the COM task allocator.
//
// Contract:
// - IUnknown has the three operations in Windows' order; objects count their
//   own references and delete themselves in Release. Interfaces have no
//   virtual destructor, as in COM: nobody deletes through an interface.
// - IDispatch is only ever queried for and handed on (a host hands its HAL
//   object as an IDispatch); its four operations are not declared since no
//   code calls them. It keeps its Windows identifier.
// - CoTaskMemAlloc/CoTaskMemRealloc/CoTaskMemFree are one heap: memory from
//   one may be resized or freed by the others. CoTaskMemAlloc(0) returns a
//   valid pointer; CoTaskMemRealloc(p, 0) frees p and returns null; freeing
//   null does nothing.
#pragma once

#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/types.h"

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

  // The typed form: the identifier comes from the pointer's type.
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }

 protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;
FV_DECLARE_UUID(IUnknown, "00000000-0000-0000-C000-000000000046")
inline constexpr IID IID_IUnknown = __uuidof(IUnknown);

struct IDispatch : IUnknown {
 protected:
  ~IDispatch() = default;
};
using LPDISPATCH = IDispatch*;
FV_DECLARE_UUID(IDispatch, "00020400-0000-0000-C000-000000000046")
inline constexpr IID IID_IDispatch = __uuidof(IDispatch);

LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);
