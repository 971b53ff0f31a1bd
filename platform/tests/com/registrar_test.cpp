/*
 * Tests CRegObject, which parses a registration script of root keys, nested keys and s or d values
 * with %NAME% replacements, writes it on StringRegister or ResourceRegister and takes it away
 * again on the matching unregister call. Snapshots from DumpRegistry taken before and after show
 * that unregistering restores the registry exactly and that a script which fails to parse writes
 * nothing at all. NoRemove, ForceRemove and Delete decide which keys survive.
 * AtlSetPerUserRegistration moves what HKCR in a script means between the current user's classes
 * and the machine's. Each test runs in its own root.
 */
#include "platform/registrar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fvtest/temp_root.h"
#include "platform/faults.h"
#include "platform/loader.h"
#include "fvtest/registry_dump.h"

namespace {

using fvtest::DumpRegistry;
using fvtest::KeyExists;
using fvtest::ReadString;

// A class registration of the kind the in-process servers carry.
constexpr const wchar_t* kClassScript =
    LR"(HKCR
{
	QRN%SHORT_NAME%InProc.QRN%SHORT_NAME%InProc.1 = s 'QRN%SHORT_NAME%InProc Class'
	{
		CLSID = s '%CLSID%'
	}
	NoRemove CLSID
	{
		ForceRemove %CLSID% = s 'QRN%SHORT_NAME%InProc Class'
		{
			ProgID = s 'QRN%SHORT_NAME%InProc.QRN%SHORT_NAME%InProc.1'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Both'
			}
			'TypeLib' = s '%TLB_ID%'
			'Implemented Categories'
			{
				%CATEGORY%
			}
		}
	}
	NoRemove AppID
	{
		'%APPID%' = s '%SHORT_NAME%'
		'%SHORT_NAME%.DLL'
		{
			val AppID = s '%APPID%'
			val Flags = d '0x10'
		}
	}
}
)";

// ClassKey builds on this, so it must match what the CLSID replacement puts into the script.
constexpr const wchar_t* kClsid = L"{0D6F3A2E-7B1C-4E55-8C3D-91A0B2C4D5E6}";
constexpr const wchar_t* kAppId = L"{1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D}";

class RegistrarTest : public fvtest::RootTest {
 protected:
  // MODULE holds a quote and braces to show that a replacement is inserted as text and never
  // parsed as script.
  void AddClassReplacements(CRegObject& r) {
    r.AddReplacement(L"SHORT_NAME", L"FV2650");
    r.AddReplacement(L"CLSID", kClsid);
    r.AddReplacement(L"MODULE", L"/opt/it's {odd}/FV2650IP.so");
    r.AddReplacement(L"TLB_ID", L"{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}");
    r.AddReplacement(L"CATEGORY", L"{3C4D5E6F-7081-4293-A4B5-C6D7E8F90A1B}");
    r.AddReplacement(L"APPID", kAppId);
  }
  static std::wstring ClassKey() { return std::wstring(L"CLSID\\") + kClsid; }
};

TEST_F(RegistrarTest, RegisterWritesTheScriptAndUnregisterLeavesTheRegistryAsBefore) {
  // The shared keys as a machine has them, with something of others in
  // them, which must survive.
  for (const wchar_t* key : {L"CLSID\\{99999999-0000-0000-0000-000000000000}", L"AppID"}) {
    // The script marks CLSID and AppID NoRemove, so these shared keys, one holding another class,
    // must still exist after unregistering.
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }
  // Taken after the shared keys exist, so unregistering must return the registry to exactly this
  // state.
  const auto before = DumpRegistry();

  CRegObject r;
  AddClassReplacements(r);
  // On failure the parser's message is streamed into the test output.
  ASSERT_EQ(r.StringRegister(kClassScript), S_OK) << fvp::Utf8FromWide(r.ErrorText());
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"QRNFV2650InProc.QRNFV2650InProc.1", nullptr),
            L"QRNFV2650InProc Class");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"QRNFV2650InProc.QRNFV2650InProc.1\\CLSID", nullptr), kClsid);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, ClassKey() + L"\\InprocServer32", nullptr),
            L"/opt/it's {odd}/FV2650IP.so");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, ClassKey() + L"\\InprocServer32", L"ThreadingModel"), L"Both");
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, ClassKey() + L"\\Programmable"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT,
                        ClassKey() + L"\\Implemented Categories\\{3C4D5E6F-7081-4293-A4B5-C6D7E8F90A1B}"));
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, std::wstring(L"AppID\\") + kAppId, nullptr), L"FV2650");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"AppID\\FV2650.DLL", L"AppID"), kAppId);
  // bytes goes in as the buffer size and comes back as the size read.
  DWORD flags = 0, bytes = sizeof flags;
  EXPECT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, L"AppID\\FV2650.DLL", L"Flags", RRF_RT_REG_DWORD, nullptr, &flags,
                         &bytes),
            ERROR_SUCCESS);
  // The d value in the script is written in hexadecimal and is read back as the same number.
  EXPECT_EQ(flags, 0x10u);

  // Twice over changes nothing (registration runs once per class entry).
  const auto registered = DumpRegistry();
  // The second registration writes the same keys again and changes nothing in the snapshot.
  ASSERT_EQ(r.StringRegister(kClassScript), S_OK);
  EXPECT_EQ(DumpRegistry(), registered);

  ASSERT_EQ(r.StringUnregister(kClassScript), S_OK) << fvp::Utf8FromWide(r.ErrorText());
  EXPECT_EQ(DumpRegistry(), before);
  // Unregistering what is not there is no failure.
  EXPECT_EQ(r.StringUnregister(kClassScript), S_OK);
}

