// The COM server kit in one process: interface maps, creation, aggregation,
// the object map of an in-process module with its class factory and lock
// count, the threading models and connection points.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/atlbase.h"
#include "platform/atlcom.h"
#include "platform/codec.h"

namespace {

// The interfaces have protected destructors, so an object is released only through Release, never
// deleted through an interface pointer.
struct IKitFirst : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE First(LONG* value) = 0;

 protected:
  ~IKitFirst() = default;
};
FV_DECLARE_UUID(IKitFirst, "0E8B2A51-3C1D-4F6A-9B7E-5A4C3D2E1F01")

struct IKitSecond : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Second(LONG* value) = 0;

 protected:
  ~IKitSecond() = default;
};
FV_DECLARE_UUID(IKitSecond, "0E8B2A51-3C1D-4F6A-9B7E-5A4C3D2E1F02")

// The outgoing interface of the connection point.
struct IKitEvents : IUnknown {
 protected:
  ~IKitEvents() = default;
};
FV_DECLARE_UUID(IKitEvents, "0E8B2A51-3C1D-4F6A-9B7E-5A4C3D2E1F03")
inline constexpr IID IID_IKitEvents = __uuidof(IKitEvents);

inline constexpr CLSID CLSID_KitThing = fvp::GuidLiteral("{0E8B2A51-3C1D-4F6A-9B7E-5A4C3D2E1F10}");
inline constexpr CLSID CLSID_KitSolo = fvp::GuidLiteral("{0E8B2A51-3C1D-4F6A-9B7E-5A4C3D2E1F11}");

// Count FinalRelease calls and set what FinalConstruct returns. They are globals shared by every
// test, so SetUp resets both.
int g_finalReleases = 0;
HRESULT g_constructResult = S_OK;

// Counts references single-threaded. It exposes IKitFirst, the dual IKitSecond with IDispatch
// mapped to it, and one connection point for IKitEvents.
class CKitThing : public CComObjectRootEx<CComSingleThreadModel>,
                  public CComCoClass<CKitThing, &CLSID_KitThing>,
                  public IKitFirst,
                  public IDispatchImpl<IKitSecond>,
                  public IConnectionPointContainerImpl<CKitThing>,
                  public IConnectionPointImpl<CKitThing, &IID_IKitEvents> {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CKitThing)
  COM_INTERFACE_ENTRY(IKitFirst)
  COM_INTERFACE_ENTRY(IKitSecond)
  COM_INTERFACE_ENTRY2(IDispatch, IKitSecond)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CKitThing)
  CONNECTION_POINT_ENTRY(IID_IKitEvents)
  END_CONNECTION_POINT_MAP()

  virtual ~CKitThing() = default;
  // Its result decides creation: on failure CreateInstance destroys the new object, as the
  // failed-construct test checks.
  HRESULT FinalConstruct() { return g_constructResult; }
  // Runs as the object goes, so the counter shows destruction.
  void FinalRelease() { ++g_finalReleases; }
  HRESULT STDMETHODCALLTYPE First(LONG* value) override { return *value = 1, S_OK; }
  HRESULT STDMETHODCALLTYPE Second(LONG* value) override { return *value = 2, S_OK; }
  // Counts only the non-null slots of m_vec, the connection point's sink list.
  int Sinks() {
    int count = 0;
    for (IUnknown* sink : m_vec) count += sink != nullptr;
    return count;
  }
};
// Enters the class in the module's object map, which DllGetClassObject searches by CLSID.
OBJECT_ENTRY_AUTO(CLSID_KitThing, CKitThing)

class CKitSolo : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CKitSolo, &CLSID_KitSolo>,
                 public IKitFirst {
 public:
  // Being not aggregatable makes creation with an outer unknown fail with CLASS_E_NOAGGREGATION,
  // as the aggregation test expects.
  DECLARE_NO_REGISTRY()
  DECLARE_NOT_AGGREGATABLE(CKitSolo)
  BEGIN_COM_MAP(CKitSolo)
  COM_INTERFACE_ENTRY(IKitFirst)
  END_COM_MAP()
  virtual ~CKitSolo() = default;
  HRESULT STDMETHODCALLTYPE First(LONG* value) override { return *value = 3, S_OK; }
};
OBJECT_ENTRY_AUTO(CLSID_KitSolo, CKitSolo)

class CKitModule : public CAtlDllModuleT<CKitModule> {};
// The one module object; TearDown expects its lock count back at zero after every test.
CKitModule g_module;

// An outer object that aggregates a CKitThing and answers IKitFirst itself.
class Outer final : public IUnknown {
 public:
  // Creates the inner object with this as its controlling unknown and asks for IID_IUnknown.
  // m_inner then holds the inner's own unknown.
  HRESULT Init() {
    return CKitThing::_CreatorClass::CreateInstance(this, IID_IUnknown, reinterpret_cast<void**>(&m_inner));
  }
  ~Outer() {
    if (m_inner) m_inner->Release();
  }
  // IUnknown is answered by the outer, so the identity is the outer's. Every other interface is
  // delegated to the inner, whose interfaces count their references on the outer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_inner->QueryInterface(iid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  // Lives on the stack, so the count only tracks references and never frees; tests read m_refs to
  // see who was counted.
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }  // owned by the test
  ULONG m_refs = 1;
  IUnknown* m_inner = nullptr;
};

