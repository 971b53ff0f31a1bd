// The class library's COM objects: object roots for both threading models,
// interface maps, the object wrappers (plain, without module lock, contained
// and aggregated), creators, the class factory, CComCoClass, IDispatchImpl
// and connection points. Header-only, so each deliverable (32-bit ones
// included) carries its own copy; the module classes are in atlbase.h.
//
// Contract (what code written for the class library relies on):
// - A COM class derives from CComObjectRootEx<ThreadModel>, its interfaces
//   and, to be creatable, CComCoClass<T, &CLSID>; it lists its interfaces in
//   BEGIN_COM_MAP/COM_INTERFACE_ENTRY.../END_COM_MAP. The first entry is
//   the object's IUnknown. It is made through CComObject<T> (which holds a
//   module lock while it lives) or, when aggregated, CComAggObject<T>,
//   whose own IUnknown is the inner unknown and whose interfaces delegate
//   to the outer one.
// - Creation (CComCreator): the object is made, FinalConstruct runs (with
//   an extra reference under DECLARE_PROTECT_FINAL_CONSTRUCT), then the
//   interface is queried; a failure of either destroys the object (its
//   FinalRelease runs) and is returned. Destruction runs FinalRelease.
// - CComCoClass makes a class aggregatable (DECLARE_AGGREGATABLE) unless
//   it says DECLARE_NOT_AGGREGATABLE (then an outer unknown gives
//   CLASS_E_NOAGGREGATION). The class factory refuses an outer unknown
//   with an interface other than IUnknown (CLASS_E_NOAGGREGATION); its
//   LockServer counts in the module's lock count.
// - CComSingleThreadModel counts references plainly and has no object
//   lock (the apartment serialises calls); CComMultiThreadModel counts
//   atomically and Lock() is a real critical section.
// - IDispatch declares no operation here (nothing calls Invoke), so
//   IDispatchImpl only supplies the dual interface as a base.
// - Connection points: IConnectionPointContainerImpl answers
//   FindConnectionPoint from BEGIN_CONNECTION_POINT_MAP; each
//   IConnectionPointImpl keeps its sinks (queried for the outgoing
//   interface; CONNECT_E_CANNOTCONNECT without it) in a dynamic array.
//   Advise gives cookies from 1; Unadvise releases the sink
//   (CONNECT_E_NOCONNECTION for a cookie that names none); the sinks left
//   are released with the object. The connection point's AddRef and
//   Release count on its object. Enumerations answer E_NOTIMPL.
//
// Divisions: connection-point interfaces; interface maps; object roots; object
// wrappers; creators; class factory; CComCoClass; IDispatchImpl; connection
// points.
#pragma once

#include <climits>
#include <new>
#include <vector>

#include "platform/atlbase.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/unknown.h"

// ---- Connection-point interfaces --------------------------------------------------
struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;

struct IConnectionPoint : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;

 protected:
  ~IConnectionPoint() = default;
};
FV_DECLARE_UUID(IConnectionPoint, "B196B286-BAB4-101A-B69C-00AA00341D07")
inline constexpr IID IID_IConnectionPoint = __uuidof(IConnectionPoint);

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};
FV_DECLARE_UUID(IConnectionPointContainer, "B196B284-BAB4-101A-B69C-00AA00341D07")
inline constexpr IID IID_IConnectionPointContainer = __uuidof(IConnectionPointContainer);

constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);

// ---- Interface maps ------------------------------------------------------------------
// One interface of a class: its identifier and how to reach it from the
// object (a static_cast chain, so no pointer arithmetic on fake objects).
struct _ATL_INTMAP_ENTRY {
  const IID* piid;  // null ends the map
  IUnknown* (*pfnGet)(void* pThis);
};

