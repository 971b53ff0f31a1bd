// An outer object for aggregation tests: its own IUnknown, every other
// interface from the inner object it holds; references counted plainly.
#pragma once

#include "platform/unknown.h"

namespace fvtest {

class OuterUnknown final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_inner ? m_inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
  IUnknown* m_inner = nullptr;
  ULONG m_refs = 1;
};

}  // namespace fvtest
