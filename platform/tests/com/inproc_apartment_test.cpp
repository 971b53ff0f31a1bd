#include <gtest/gtest.h>

#include <thread>

#include "fvtest/temp_root.h"
#include "inproc_test_support.h"

namespace {

using comtest::AnswerOf;
using comtest::Factory;

// Lookups read the classes view: every test has its own root.
class InprocApartment : public fvtest::RootTest {};

TEST_F(InprocApartment, InitializationRules) {
  // No apartment: nothing that needs one works.
  Factory factory(7);
  DWORD cookie = 1;
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoGetClassObject(CLSID_ComFixThing, CLSCTX_ALL, nullptr, IID_IClassFactory, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_ComFixThing, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(
      CoRegisterClassObject(CLSID_ComFixThing, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
      CO_E_NOTINITIALIZED);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(CoRevokeClassObject(1), CO_E_NOTINITIALIZED);
  CoUninitialize();  // unbalanced: nothing happens

  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);  // counts nothing
  CoUninitialize();
  EXPECT_EQ(
      CoRegisterClassObject(CLSID_ComFixThing, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
      S_OK);
  CoUninitialize();
  // The apartment ended: its registration went with it.
  EXPECT_EQ(factory.refs, 0u);
  EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), -1);

  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  CoUninitialize();
  CoUninitialize();
}

TEST_F(InprocApartment, EachThreadHasItsOwnSingleThreadedApartment) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  Factory factory(7);
  DWORD cookie = 0;
  ASSERT_EQ(
      CoRegisterClassObject(CLSID_ComFixThing, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
      S_OK);
  std::thread other([] {
    EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), -1);                   // no apartment yet
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // this thread's own choice
    // One process, one class table: the object is handed over directly.
    EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), 7);
    CoUninitialize();
  });
  other.join();
  // The other thread's leaving ended nothing of ours.
  EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), 7);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 0u);
  CoUninitialize();
}

TEST_F(InprocApartment, RegistrationsEndWithTheirApartment) {
  Factory sta(1), mta(2);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // keeps the MTA alive
  std::thread registering([&] {
    DWORD cookie = 0;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(
        CoRegisterClassObject(CLSID_ComFixThing, &sta, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    // The thread ends without CoUninitialize.
  });
  registering.join();
  EXPECT_EQ(sta.refs, 0u);
  EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), -1);

  // The MTA's registrations live while any thread is in it.
  std::thread joining([&] {
    DWORD cookie = 0;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(
        CoRegisterClassObject(CLSID_ComFixThing, &mta, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    CoUninitialize();
  });
  joining.join();
  EXPECT_EQ(AnswerOf(CLSCTX_INPROC_SERVER), 2);
  CoUninitialize();
  EXPECT_EQ(mta.refs, 0u);
}

}  // namespace
