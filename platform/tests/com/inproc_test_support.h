// A class object of the test's own, and the registration of the fixture
// servers' class, for the in-process COM tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <string>

#include "fixture_ids.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/registry.h"

namespace comtest {

// Lives on the test's stack; counts the references COM holds.
class Factory final : public IClassFactory {
 public:
  explicit Factory(LONG answer) : m_answer(answer) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    lastOuter = outer;
    Thing* thing = new Thing(m_answer);
    thing->AddRef();
    HRESULT hr = thing->QueryInterface(riid, ppv);
    thing->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  std::atomic<ULONG> refs{0};
  IUnknown* lastOuter = nullptr;

 private:
  LONG m_answer;
};

inline std::wstring FixturePath(const char* file) {
  return fvp::WidePath(std::string(FV_COM_FIXTURES "/") + file);
}

// HKCR\CLSID\{class}\InprocServer32 naming `library`, with a ThreadingModel
// unless it is null.
inline void RegisterInproc(const std::wstring& library, const wchar_t* model = L"Both",
                           const CLSID& clsid = CLSID_ComFixThing) {
  const std::wstring key = L"CLSID\\" + fvp::GuidToString(clsid) + L"\\InprocServer32";
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                 static_cast<DWORD>((library.size() + 1) * 2));
  if (model)
    RegSetValueExW(h, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model),
                   static_cast<DWORD>((std::wcslen(model) + 1) * 2));
  RegCloseKey(h);
}

// 42 from the fixture library, the factory's answer from a test's own.
inline LONG AnswerOf(DWORD context, HRESULT* result = nullptr) {
  IComFixThing* thing = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ComFixThing, nullptr, context, __uuidof(IComFixThing),
                                reinterpret_cast<void**>(&thing));
  if (result) *result = hr;
  if (FAILED(hr)) return -1;
  const LONG answer = thing->Answer();
  thing->Release();
  return answer;
}

}  // namespace comtest