namespace fvp::atl {
inline HRESULT InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (const _ATL_INTMAP_ENTRY* entry = entries; entry->piid; ++entry) {
    if (iid == IID_IUnknown || iid == *entry->piid) {
      IUnknown* found = entry->pfnGet(pThis);
      found->AddRef();
      *ppv = found;
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}
}  // namespace fvp::atl

#define BEGIN_COM_MAP(x)                                                                                \
 public:                                                                                                \
  using _ComMapClass = x;                                                                               \
  IUnknown* _GetRawUnknown() { return _GetEntries()[0].pfnGet(static_cast<void*>(this)); }              \
  IUnknown* GetUnknown() { return _GetRawUnknown(); }                                                   \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) {                                       \
    return ::fvp::atl::InternalQueryInterface(static_cast<void*>(this), _GetEntries(), iid, ppvObject); \
  }                                                                                                     \
  static const _ATL_INTMAP_ENTRY* _GetEntries() {                                                       \
    static const _ATL_INTMAP_ENTRY _entries[] = {
#define COM_INTERFACE_ENTRY_IID(iid, I) \
  {&(iid), [](void* p) -> IUnknown* { return static_cast<I*>(static_cast<_ComMapClass*>(p)); }},
#define COM_INTERFACE_ENTRY(I) COM_INTERFACE_ENTRY_IID(__uuidof(I), I)
// Answers interface I through the base I2 (for an interface reachable by
// two paths, such as IDispatch of a dual interface).
#define COM_INTERFACE_ENTRY2(I, I2) \
  {&__uuidof(I), [](void* p) -> IUnknown* { return static_cast<I2*>(static_cast<_ComMapClass*>(p)); }},
#define END_COM_MAP()                            \
  { nullptr, nullptr }                           \
  }                                              \
  ;                                              \
  return _entries;                               \
  }                                              \
  ULONG STDMETHODCALLTYPE AddRef() override = 0;  \
  ULONG STDMETHODCALLTYPE Release() override = 0; \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override = 0;

// ---- Object roots ----------------------------------------------------------------------
class CComObjectRootBase {
 public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  HRESULT _AtlInitialConstruct() { return S_OK; }
  HRESULT _AtlFinalConstruct() { return S_OK; }
  void _AtlFinalRelease() {}
  void SetVoid(void*) {}
  void InternalFinalConstructAddRef() {}
  void InternalFinalConstructRelease() {}
  static void WINAPI ObjectMain(bool /*bStarting*/) {}

  ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
  ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
  HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) {
    return m_pOuterUnknown->QueryInterface(iid, ppvObject);
  }

  LONG m_dwRef = 0;                     // references of a plain object
  IUnknown* m_pOuterUnknown = nullptr;  // the controlling unknown of a contained one
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  using _ThreadModel = ThreadModel;
  using _CritSec = typename ThreadModel::AutoCriticalSection;

  ULONG InternalAddRef() { return static_cast<ULONG>(ThreadModel::Increment(&m_dwRef)); }
  ULONG InternalRelease() { return static_cast<ULONG>(ThreadModel::Decrement(&m_dwRef)); }
  void Lock() { m_critsec.Lock(); }
  void Unlock() { m_critsec.Unlock(); }

  // Holds the object's lock for a scope.
  class ObjectLock {
   public:
    explicit ObjectLock(CComObjectRootEx* p) : m_p(p) { m_p->Lock(); }
    ~ObjectLock() { m_p->Unlock(); }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

   private:
    CComObjectRootEx* m_p;
  };

 private:
  _CritSec m_critsec;
};

// Keeps an object alive while its FinalConstruct hands out and takes back
// references to itself.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()                   \
  void InternalFinalConstructAddRef() { InternalAddRef(); } \
  void InternalFinalConstructRelease() { InternalRelease(); }

// ---- Object wrappers --------------------------------------------------------------------
namespace fvp::atl {
inline void ModuleLock() {
  if (_pAtlModule) _pAtlModule->Lock();
}
inline void ModuleUnlock() {
  if (_pAtlModule) _pAtlModule->Unlock();
}
// A count no release brings to zero again while the destructor runs.
constexpr LONG kDestroying = -(INT32_MAX / 2);
}  // namespace fvp::atl