// A sink that answers the outgoing interface (or, with `answers` false, not).
class Sink final : public IKitEvents {
 public:
  explicit Sink(bool answers = true) : m_answers(answers) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    // IUnknown is always answered, and IKitEvents only when m_answers is set, so a refusing sink
    // makes Advise fail.
    if (iid != IID_IUnknown && (!m_answers || iid != IID_IKitEvents)) return E_NOINTERFACE;
    *ppv = static_cast<IKitEvents*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
  ULONG m_refs = 1;
  bool m_answers;
};

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_finalReleases = 0;
    g_constructResult = S_OK;
  }
  // Every test must release everything that locked the module.
  void TearDown() override { EXPECT_EQ(g_module.GetLockCount(), 0); }
};

TEST_F(KitTest, ClassFactoryOfTheObjectMapMakesObjectsThatHoldTheModule) {
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(g_module.DllGetClassObject(CLSID_KitThing, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  CComPtr<IClassFactory> again;
  ASSERT_EQ(g_module.DllGetClassObject(CLSID_KitThing, IID_IClassFactory, reinterpret_cast<void**>(&again)),
            S_OK);
  // The object map hands out one cached class factory per CLSID.
  EXPECT_EQ(factory.p, again.p);  // made once
  // Seeded non-null to show that a failure writes nullptr to the out pointer.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(g_module.DllGetClassObject(GUID_NULL, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(none, nullptr);
  // Only a live object raises the lock count, here to 1, which makes DllCanUnloadNow answer
  // S_FALSE.
  EXPECT_EQ(g_module.GetLockCount(), 0);  // a class object does not hold the module

  CComPtr<IKitFirst> first;
  ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IKitFirst), reinterpret_cast<void**>(&first)), S_OK);
  EXPECT_EQ(g_module.GetLockCount(), 1);
  EXPECT_EQ(g_module.DllCanUnloadNow(), S_FALSE);

  // One identity; each interface answers; the dual interface's IDispatch.
  CComPtr<IUnknown> a, b;
  ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
  CComPtr<IKitSecond> second;
  ASSERT_EQ(first->QueryInterface(__uuidof(IKitSecond), reinterpret_cast<void**>(&second)), S_OK);
  ASSERT_EQ(second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(a.p, b.p);
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(first->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  // IDispatch maps to the IKitSecond base, so both pointers hold the same address.
  EXPECT_EQ(static_cast<void*>(dispatch.p), static_cast<void*>(second.p));
  void* nothing = reinterpret_cast<void*>(1);
  EXPECT_EQ(first->QueryInterface(IID_IClassFactory, &nothing), E_NOINTERFACE);
  EXPECT_EQ(nothing, nullptr);
  LONG value = 0;
  EXPECT_EQ(second->Second(&value), S_OK);
  EXPECT_EQ(value, 2);

  // LockServer adds to the same count as live objects: 1 plus 1 makes 2, and FALSE takes it back.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(g_module.GetLockCount(), 2);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  first.Release();
  second.Release();
  dispatch.Release();
  a.Release();
  b.Release();
  // Five references reach zero only on the last Release, so FinalRelease ran once. With no objects
  // or locks left, the module can unload.
  EXPECT_EQ(g_finalReleases, 1);
  EXPECT_EQ(g_module.DllCanUnloadNow(), S_OK);
}

TEST_F(KitTest, AFailedFinalConstructDestroysTheObject) {
  g_constructResult = E_OUTOFMEMORY;
  void* object = reinterpret_cast<void*>(1);
  // The failure reaches the caller only after the object is torn down, which runs FinalRelease and
  // clears the out pointer.
  EXPECT_EQ(CKitThing::_CreatorClass::CreateInstance(nullptr, __uuidof(IKitFirst), &object), E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(g_finalReleases, 1);
}

TEST_F(KitTest, AnAggregatedObjectAnswersForItsOuterObject) {
  {
    Outer outer;
    ASSERT_EQ(outer.Init(), S_OK);
    EXPECT_EQ(g_module.GetLockCount(), 1);
    IKitFirst* first = nullptr;
    ASSERT_EQ(outer.QueryInterface(__uuidof(IKitFirst), reinterpret_cast<void**>(&first)), S_OK);
    // The inner passes AddRef to the outer, so the outer's count rises from 1 to 2.
    EXPECT_EQ(outer.m_refs, 2u);  // the interface's reference is the outer object's
    IUnknown* identity = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    // Asking the inner for IUnknown through any of its interfaces yields the outer's identity.
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    first->Release();
    EXPECT_EQ(outer.m_refs, 1u);

    void* pointer = nullptr;
    EXPECT_EQ(CKitSolo::_CreatorClass::CreateInstance(&outer, IID_IUnknown, &pointer), CLASS_E_NOAGGREGATION);

    CComPtr<IClassFactory> factory;
    ASSERT_EQ(
        g_module.DllGetClassObject(CLSID_KitThing, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    // With an outer, a factory accepts only a request for IUnknown; a request for IKitFirst is
    // refused.
    EXPECT_EQ(factory->CreateInstance(&outer, __uuidof(IKitFirst), &pointer), CLASS_E_NOAGGREGATION);
    // Neither refusal made a CKitThing, so FinalRelease has not run.
    EXPECT_EQ(g_finalReleases, 0);
  }
  // Outer's destructor released the inner unknown, which destroyed the aggregated CKitThing.
  EXPECT_EQ(g_finalReleases, 1);  // the outer object released its inner unknown
}

TEST_F(KitTest, ConnectionPointKeepsAndReleasesItsSinks) {
  CComObject<CKitThing>* thing = nullptr;
  ASSERT_EQ(CComObject<CKitThing>::CreateInstance(&thing), S_OK);
  // CComObject::CreateInstance returns the object with a count of zero, so the test takes the
  // first reference itself.
  thing->AddRef();
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(thing->QueryInterface(&container.p), S_OK);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IKitEvents, &point), S_OK);
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(container->FindConnectionPoint(__uuidof(IKitFirst), reinterpret_cast<IConnectionPoint**>(&none)),
            CONNECT_E_NOCONNECTION);
  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IKitEvents);
  CComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(point->GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back.p, container.p);

  Sink first, second, refuser(false);
  // cookie3 starts non-zero to show that a refused Advise sets it to 0.
  DWORD cookie1 = 0, cookie2 = 0, cookie3 = 7;
  ASSERT_EQ(point->Advise(&first, &cookie1), S_OK);
  ASSERT_EQ(point->Advise(&second, &cookie2), S_OK);
  EXPECT_EQ(point->Advise(&refuser, &cookie3), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie3, 0u);
  // Cookies are handed out in order of advice: first got 1, second got 2.
  EXPECT_EQ(cookie1, 1u);
  EXPECT_EQ(cookie2, 2u);
  // The connection point holds one reference to each advised sink, so m_refs goes from 1 to 2 and
  // back on Unadvise.
  EXPECT_EQ(first.m_refs, 2u);
  EXPECT_EQ(thing->Sinks(), 2);
  EXPECT_EQ(point->Unadvise(cookie1), S_OK);
  EXPECT_EQ(first.m_refs, 1u);
  // A cookie already unadvised, or one never given, is refused.
  EXPECT_EQ(point->Unadvise(cookie1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(99), CONNECT_E_NOCONNECTION);

  // The sink still advised goes with the object.
  point.Release();
  back.Release();
  container.Release();
  thing->Release();
  // The last Release of the object dropped the reference it held on the still-advised second sink.
  EXPECT_EQ(second.m_refs, 1u);
}

TEST_F(KitTest, TheMultiThreadedModelCountsAcrossThreads) {
  CComPtr<IKitFirst> solo;
  // CComMultiThreadModel counts with interlocked operations, so 40000 paired AddRef and Release
  // calls from four threads leave the object alive and usable.
  ASSERT_EQ(CKitSolo::CreateInstance(&solo.p), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        solo->AddRef();
        solo->Release();
      }
    });
  for (auto& thread : threads) thread.join();
  LONG value = 0;
  EXPECT_EQ(solo->First(&value), S_OK);
  EXPECT_EQ(value, 3);
}