// The keys made here stand for what an older registration left behind: a stale subkey of the
// class, a key the script deletes, and a foreign key in a key the script shares.
TEST_F(RegistrarTest, NoRemoveForceRemoveAndDelete) {
  // Left over from an older registration: a stale subkey of the class, a
  // key the script deletes, and values of others in a key the script shares.
  for (const wchar_t* key :
       {L"CLSID\\{0D6F3A2E-7B1C-4E55-8C3D-91A0B2C4D5E6}\\Stale", L"Old.Thing", L"Shared\\Foreign"}) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }
  constexpr const wchar_t* kScript =
      LR"(HKCR {
    NoRemove CLSID { ForceRemove %CLSID% = s 'New' { InprocServer32 = s 'x.dll' } }
    Delete Old.Thing
    Shared = s 'ours' { val Mine = s '1' }
    NoRemove Kept = s 'kept' { val Mine = s '1' }
  })";
  CRegObject r;
  // Written as lower-case clsid, it still fills %CLSID% in the script.
  r.AddReplacement(L"clsid", kClsid);  // names compare without regard to case
  ASSERT_EQ(r.StringRegister(kScript), S_OK) << fvp::Utf8FromWide(r.ErrorText());
  // ForceRemove cleared the whole class key before writing it again, so the stale subkey is gone.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey() + L"\\Stale"));
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, ClassKey() + L"\\InprocServer32", nullptr), L"x.dll");
  // Delete removes Old.Thing on registration.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Old.Thing"));

  // Another subkey appears below the class key: ForceRemove still takes the
  // whole key away on unregistration.
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (ClassKey() + L"\\Later").c_str(), 0, nullptr, 0, KEY_WRITE,
                            nullptr, &h, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(h);

  // Unregistering removes the whole ForceRemove class key, together with the Later subkey the
  // script never wrote.
  ASSERT_EQ(r.StringUnregister(kScript), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
  // NoRemove keeps the shared CLSID key even after its only subkey has gone.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
  // A key that still holds a key of others stays, without what we wrote.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"Shared\\Foreign"));
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Shared", nullptr), L"<none>");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Shared", L"Mine"), L"<none>");
  // NoRemove keeps the key and its default value; its named values go.
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Kept", nullptr), L"kept");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Kept", L"Mine"), L"<none>");
}

TEST_F(RegistrarTest, ReplacementsAreTextWhateverTheyHold) {
  CRegObject r;
  // The value holds a quote, braces and '=', all of which stay plain text once inserted.
  r.AddReplacement(L"NAME", L"a b' } { = c");
  r.AddReplacement(L"EMPTY", L"");
  r.AddReplacement(L"NAME2", L"first");
  r.AddReplacement(L"NAME2", L"second");  // the later value counts
  ASSERT_EQ(r.StringRegister(
                LR"(HKCR { K%NAME% = s '100%% %NAME%%EMPTY%' { val V = s '%NAME2%' } '%EMPTY%.EXE' })"),
            S_OK)
      << fvp::Utf8FromWide(r.ErrorText());
  // %% becomes a single %, and EMPTY adds nothing, so '%EMPTY%.EXE' becomes the key .EXE.
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Ka b' } { = c", nullptr), L"100% a b' } { = c");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Ka b' } { = c", L"V"), L"second");
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L".EXE"));
  // A null or empty name and a null value are each refused with E_INVALIDARG.
  EXPECT_EQ(r.AddReplacement(nullptr, L"x"), E_INVALIDARG);
  EXPECT_EQ(r.AddReplacement(L"", L"x"), E_INVALIDARG);
  EXPECT_EQ(r.AddReplacement(L"X", nullptr), E_INVALIDARG);
}

// A bad script and a part of the error text it must give.
struct Malformed {
  const wchar_t* script;
  const char* message;  // part of ErrorText
};