namespace fvp::atl {
// A plain object of class Base: it counts its own references and deletes
// itself; with `holdsModule` it holds a module lock while it lives.
template <class Base, bool holdsModule>
class StandaloneObject : public Base {
 public:
  StandaloneObject() {
    if (holdsModule) ModuleLock();
  }
  virtual ~StandaloneObject() {
    this->m_dwRef = kDestroying;
    this->FinalRelease();
    this->_AtlFinalRelease();
    if (holdsModule) ModuleUnlock();
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG count = this->InternalRelease();
    if (count == 0) delete this;
    return count;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }
};

// Runs the construction steps of a new object (FinalConstruct and the
// class library's hooks), protected by an extra reference when asked.
template <class T>
HRESULT ConstructObject(T* p, void* pv) {
  p->SetVoid(pv);
  p->InternalFinalConstructAddRef();
  HRESULT hr = p->_AtlInitialConstruct();
  if (SUCCEEDED(hr)) hr = p->FinalConstruct();
  if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
  p->InternalFinalConstructRelease();
  return hr;
}
}  // namespace fvp::atl

template <class Base>
class CComObject : public fvp::atl::StandaloneObject<Base, true> {
 public:
  using _BaseClass = Base;
  explicit CComObject(void* = nullptr) {}
  // A new object with no reference yet (FinalConstruct has run).
  static HRESULT WINAPI CreateInstance(CComObject<Base>** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) CComObject<Base>();
    if (!p) return E_OUTOFMEMORY;
    const HRESULT hr = fvp::atl::ConstructObject(p, nullptr);
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }
};

// Objects that must not keep the module alive (class objects).
template <class Base>
class CComObjectNoLock : public fvp::atl::StandaloneObject<Base, false> {
 public:
  explicit CComObjectNoLock(void* = nullptr) {}
};

// The object inside an aggregate: every IUnknown call goes to the outer one.
template <class Base>
class CComContainedObject : public Base {
 public:
  explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->OuterAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return this->OuterRelease(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {
    return this->OuterQueryInterface(iid, ppvObject);
  }
};

// The aggregated object: its own IUnknown is the inner unknown the outer
// object holds; the contained object answers the interfaces.
template <class contained>
class CComAggObject : public IUnknown,
                      public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
  using Root = CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS>;

 public:
  explicit CComAggObject(void* pv) : m_contained(pv) { fvp::atl::ModuleLock(); }
  virtual ~CComAggObject() {
    this->m_dwRef = fvp::atl::kDestroying;
    FinalRelease();
    fvp::atl::ModuleUnlock();
  }
  HRESULT _AtlInitialConstruct() { return m_contained._AtlInitialConstruct(); }
  HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }
  HRESULT _AtlFinalConstruct() { return m_contained._AtlFinalConstruct(); }
  void FinalRelease() {
    m_contained.FinalRelease();
    m_contained._AtlFinalRelease();
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG count = this->InternalRelease();
    if (count == 0) delete this;
    return count;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (iid == IID_IUnknown) {
      *ppvObject = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, ppvObject);
  }

  CComContainedObject<contained> m_contained;
};

// ---- Creators ----------------------------------------------------------------------------
template <class T1>
class CComCreator {
 public:
  // `pv` is the outer unknown (or, for a class factory, its creator).
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    T1* p = new (std::nothrow) T1(pv);
    if (!p) return E_OUTOFMEMORY;
    HRESULT hr = fvp::atl::ConstructObject(p, pv);
    if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete p;
    return hr;
  }
};

template <HRESULT hr>
class CComFailCreator {
 public:
  static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return hr;
  }
};

// The first creator without an outer unknown, the second with one.
template <class T1, class T2>
class CComCreator2 {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
  }
};