TEST_F(KitTest, TheFirstSwitchMetIsTheOneCarriedOut) {
  const std::initializer_list<LPCWSTR> words = {L"UnregServer", L"RegServer", L"UnregServerPerUser",
                                                L"RegServerPerUser"};
  struct Case {
    LPCWSTR line;
    int expected;
  };
  // FindFirstSwitch returns the index in words of the first switch on the line, or -1. It matches
  // words whole and case-insensitively after - or /, and skips the program path, whose quotes may
  // hold blanks and escaped quotes. In the doubled-backslash row the quote closes, so -RegServer
  // counts and gives 1.
  for (Case c : {Case{L"/opt/x/FV -Service -RegServer", 1}, Case{L"prog -RegServer -UnregServer", 1},
                 Case{L"prog /unregserver -RegServer", 0}, Case{L"prog -RegServerPerUser", 3},
                 Case{L"prog -RegServerX", -1}, Case{L"/opt/RegServer/prog", -1},
                 Case{L"prog\t-UnregServerPerUser\t", 2},
                 // The program's own path holds no switch, quoted as the platform quotes it.
                 Case{L"\"/opt/a -regserver b/prog\"", -1}, Case{L"\"/opt/RegServer copies/prog\"", -1},
                 Case{L"\"/opt/UnregServer x/prog\" -RegServer", 1}, Case{L"\"/opt/a\\\" /RegServer b/prog\"", -1},
                 Case{L"\"/opt/a\\\\\" -RegServer", 1},
                 Case{L"prog -", -1}, Case{L"", -1}})
    EXPECT_EQ(fvp::atl::FindFirstSwitch(c.line, words), c.expected) << fvp::Utf8FromWide(c.line);
}

}  // namespace
