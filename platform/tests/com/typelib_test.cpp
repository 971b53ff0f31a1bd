/*
 * Tests the platform's type library support: each test writes a plain-text library description
 * into its temporary root, loads it with LoadTypeLib, and checks it through ITypeLib or through
 * the registry keys that registration writes. The first two tests cover loading and the errors for
 * bad or missing files. The rest pair each register call with an unregister call and check what is
 * left, machine-wide in HKEY_CLASSES_ROOT or per user under HKEY_CURRENT_USER. LibHolder releases
 * each loaded library even when an ASSERT returns early.
 */
#include "platform/typelib.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "fvtest/registry_dump.h"

namespace {

using fvtest::DumpRegistry;
using fvtest::KeyExists;
using fvtest::ReadString;

// These match GUIDs in kLibrary: the library, the dual IDemo and the custom IRaw. They are used to
// build and look up registry key names.
constexpr const wchar_t* kLibId = L"{7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01}";
constexpr const wchar_t* kDualIid = L"{7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A02}";
constexpr const wchar_t* kCustomIid = L"{7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A03}";

// The library line gives a GUID, a major.minor version, a hex LCID (409 is read as 0x409) and an
// optional quoted text in which a doubled quote stands for one quote. Interface lines are marked
// dual or custom, and implements lines belong to the coclass above them.
constexpr const char* kLibrary =
    "# a library with one automation interface\n"
    "library DemoLib {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.0 409 \"Demo 1.0 \"\"Type\"\" Library\"\n"
    "importlib QRNHAL.tlb\n"
    "\n"
    "interface IDemo {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A02} dual \"IDemo Interface\"\n"
    "interface IRaw {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A03} custom\n"
    "coclass Demo {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A04} \"Demo Class\"\n"
    "  implements IDemo {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A02} default\n"
    "  implements IQRNHAL {5E0C2650-7A41-4B1D-9C3E-0F2650A10001}\n";

class TypeLibTest : public fvtest::RootTest {
 protected:
  // The text is written in binary mode, so newlines reach the parser unchanged. The function
  // returns the wide path that LoadTypeLib and the registry checks use.
  std::wstring Write(const std::string& name, const std::string& text) {
    const std::string path = m_root.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return fvp::WidePath(path);
  }
};

struct LibHolder {
  ITypeLib* p = nullptr;
  ~LibHolder() {
    if (p) p->Release();
  }
};

TEST_F(TypeLibTest, LoadsTheLibrarysOwnDescription) {
  LibHolder lib;
  ASSERT_EQ(LoadTypeLib(Write("demo.tlb", kLibrary).c_str(), &lib.p), S_OK);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib.p->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(fvp::GuidToString(attr->guid), kLibId);
  EXPECT_EQ(attr->lcid, 0x409u);
  EXPECT_EQ(attr->syskind, FvNativeSysKind());
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  lib.p->ReleaseTLibAttr(attr);
  // There are three type infos: IDemo, IRaw and Demo. The importlib and implements lines add none.
  EXPECT_EQ(lib.p->GetTypeInfoCount(), 3u);
  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(lib.p->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::wstring(name), L"DemoLib");
  EXPECT_EQ(std::wstring(doc), L"Demo 1.0 \"Type\" Library");
  SysFreeString(name);
  SysFreeString(doc);
  // Index 1 is IRaw, the second in file order. It has no quoted text, so its doc comes back null
  // rather than empty.
  ASSERT_EQ(lib.p->GetDocumentation(1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::wstring(name), L"IRaw");
  EXPECT_EQ(doc, nullptr);
  SysFreeString(name);
  // Index 3 is one past the last type info.
  EXPECT_EQ(lib.p->GetDocumentation(3, &name, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);
}

// Each text breaks a single rule. The cases are: no library line, a second library line, a GUID
// without braces, a version without a minor part, a minor part too large, a non-hex LCID, an
// unterminated quote, an unknown trailing word, an unknown line kind, an unknown interface kind,
// implements with no coclass, and two quoted texts. Every one must give TYPE_E_INVALIDSTATE and no
// library.
TEST_F(TypeLibTest, MalformedTextsAreRefused) {
  const char* cases[] = {
      "",
      "importlib x.tlb\n",
      "library A {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.0 0\nlibrary B "
      "{7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.0 0\n",
      "library A 7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01 1.0 0\n",
      "library A {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1 0\n",
      "library A {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.70000 0\n",
      "library A {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.0 xyz\n",
      "library A {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.0 0 \"open\n",
      "library A {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.0 0 flags\n",
      "library A {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.0 0\nmodule M\n",
      "library A {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.0 0\ninterface I "
      "{7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A02} remote\n",
      "library A {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.0 0\nimplements I "
      "{7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A02}\n",
      "library A {7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A01} 1.0 0\ncoclass C "
      "{7C1E0A55-3D2B-4F19-A6E8-2B9D4C7F1A04} \"a\" \"b\"\n",
  };
  int index = 0;
  for (const char* text : cases) {
    LibHolder lib;
    EXPECT_EQ(LoadTypeLib(Write("bad" + std::to_string(index++) + ".tlb", text).c_str(), &lib.p),
              TYPE_E_INVALIDSTATE)
        << text;
    EXPECT_EQ(lib.p, nullptr);
  }
  LibHolder lib;
  // A missing file gives a different error than a malformed one.
  EXPECT_EQ(LoadTypeLib(fvp::WidePath(m_root.Path() + "/missing.tlb").c_str(), &lib.p),
            TYPE_E_CANTLOADLIBRARY);
}

TEST_F(TypeLibTest, RegistrationWritesTheLibraryAndItsAutomationInterfaces) {
  const std::wstring path = Write("demo.tlb", kLibrary);
  const auto before = DumpRegistry();
  LibHolder lib;
  ASSERT_EQ(LoadTypeLib(path.c_str(), &lib.p), S_OK);
  ASSERT_EQ(RegisterTypeLib(lib.p, path.c_str(), nullptr), S_OK);

  const std::wstring version = std::wstring(L"TypeLib\\") + kLibId + L"\\1.0";
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, version, nullptr), L"Demo 1.0 \"Type\" Library");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, version + L"\\FLAGS", nullptr), L"0");
  // With no help directory passed, HELPDIR is the directory of the library file.
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, version + L"\\HELPDIR", nullptr), fvp::WidePath(m_root.Path()));
  // The per-LCID subkey is named for the pointer size of the running build.
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, version + (sizeof(void*) == 8 ? L"\\409\\win64" : L"\\409\\win32"),
                       nullptr),
            path);
  const std::wstring iface = std::wstring(L"Interface\\") + kDualIid;
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, iface, nullptr), L"IDemo");
  for (const wchar_t* key : {L"\\ProxyStubClsid", L"\\ProxyStubClsid32"})
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, iface + key, nullptr), L"{00020424-0000-0000-C000-000000000046}");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, iface + L"\\TypeLib", nullptr), kLibId);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, iface + L"\\TypeLib", L"Version"), L"1.0");
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"Interface\\") + kCustomIid));
  // Machine-wide: nothing in the user's classes.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\TypeLib"));

  GUID libId;
  CLSIDFromString(kLibId, &libId);
  ASSERT_EQ(UnRegisterTypeLib(libId, 1, 0, 0x409, FvNativeSysKind()), S_OK);
  const auto after = DumpRegistry();
  // Every GUID in this file shares the prefix 7C1E0A55, so no dumped line may contain it once the
  // library is unregistered.
  for (const auto& line : after) EXPECT_EQ(line.find("7C1E0A55"), std::string::npos) << line;
  // Unregistering a version that is already gone fails instead of succeeding twice.
  EXPECT_EQ(UnRegisterTypeLib(libId, 1, 0, 0x409, FvNativeSysKind()), TYPE_E_REGISTRYACCESS);
}