#define DECLARE_AGGREGATABLE(x) \
 public:                        \
  using _CreatorClass = CComCreator2<CComCreator<CComObject<x>>, CComCreator<CComAggObject<x>>>;
#define DECLARE_NOT_AGGREGATABLE(x) \
 public:                            \
  using _CreatorClass = CComCreator2<CComCreator<CComObject<x>>, CComFailCreator<CLASS_E_NOAGGREGATION>>;
#define DECLARE_CLASSFACTORY_EX(cf) \
 public:                            \
  using _ClassFactoryCreatorClass = CComCreator<CComObjectNoLock<cf>>;
#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(CComClassFactory)

// ---- Class factory --------------------------------------------------------------------------
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  virtual ~CComClassFactory() = default;

  HRESULT STDMETHODCALLTYPE CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
    if (!ppvObj) return E_POINTER;
    *ppvObj = nullptr;
    if (pUnkOuter && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    if (!m_pfnCreateInstance) return E_FAIL;
    return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
    if (fLock)
      fvp::atl::ModuleLock();
    else
      fvp::atl::ModuleUnlock();
    return S_OK;
  }
  // The creator of the class's objects, handed in by CComCreator.
  void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

  _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

// ---- CComCoClass ---------------------------------------------------------------------------
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
 public:
  DECLARE_CLASSFACTORY()
  DECLARE_AGGREGATABLE(T)
  static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
  static LPCWSTR WINAPI GetObjectDescription() { return nullptr; }
  template <class Q>
  static HRESULT CreateInstance(IUnknown* punkOuter, Q** pp) {
    return T::_CreatorClass::CreateInstance(punkOuter, __uuidof(Q), reinterpret_cast<void**>(pp));
  }
  template <class Q>
  static HRESULT CreateInstance(Q** pp) {
    return T::_CreatorClass::CreateInstance(nullptr, __uuidof(Q), reinterpret_cast<void**>(pp));
  }
};

// ---- IDispatchImpl ----------------------------------------------------------------------------
// The dual interface T with its type library's identity; IDispatch's own
// operations are not declared on this platform (see unknown.h).
template <class T, const IID* piid = &__uuidof(T), const GUID* plibid = &GUID_NULL, WORD wMajor = 1,
          WORD wMinor = 0>
class IDispatchImpl : public T {
 public:
  static const IID& GetDispatchIID() { return *piid; }
  static const GUID& GetTypeLibID() { return *plibid; }

 protected:
  ~IDispatchImpl() = default;
};

// ---- Connection points ---------------------------------------------------------------------------
// Sinks by cookie (index + 1); a removed sink leaves an empty slot.
class CComDynamicUnkArray {
 public:
  CComDynamicUnkArray() = default;
  CComDynamicUnkArray(const CComDynamicUnkArray&) = delete;
  CComDynamicUnkArray& operator=(const CComDynamicUnkArray&) = delete;

  // The cookie of the stored sink; 0 when memory runs out.
  DWORD Add(IUnknown* pUnk) {
    for (std::size_t i = 0; i < m_sinks.size(); ++i) {
      if (!m_sinks[i]) {
        m_sinks[i] = pUnk;
        return static_cast<DWORD>(i + 1);
      }
    }
    try {
      m_sinks.push_back(pUnk);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return static_cast<DWORD>(m_sinks.size());
  }
  // The sink of a cookie, taken out; null when the cookie names none.
  IUnknown* Remove(DWORD dwCookie) {
    if (dwCookie == 0 || dwCookie > m_sinks.size()) return nullptr;
    IUnknown* sink = m_sinks[dwCookie - 1];
    m_sinks[dwCookie - 1] = nullptr;
    return sink;
  }
  int GetSize() const { return static_cast<int>(m_sinks.size()); }
  IUnknown* GetAt(int index) const { return m_sinks[static_cast<std::size_t>(index)]; }
  IUnknown** begin() { return m_sinks.data(); }
  IUnknown** end() { return m_sinks.data() + m_sinks.size(); }

 private:
  std::vector<IUnknown*> m_sinks;
};

// Finds the connection point of one outgoing interface in an object.
template <const IID* piid>
class _ICPLocator {
 public:
  virtual IConnectionPoint* _GetConnectionPoint() = 0;

