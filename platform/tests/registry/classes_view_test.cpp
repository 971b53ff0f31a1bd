// HKEY_CLASSES_ROOT: the user's Software\Classes over the machine's.
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "reg_helpers.h"

namespace {

using regtest::Create;
using regtest::GetSz;
using regtest::Key;
using regtest::SetSz;

// SetUp fills both hives so that AppID\{A} exists on both sides with a value each side shares and
// one only the machine has, while CLSID\{M} and AppID\{U} exist on one side only; the tests read
// and write through HKEY_CLASSES_ROOT and check where data landed with MachineValue and UserValue.
class ClassesViewTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    // Machine: AppID\{A} (LocalService), CLSID\{M}. User: AppID\{A} (own
    // LocalService), AppID\{U}.
    Key k;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\AppID\\{A}", k), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(k.get(), L"LocalService", L"machine"), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(k.get(), L"OnlyMachine", L"m"), ERROR_SUCCESS);
    Key m;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{M}", m), ERROR_SUCCESS);
    Key u;
    // The user's key is spelled {a}; the tests reach it as {A}, so key names match without regard
    // to case.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Classes\\AppID\\{a}", u), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(u.get(), L"LocalService", L"user"), ERROR_SUCCESS);
    Key u2;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Classes\\AppID\\{U}", u2), ERROR_SUCCESS);
  }

  // Reads straight from the machine hive, outside the merged view; "<no key>" tells a missing key
  // apart from a missing value, which GetSz gives as an empty string.
  std::wstring MachineValue(const wchar_t* path, const wchar_t* name) {
    Key k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, k.put()) != ERROR_SUCCESS) return L"<no key>";
    return GetSz(k.get(), name);
  }
  // Same as MachineValue, for the current user's hive.
  std::wstring UserValue(const wchar_t* path, const wchar_t* name) {
    Key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, k.put()) != ERROR_SUCCESS) return L"<no key>";
    return GetSz(k.get(), name);
  }
};

TEST_F(ClassesViewTest, ReadsSeeTheUsersValueFirstAndBothSetsOfKeys) {
  Key appId;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_READ, appId.put()), ERROR_SUCCESS);
  // Each AppID subkey is listed once: {A} appears only in the user's spelling {a}, and the
  // user-only {U} follows.
  EXPECT_EQ(regtest::SubKeys(appId.get()), (std::vector<std::wstring>{L"{a}", L"{U}"}));
  Key a;
  ASSERT_EQ(RegOpenKeyExW(appId.get(), L"{A}", 0, KEY_READ, a.put()), ERROR_SUCCESS);
  // The user's LocalService hides the machine's, while OnlyMachine, which only the machine has,
  // still shows through.
  EXPECT_EQ(GetSz(a.get(), L"LocalService"), L"user");
  EXPECT_EQ(GetSz(a.get(), L"OnlyMachine"), L"m");
  EXPECT_EQ(regtest::ValueNames(a.get()), (std::vector<std::wstring>{L"LocalService", L"OnlyMachine"}));
  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(a.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Values of the merged key are counted once per name: LocalService and OnlyMachine make 2, not
  // 3.
  EXPECT_EQ(values, 2u);
  // The machine's roots, which the user's AppID shares.
  EXPECT_EQ(regtest::SubKeys(HKEY_CLASSES_ROOT),
            (std::vector<std::wstring>{L"AppID", L"CLSID", L"Interface", L"TypeLib"}));
  // CLSID\{M} exists only in the machine's classes, yet opens through the merged root.
  Key m;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{M}", 0, KEY_READ, m.put()), ERROR_SUCCESS);
}