TEST_F(RegistrarTest, MalformedScriptsAreRefusedWithoutTouchingTheRegistry) {
  const Malformed cases[] = {
      {L"HKCR { A = s 'x' ", "line 2: expected '}'"},  // the good root is line 1
      {L"HKCR\n{\n  A = s 'x\n}\n", "line 4: a quoted text does not end"},
      {L"HKXX { }", "expected a root key"},
      {L"HKCR A { }", "expected '{' after HKCR"},
      {L"HKCR { A = q 'x' }", "expected the type s or d"},
      {L"HKCR { A = s x }", "expected quoted data"},
      {L"HKCR { A = }", "expected quoted data"},
      {L"HKCR { val = s 'x' }", "expected a value name, found '='"},
      {L"HKCR { val V s 'x' }", "expected '=' after the value name"},
      {L"HKCR { A { val V = d 'ten' } }", "'ten' is no number of 32 bits"},
      {L"HKCR { A { val V = d '4294967296' } }", "'4294967296' is no number"},
      {L"HKCR { A { val V = d '0x' } }", "'0x' is no number"},
      {L"HKCR { %UNKNOWN% }", "no replacement for %UNKNOWN%"},
      {L"HKCR { A%B }", "has no closing '%'"},
      {L"HKCR { '' }", "is empty"},
      {L"HKCR { 'A\\B' }", "holds a '\\'"},
      {L"HKCR { NoRemove ForceRemove A }", "one of NoRemove, ForceRemove and Delete"},
      {L"HKCR { { } }", "expected a key name, found '{'"},
      {L"HKCR { A } }", "expected a root key"},
      {L"HKCR { val V = s 'x' } HKCR", "expected '{' after HKCR, found the end"},
  };
  // A good root first: nothing of it may be written when a later part fails.
  const auto before = DumpRegistry();
  for (const Malformed& c : cases) {
    SCOPED_TRACE(fvp::Utf8FromWide(c.script));
    CRegObject r;
    // Any parse failure returns DISP_E_EXCEPTION, and the good root in front of it is not written
    // either.
    EXPECT_EQ(r.StringRegister((std::wstring(L"HKCR { Good = s 'x' }\n") + c.script).c_str()),
              DISP_E_EXCEPTION);
    EXPECT_THAT(fvp::Utf8FromWide(r.ErrorText()), testing::HasSubstr(c.message));
    // Unregistering parses the same way and fails on the same text.
    EXPECT_EQ(r.StringUnregister(c.script), DISP_E_EXCEPTION);
  }
  EXPECT_EQ(DumpRegistry(), before);
  CRegObject r;
  // A null script is refused with E_INVALIDARG instead of being parsed.
  EXPECT_EQ(r.StringRegister(nullptr), E_INVALIDARG);
}

TEST_F(RegistrarTest, ARegistryFailureIsReturnedWithWhereItHappened) {
  // Only the write of the ThreadingModel value fails, with ERROR_ACCESS_DENIED, which comes back
  // as E_ACCESSDENIED.
  fvp::SetFaultHook([](const fvp::FaultCall& f) -> DWORD {
    return f.valueName == L"ThreadingModel" ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  });
  CRegObject r;
  EXPECT_EQ(r.StringRegister(L"HKCR { A { B { val ThreadingModel = s 'Both' } } }"), E_ACCESSDENIED);
  // The hook is cleared at once; ErrorText keeps the failure, error 5, and the full path of the
  // value.
  fvp::SetFaultHook({});
  EXPECT_THAT(fvp::Utf8FromWide(r.ErrorText()), testing::HasSubstr("error 5 at"));
  EXPECT_THAT(fvp::Utf8FromWide(r.ErrorText()), testing::HasSubstr("\\A\\B\\ThreadingModel"));
}

TEST_F(RegistrarTest, DeepNestingIsRefusedNotACrash) {
  std::wstring script = L"HKCR {";
  // 100000 keys opened one inside another; the parser must refuse the script for being nested too
  // deep.
  for (int i = 0; i < 100000; ++i) script += L" a {";
  CRegObject r;
  EXPECT_EQ(r.StringRegister(script.c_str()), DISP_E_EXCEPTION);
  EXPECT_THAT(fvp::Utf8FromWide(r.ErrorText()), testing::HasSubstr("nest too deep"));
}