 protected:
  ~_ICPLocator() = default;
};

// The connection point for *piid of the object T (a base of T).
template <class T, const IID* piid, class CDV = CComDynamicUnkArray>
class IConnectionPointImpl : public _ICPLocator<piid> {
 public:
  IConnectionPointImpl() : m_point(this) {}
  IConnectionPointImpl(const IConnectionPointImpl&) = delete;
  IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;
  IConnectionPoint* _GetConnectionPoint() override { return &m_point; }

 protected:
  ~IConnectionPointImpl() {
    for (IUnknown*& sink : m_vec)
      if (IUnknown* held = sink) {
        sink = nullptr;
        held->Release();
      }
  }

  CDV m_vec;  // the advised sinks

 private:
  T* Owner() { return static_cast<T*>(this); }

  class Point final : public IConnectionPoint {
   public:
    explicit Point(IConnectionPointImpl* owner) : m_owner(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
      *ppv = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_owner->Owner()->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_owner->Owner()->Release(); }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override {
      if (!pIID) return E_POINTER;
      *pIID = *piid;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
      if (!ppCPC) return E_POINTER;
      return m_owner->Owner()->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
    }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
      if (!pUnkSink || !pdwCookie) return E_POINTER;
      *pdwCookie = 0;
      IUnknown* sink = nullptr;
      if (FAILED(pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&sink))) || !sink)
        return CONNECT_E_CANNOTCONNECT;
      m_owner->Owner()->Lock();
      const DWORD cookie = m_owner->m_vec.Add(sink);
      m_owner->Owner()->Unlock();
      if (cookie == 0) {
        sink->Release();
        return CONNECT_E_ADVISELIMIT;
      }
      *pdwCookie = cookie;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override {
      m_owner->Owner()->Lock();
      IUnknown* sink = m_owner->m_vec.Remove(dwCookie);
      m_owner->Owner()->Unlock();
      if (!sink) return CONNECT_E_NOCONNECTION;
      sink->Release();
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override {
      if (ppEnum) *ppEnum = nullptr;
      return E_NOTIMPL;
    }

   private:
    IConnectionPointImpl* m_owner;
  };

  Point m_point;
};

struct _ATL_CONNMAP_ENTRY {
  const IID* piid;  // null ends the map
  IConnectionPoint* (*pfnGet)(void* pThis);
};

#define BEGIN_CONNECTION_POINT_MAP(x)             \
 public:                                          \
  using _CPMapClass = x;                          \
  static const _ATL_CONNMAP_ENTRY* GetConnMap() { \
    static const _ATL_CONNMAP_ENTRY _entries[] = {
#define CONNECTION_POINT_ENTRY(iid)                                                                 \
  {&(iid), [](void* p) -> IConnectionPoint* {                                                       \
     return static_cast<_ICPLocator<&(iid)>*>(static_cast<_CPMapClass*>(p))->_GetConnectionPoint(); \
   }},
#define END_CONNECTION_POINT_MAP() \
  { nullptr, nullptr }             \
  }                                \
  ;                                \
  return _entries;                 \
  }

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    for (const _ATL_CONNMAP_ENTRY* entry = T::GetConnMap(); entry->piid; ++entry) {
      if (*entry->piid == riid) {
        IConnectionPoint* point = entry->pfnGet(static_cast<void*>(static_cast<T*>(this)));
        point->AddRef();
        *ppCP = point;
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }

 protected:
  ~IConnectionPointContainerImpl() = default;
};