TEST_F(ClassesViewTest, WritesGoWhereTheKeyExistsAndNewKeysToTheMachine) {
  Key a, m, u;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID\\{A}", 0, KEY_ALL_ACCESS, a.put()), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(a.get(), L"Written", L"1"), ERROR_SUCCESS);
  // {A} exists in the user's classes, so the write lands there and the machine's {A} stays without
  // it.
  EXPECT_EQ(UserValue(L"Software\\Classes\\AppID\\{A}", L"Written"), L"1");
  EXPECT_EQ(MachineValue(L"Software\\Classes\\AppID\\{A}", L"Written"), L"");

  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{M}", 0, KEY_ALL_ACCESS, m.put()), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(m.get(), L"Written", L"2"), ERROR_SUCCESS);
  // {M} exists only on the machine side, so its write goes to the machine hive.
  EXPECT_EQ(MachineValue(L"Software\\Classes\\CLSID\\{M}", L"Written"), L"2");

  // New keys: below a machine key (or the root) in the machine's classes,
  // below a key only the user has in the user's.
  Key n1, n2, n3;
  // CLSID is a machine key, so the new {NEW}\InprocServer32 is made in the machine's classes.
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L"CLSID\\{NEW}\\InprocServer32", n1), ERROR_SUCCESS);
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L"FV2650.Prog", n2), ERROR_SUCCESS);
  // {U} exists only for the user, so Sub is made in the user's classes, and the machine gets no
  // copy.
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L"AppID\\{U}\\Sub", n3), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(n1.get(), L"ThreadingModel", L"Both"), ERROR_SUCCESS);
  EXPECT_EQ(MachineValue(L"Software\\Classes\\CLSID\\{NEW}\\InprocServer32", L"ThreadingModel"), L"Both");
  // An empty default value rather than "<no key>" shows the key was made in the machine hive.
  EXPECT_EQ(MachineValue(L"Software\\Classes\\FV2650.Prog", L""), L"");
  EXPECT_EQ(UserValue(L"Software\\Classes\\AppID\\{U}\\Sub", L""), L"");
  EXPECT_EQ(MachineValue(L"Software\\Classes\\AppID\\{U}\\Sub", L""), L"<no key>");

  // Deletion takes the user's key first, uncovering the machine's.
  ASSERT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"AppID\\{A}"), ERROR_SUCCESS);
  Key again;
  // Once the user's {A} is deleted, the same path opens the machine's key, whose LocalService is
  // "machine".
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID\\{A}", 0, KEY_READ, again.put()), ERROR_SUCCESS);
  EXPECT_EQ(GetSz(again.get(), L"LocalService"), L"machine");
}

TEST(ClassesViewEmpty, FirstRegistrationMakesTheMachineClassesKey) {
  // A fresh root with none of the fixture's data: neither hive has a classes key yet.
  fvtest::TempRoot root;
  Key k;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L"AppID\\{B}", k), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.get(), L"LocalService", L"svc"), ERROR_SUCCESS);
  Key m;
  // The upper-case path still opens the key, so path segments are matched without regard to case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\CLASSES\\AppID\\{B}", 0, KEY_READ, m.put()), ERROR_SUCCESS);
  EXPECT_EQ(GetSz(m.get(), L"LocalService"), L"svc");
}

// As on Windows, the machine's classes have their roots from the start: a
// user's CLSID (left by a per-user registration) never draws a machine-wide
// class into the user's classes.
TEST(ClassesViewEmpty, ANewMachineHiveHasTheClassRoots) {
  fvtest::TempRoot root;
  Key system, user;
  // Creating SYSTEM brings the machine hive into being; the loop then checks that the four class
  // roots came with it.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SYSTEM", system), ERROR_SUCCESS);
  for (const wchar_t* name : {L"AppID", L"CLSID", L"Interface", L"TypeLib"}) {
    Key k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(L"Software\\Classes\\") + name).c_str(), 0,
                            KEY_READ, k.put()),
              ERROR_SUCCESS)
        << fvp::Utf8FromWide(name);
  }
  // The user now has a CLSID of its own, but the machine's CLSID exists too, so the new key below
  // must still go to the machine.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID", user), ERROR_SUCCESS);
  Key n;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L"CLSID\\{NEW}", n), ERROR_SUCCESS);
  Key m;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{NEW}", 0, KEY_READ, m.put()),
            ERROR_SUCCESS);
  Key u;
  // ERROR_FILE_NOT_FOUND shows the user's classes received nothing.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{NEW}", 0, KEY_READ, u.put()),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