TEST_F(TypeLibTest, UnregistrationLeavesOtherVersionsAndOwnersAlone) {
  std::string second = kLibrary;
  // The same text at version 2.0: " 1.0 409" is 8 characters, so exactly the version field is
  // replaced.
  second.replace(second.find(" 1.0 409"), 8, " 2.0 409");
  const std::wstring one = Write("one.tlb", kLibrary), two = Write("two.tlb", second);
  LibHolder lib1, lib2;
  ASSERT_EQ(LoadTypeLib(one.c_str(), &lib1.p), S_OK);
  ASSERT_EQ(LoadTypeLib(two.c_str(), &lib2.p), S_OK);
  ASSERT_EQ(RegisterTypeLib(lib1.p, one.c_str(), L"/help"), S_OK);
  ASSERT_EQ(RegisterTypeLib(lib2.p, two.c_str(), L"/help"), S_OK);
  GUID libId;
  CLSIDFromString(kLibId, &libId);
  ASSERT_EQ(UnRegisterTypeLib(libId, 1, 0, 0x409, FvNativeSysKind()), S_OK);
  const std::wstring lib = std::wstring(L"TypeLib\\") + kLibId;
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, lib + L"\\1.0"));
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, lib + L"\\2.0\\HELPDIR", nullptr), L"/help");
  // The interface key names the version registered last, which removes it.
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, std::wstring(L"Interface\\") + kDualIid + L"\\TypeLib", L"Version"),
            L"2.0");
  // Once 2.0 is removed as well, the library's GUID key itself is gone.
  ASSERT_EQ(UnRegisterTypeLib(libId, 2, 0, 0x409, FvNativeSysKind()), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, lib));
}

TEST_F(TypeLibTest, PerUserRegistrationStaysInTheUsersClasses) {
  const std::wstring path = Write("demo.tlb", kLibrary);
  LibHolder lib;
  ASSERT_EQ(LoadTypeLib(path.c_str(), &lib.p), S_OK);
  // Per-user registration writes under HKEY_CURRENT_USER's Software\Classes and nothing under the
  // machine's classes. Unregistering for the user removes the GUID key there.
  ASSERT_EQ(RegisterTypeLibForUser(lib.p, path.c_str(), nullptr), S_OK);
  const std::wstring version = std::wstring(L"Software\\Classes\\TypeLib\\") + kLibId + L"\\1.0";
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, version));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::wstring(L"Software\\Classes\\TypeLib\\") + kLibId));
  GUID libId;
  CLSIDFromString(kLibId, &libId);
  ASSERT_EQ(UnRegisterTypeLibForUser(libId, 1, 0, 0x409, FvNativeSysKind()), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, std::wstring(L"Software\\Classes\\TypeLib\\") + kLibId));
}

}  // namespace
