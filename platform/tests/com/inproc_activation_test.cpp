/*
 * Tests how in-process classes are found and served: the fixture library is registered under the
 * class key, then CoCreateInstance, CoGetClassObject and CoRegisterClassObject are called, and
 * CoFreeUnusedLibraries or the end of an apartment is checked by whether the module is still
 * loaded. Each test runs inside a single-threaded apartment that SetUp opens and TearDown closes,
 * so a test that ends the apartment itself must open it again. AnswerOf shows who served a
 * request: 42 comes from the fixture library, a Factory's own number from a class object of this
 * process, and -1 from a failed request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "com/inproc.h"
#include "fvtest/temp_root.h"
#include "inproc_test_support.h"
#include "platform/env.h"
#include "platform/loader.h"

namespace {

using comtest::AnswerOf;
using comtest::Factory;
using comtest::FixturePath;
using comtest::RegisterInproc;

class InprocActivation : public fvtest::RootTest {
 protected:
  // ASSERT_EQ wants S_OK, so a thread that still has an apartment open fails here with S_FALSE
  // instead of running nested.
  void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
  void TearDown() override { CoUninitialize(); }
  // Looks the module up by its file name alone, which is why callers pass the bare library name
  // and not the fixture path.
  static bool Loaded(const wchar_t* file) { return GetModuleHandleW(file) != nullptr; }
};

TEST_F(InprocActivation, ServerLibraryIsLoadedThroughTheRegistryAndUnloadedWhenItAllows) {
  // The "Both" written here is what InprocThreadingModel reads back below.
  RegisterInproc(FixturePath("ComFixServer.so"), L"Both");
  IComFixThing* thing = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ComFixThing, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IComFixThing),
                             reinterpret_cast<void**>(&thing)),
            S_OK);
  EXPECT_EQ(thing->Answer(), 42);
  EXPECT_EQ(fvp::com::InprocThreadingModel(CLSID_ComFixThing), L"Both");
  EXPECT_EQ(AnswerOf(CLSCTX_ALL), 42);  // the library is loaded once, whatever asks

  // A live object keeps the library.
  CoFreeUnusedLibraries();
  // The library is asked whether it may go and answers no while thing holds a reference.
  ASSERT_TRUE(Loaded(L"ComFixServer.so"));
  EXPECT_EQ(thing->Answer(), 42);
  thing->Release();

  // So does a server lock.
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_ComFixThing, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // After the factory is released, only this lock keeps the library.
  factory->LockServer(TRUE);
  factory->Release();
  CoFreeUnusedLibraries();
  ASSERT_TRUE(Loaded(L"ComFixServer.so"));
  ASSERT_EQ(CoGetClassObject(CLSID_ComFixThing, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // A second factory is needed to undo the lock because the first was released; after this nothing
  // holds the library.
  factory->LockServer(FALSE);
  factory->Release();

  CoFreeUnusedLibraries();
  EXPECT_FALSE(Loaded(L"ComFixServer.so"));
  // And it comes back on the next request.
  EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), 42);
  EXPECT_TRUE(Loaded(L"ComFixServer.so"));
}

TEST_F(InprocActivation, LastApartmentLeavingAsksEveryLibrary) {
  // A null model writes no ThreadingModel value, and InprocThreadingModel then gives an empty
  // string.
  RegisterInproc(FixturePath("ComFixServer.so"), nullptr);
  EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), 42);
  EXPECT_EQ(fvp::com::InprocThreadingModel(CLSID_ComFixThing), L"");
  ASSERT_TRUE(Loaded(L"ComFixServer.so"));
  // Closes the apartment SetUp opened; being the last one on the thread, it makes every loaded
  // library be asked, and this one agrees to go.
  CoUninitialize();
  EXPECT_FALSE(Loaded(L"ComFixServer.so"));
  ASSERT_EQ(CoInitialize(nullptr), S_OK);  // for TearDown
}

// One way of registering the class badly, with the HRESULT that both CoGetClassObject and
// CoCreateInstance must return for it.
struct Broken {
  const char* what;
  std::function<void()> registration;
  HRESULT expected;
};

TEST_F(InprocActivation, ClassesThatCannotBeServedFailWithTheirCause) {
  const Broken cases[] = {
      {"no class key", [] {}, REGDB_E_CLASSNOTREG},
      {"empty library name", [] { RegisterInproc(L""); }, REGDB_E_CLASSNOTREG},
      {"no such file", [] { RegisterInproc(FixturePath("Nowhere.so")); },
       HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {"no DllGetClassObject", [] { RegisterInproc(FixturePath("ComFixNoEntry.so")); }, CO_E_ERRORINDLL},
      {"DllGetClassObject refuses", [] { RegisterInproc(FixturePath("ComFixRefuse.so")); },
       CLASS_E_CLASSNOTAVAILABLE},
      {"library named by a number",
       [] {
         // Writes a REG_DWORD as the default value, where the library name should be a string, so
         // the read fails with REGDB_E_READREGDB.
         HKEY h = nullptr;
         RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{6E1B2C07-5D1A-4F4B-9E38-0C5A71D2B010}\\InprocServer32",
                         0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
         DWORD n = 1;
         RegSetValueExW(h, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
         RegCloseKey(h);
       },
       REGDB_E_READREGDB},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty CLSID key, which is the whole setup of the first case.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID");
    c.registration();
    // A nonzero sentinel shows that a failing call clears the out pointer rather than leaving it
    // as it was.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoGetClassObject(CLSID_ComFixThing, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object),
              c.expected);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(1);
    // CLSCTX_SERVER also allows a local server, yet the result matches the in-process one.
    EXPECT_EQ(CoCreateInstance(CLSID_ComFixThing, nullptr, CLSCTX_SERVER, IID_IUnknown, &object), c.expected);
    EXPECT_EQ(object, nullptr);
  }
  // A library without entry points is not kept; one that refused is, until
  // it allows unloading.
  EXPECT_FALSE(Loaded(L"ComFixNoEntry.so"));
  // The refusing library stays until CoFreeUnusedLibraries asks it.
  EXPECT_TRUE(Loaded(L"ComFixRefuse.so"));
  CoFreeUnusedLibraries();
  EXPECT_FALSE(Loaded(L"ComFixRefuse.so"));
  // A null out pointer gives E_POINTER, not the READREGDB error of the registration the last case
  // left behind, so it is checked first.
  EXPECT_EQ(CoGetClassObject(CLSID_ComFixThing, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, nullptr),
            E_POINTER);
}

TEST_F(InprocActivation, ClassObjectsOfThisProcessComeFirst) {
  RegisterInproc(FixturePath("ComFixServer.so"));
  // Lives on the stack and counts its references, so it must have none left when it goes out of
  // scope.
  Factory mine(7);
  DWORD cookie = 0;
  ASSERT_EQ(
      CoRegisterClassObject(CLSID_ComFixThing, &mine, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
      S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), 7);
  EXPECT_EQ(AnswerOf(CLSCTX_LOCAL_SERVER), -1);  // registered for in-process requests only
  // The registered class object answered, so the library was never loaded.
  EXPECT_FALSE(Loaded(L"ComFixServer.so"));
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // Revoking drops every reference COM took on the factory.
  EXPECT_EQ(mine.refs, 0u);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  // With the registration gone, the request falls back to the library named in the registry.
  EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), 42);

  // A local server's multiple-use registration serves its own process as
  // well; a separate one serves only requests for a local server.
  struct Case {
    DWORD flags;
    LONG inproc, local;
  };
  // A local-server registration with REGCLS_MULTIPLEUSE also serves in-process requests (7, 7);
  // MULTI_SEPARATE and SINGLEUSE leave them to the library (42, 7).
  for (const Case& c :
       {Case{REGCLS_MULTIPLEUSE, 7, 7}, Case{REGCLS_MULTI_SEPARATE, 42, 7}, Case{REGCLS_SINGLEUSE, 42, 7}}) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(CoRegisterClassObject(CLSID_ComFixThing, &mine, CLSCTX_LOCAL_SERVER, c.flags, &cookie), S_OK);
    EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), c.inproc);
    EXPECT_EQ(AnswerOf(CLSCTX_LOCAL_SERVER), c.local);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  }
  EXPECT_EQ(mine.refs, 0u);

  // Nothing resumes a suspended registration; a context must be given.
  EXPECT_EQ(CoRegisterClassObject(CLSID_ComFixThing, &mine, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
            E_INVALIDARG);
  // CLSCTX_REMOTE_SERVER is refused just as a suspended registration is.
  EXPECT_EQ(
      CoRegisterClassObject(CLSID_ComFixThing, &mine, CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE, &cookie),
      E_INVALIDARG);
  // Neither refused call kept a reference.
  EXPECT_EQ(mine.refs, 0u);
}

TEST_F(InprocActivation, AnOuterObjectReachesOnlyInProcessClasses) {
  Factory mine(7);
  DWORD cookie = 0;
  ASSERT_EQ(
      CoRegisterClassObject(CLSID_ComFixThing, &mine, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
      S_OK);
  // Created with answer 1 and given one reference that the test itself holds until the end.
  comtest::Thing* outer = new comtest::Thing(1);
  outer->AddRef();
  IUnknown* inner = nullptr;
  ASSERT_EQ(
      CoCreateInstance(CLSID_ComFixThing, outer, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&inner)),
      S_OK);
  // The outer pointer reaches the registered factory unchanged.
  EXPECT_EQ(mine.lastOuter, outer);
  inner->Release();
  CoRevokeClassObject(cookie);

  // A class that only a local server could give cannot be aggregated.
  EXPECT_EQ(CoCreateInstance(CLSID_ComFixThing, outer, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);
  // The library refuses aggregation itself.
  RegisterInproc(FixturePath("ComFixServer.so"));
  // The fixture library returns CLASS_E_NOAGGREGATION itself when it is given an outer object.
  EXPECT_EQ(CoCreateInstance(CLSID_ComFixThing, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);
  outer->Release();
}

// A request that arrives while the library is asked whether it may go waits
// for the answer and then gets a library that stays loaded for it.
TEST_F(InprocActivation, RequestDuringTheUnloadQuestionGetsALoadedLibrary) {
  RegisterInproc(FixturePath("ComFixServer.so"));
  EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), 42);
  // 300 ms, with the request 100 ms into it, so the request arrives while CoFreeUnusedLibraries on
  // the other thread still waits for its answer.
  fvp::EnvSet("COMFIX_UNLOAD_DELAY_MS", "300");
  std::thread freeing([] { CoFreeUnusedLibraries(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  IComFixThing* thing = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ComFixThing, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IComFixThing),
                             reinterpret_cast<void**>(&thing)),
            S_OK);
  freeing.join();
  ASSERT_TRUE(Loaded(L"ComFixServer.so"));
  EXPECT_EQ(thing->Answer(), 42);
  thing->Release();
  // Cleared so that the last CoFreeUnusedLibraries is not delayed.
  fvp::EnvSet("COMFIX_UNLOAD_DELAY_MS", std::nullopt);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(Loaded(L"ComFixServer.so"));  // every load was balanced
}

TEST_F(InprocActivation, ConcurrentFirstRequestsLoadTheLibraryOnce) {
  RegisterInproc(FixturePath("ComFixServer.so"));
  std::vector<std::thread> threads;
  // Eight threads of 50 requests each, 400 requests in all, race to load the library first.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      // These threads join the multithreaded apartment; the test thread stays in its own
      // single-threaded one.
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
      for (int i = 0; i < 50; ++i) ASSERT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), 42);
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(Loaded(L"ComFixServer.so"));
  CoFreeUnusedLibraries();
  // One call unloads it, which only works if the 400 requests left no extra load behind.
  EXPECT_FALSE(Loaded(L"ComFixServer.so"));
}

}  // namespace
