// What the tests' fake local servers share: the counted references of their
// objects, a class factory that lives as long as the program, and the
// serving loop of a program started by
// activation ("-Embedding") that ends once it has been idle a while.
// Header-only, so a server program needs the platform library alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/message.h"

namespace fvtest {

// The reference count of a fake server's object, which implements
// `Interfaces` and answers QueryInterface itself; `live` counts the
// objects alive, so the server knows when it is idle.
template <class... Interfaces>
class CountedObject : public Interfaces... {
 public:
  explicit CountedObject(std::atomic<LONG>& live) : m_live(live) { ++m_live; }
  CountedObject(const CountedObject&) = delete;
  CountedObject& operator=(const CountedObject&) = delete;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_refs;
    if (!left) delete this;
    return left;
  }

 protected:
  virtual ~CountedObject() { --m_live; }

  // QueryInterface's answer: `as`, counted, when `riid` is one of `ids`.
  HRESULT AnswerAs(REFIID riid, std::initializer_list<IID> ids, IUnknown* as, void** ppv) {
    for (const IID& id : ids)
      if (riid == id) {
        *ppv = as;
        AddRef();
        return S_OK;
      }
    return *ppv = nullptr, E_NOINTERFACE;
  }

 private:
  std::atomic<LONG>& m_live;
  std::atomic<ULONG> m_refs{0};
};

// Makes each object with `make` (a new object, not yet counted) and hands
// out the interface asked for. With `locks`, LockServer counts there.
class StaticClassFactory final : public IClassFactory {
 public:
  explicit StaticClassFactory(std::function<IUnknown*()> make, std::atomic<LONG>* locks = nullptr)
      : m_make(std::move(make)), m_locks(locks) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    CComPtr<IUnknown> object(m_make());
    return object->QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (m_locks) *m_locks += lock ? 1 : -1;
    return S_OK;
  }

 private:
  std::function<IUnknown*()> m_make;
  std::atomic<LONG>* m_locks;
};

struct ServeRules {
  std::chrono::seconds limit;          // the longest a server runs
  std::chrono::milliseconds idleEnds;  // idle this long ends it; zero: never
  const std::atomic<LONG>* objects;    // live objects
  const std::atomic<LONG>* locks = nullptr;
  const std::atomic<bool>* stop = nullptr;  // set: end now
  // Holding an object: the message waits also wait on it, 3 s at a time
  // (a server thread's wait that its input pump cannot serve alone).
  const HANDLE* alsoWaitOn = nullptr;
};

// Registers each class object (CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE) in
// a single-threaded apartment and runs the message loop until the rules
// end it; 0, or 2 when COM or a registration failed.
inline int ServeClasses(const std::vector<std::pair<CLSID, IClassFactory*>>& classes,
                        const ServeRules& rules) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
  std::vector<DWORD> cookies;
  for (const auto& [clsid, factory] : classes) {
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
      return 2;
    cookies.push_back(cookie);
  }
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto idleSince = started;
  bool served = false;
  // Before its first object it waits longer: on a loaded machine the
  // activating client may take a while between connecting and asking.
  const auto firstIdleEnds = std::max<std::chrono::milliseconds>(rules.idleEnds, std::chrono::seconds(10));
  while (!(rules.stop && *rules.stop) && Clock::now() - started < rules.limit) {
    if (rules.alsoWaitOn && *rules.alsoWaitOn)
      MsgWaitForMultipleObjects(1, rules.alsoWaitOn, FALSE, 3000, QS_ALLINPUT);
    else
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (*rules.objects > 0 || (rules.locks && *rules.locks > 0)) {
      idleSince = Clock::now();
      served = true;
    } else if (rules.idleEnds.count() > 0 && Clock::now() - idleSince > (served ? rules.idleEnds : firstIdleEnds)) {
      break;
    }
  }
  for (DWORD cookie : cookies) CoRevokeClassObject(cookie);
  CoUninitialize();
  return 0;
}

}  // namespace fvtest