TEST_F(RegistrarTest, PerUserRegistrationWritesTheUsersClasses) {
  ASSERT_EQ(AtlSetPerUserRegistration(true), S_OK);
  bool perUser = false;
  ASSERT_EQ(AtlGetPerUserRegistration(&perUser), S_OK);
  EXPECT_TRUE(perUser);
  CRegObject r;
  ASSERT_EQ(r.StringRegister(L"HKCR { NoRemove CLSID { ForceRemove {A} = s 'mine' } }"), S_OK);
  // With per-user registration on, HKCR in the script means HKCU\Software\Classes, and the
  // machine's classes are not touched.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{A}", nullptr), L"mine");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{A}", nullptr), L"<none>");
  ASSERT_EQ(r.StringUnregister(L"HKCR { NoRemove CLSID { ForceRemove {A} = s 'mine' } }"), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{A}"));
  // Turned off again so that HKCR { B } lands in the machine's classes.
  AtlSetPerUserRegistration(false);
  ASSERT_EQ(r.StringRegister(L"HKCR { B }"), S_OK);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\B"));
}

// Not per user, HKCR is the machine's classes, even where the merged view
// would make a new key in the user's (its CLSID there only, as a hive made
// before the machine had class roots), and unregistering leaves the
// user's registration alone.
TEST_F(RegistrarTest, AMachineRegistrationKeepsToTheMachinesClasses) {
  CRegObject r;
  ASSERT_EQ(AtlSetPerUserRegistration(true), S_OK);
  ASSERT_EQ(r.StringRegister(L"HKCR { NoRemove CLSID { ForceRemove {A} = s 'user' } }"), S_OK);
  AtlSetPerUserRegistration(false);
  // Removes the machine's CLSID key so that only the user's exists, the case where the merged view
  // would create the new key in the user's classes.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID");
  ASSERT_EQ(r.StringRegister(L"HKCR { NoRemove CLSID { ForceRemove {A} = s 'machine' } }"), S_OK);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{A}", nullptr), L"machine");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{A}", nullptr), L"user");
  // Unregistering the machine's registration removes only its key; the user's 'user' value stays.
  ASSERT_EQ(r.StringUnregister(L"HKCR { NoRemove CLSID { ForceRemove {A} = s 'machine' } }"), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{A}"));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{A}", nullptr), L"user");
}

TEST_F(RegistrarTest, ScriptsFromAModulesResources) {
  // The same path is passed as MODULE, so the registered server path must equal it.
  const std::wstring library = fvp::WidePath(FV_COM_FIXTURES "/ComFixServer.so");
  HKEY classes = nullptr;  // the script never removes it
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, nullptr, 0, KEY_WRITE, nullptr, &classes, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(classes);
  const auto before = DumpRegistry();
  CRegObject r;
  r.AddReplacement(L"CLSID", L"{11111111-2222-3333-4444-555555555555}");
  r.AddReplacement(L"MODULE", library.c_str());
  // The library is not loaded: it is for the time of the call.
  ASSERT_EQ(r.ResourceRegister(library.c_str(), 101, L"REGISTRY"), S_OK) << fvp::Utf8FromWide(r.ErrorText());
  // GetModuleHandleW gives null, so the library was not left loaded after the call.
  EXPECT_EQ(GetModuleHandleW(L"ComFixServer.so"), nullptr);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32",
                       nullptr),
            library);
  EXPECT_EQ(r.ResourceUnregister(library.c_str(), 101, L"REGISTRY"), S_OK);
  EXPECT_EQ(DumpRegistry(), before);

  // Resource 102 does not exist in the library, so the error comes from the resource lookup.
  EXPECT_EQ(r.ResourceRegister(library.c_str(), 102, L"REGISTRY"),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  // A missing file fails at loading, before any resource is looked up.
  EXPECT_EQ(r.ResourceRegister(L"/nonexistent/x.so", 101, L"REGISTRY"),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));

  // The loaded library registers itself from its own resource.
  HMODULE module = LoadLibraryW(library.c_str());
  ASSERT_NE(module, nullptr);
  // The library's own entry points, called directly, register and unregister it from its own
  // resource.
  auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"CLSID\\{6E1B2C07-5D1A-4F4B-9E38-0C5A71D2B010}\\InprocServer32",
                       nullptr),
            library);
  EXPECT_EQ(unregisterServer(), S_OK);
  EXPECT_EQ(DumpRegistry(), before);
  // Released only after unregistering, so the library is never unloaded while its registration is
  // being removed.
  FreeLibrary(module);

  // A program's own script (a program cannot be loaded as a library).
  WCHAR program[4096];
  // The test program's own path, taken with a 4096-character buffer; a zero length would mean the
  // call failed.
  ASSERT_GT(GetModuleFileNameW(nullptr, program, 4096), 0u);
  // The program carries its own resource 101, which writes 'ComFix Thing' as the class's default
  // value.
  ASSERT_EQ(r.ResourceRegister(program, 101, L"REGISTRY"), S_OK) << fvp::Utf8FromWide(r.ErrorText());
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"CLSID\\{11111111-2222-3333-4444-555555555555}", nullptr),
            L"ComFix Thing");
  EXPECT_EQ(r.ResourceUnregister(program, 101, L"REGISTRY"), S_OK);
  EXPECT_EQ(DumpRegistry(), before);
}

}  // namespace
