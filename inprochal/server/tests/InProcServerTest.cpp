// FV2650IP.so as COM and its hosts use it: its exports, registration (as
// regsvr32 does it, and per user), creation through the registry with each
// face and aggregation, unloading, and the diagnostics sink's life.
#include <dirent.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fvstandin/recording_logger.h"
#include "fvtest/outer_unknown.h"
#include "fvtest/registry_dump.h"
#include "fvtest/temp_root.h"
#include "hal/QRNHAL.h"
#include "inproc/QRNModule.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/loader.h"
#include "platform/registrar.h"
#include "platform/registry.h"
#include "platform/typelib.h"

namespace {

// Identifiers as registry key text, braces included, compared verbatim with what registration
// writes; kAppId matches the server's appId and kCategory matches CATID_QRNSourceModules.
const std::wstring kClass = L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10020}";
const std::wstring kAppId = L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10022}";
const std::wstring kTypeLib = L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10021}";
const std::wstring kCategory = L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10046}";

// The library as built, beside the test binaries; the copy test loads a renamed copy instead.
std::string LibraryPath() { return fvtest::BinDir() + "/FV2650IP.so"; }

// The names a shared library exports: the defined global symbols of its
// dynamic symbol table.
std::set<std::string> DynamicExports(const std::string& path) {
  // The whole file is read into memory; an unreadable file gives an empty vector, which the size
  // check below turns into an empty set.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // Only the 64-bit ELF layout is read: header, then section table at e_shoff.
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    // Only the dynamic symbol table counts; its sh_link gives the section holding the symbol
    // names.
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const char* strings = file.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
    // The entry count is the section size over the entry size; entry 0 is undefined and falls out
    // by the SHN_UNDEF test.
    for (std::size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
      const unsigned bind = ELF64_ST_BIND(symbols[s].st_info);
      // Undefined symbols are imports and local ones are not visible, so only defined global or
      // weak symbols count as exports.
      if (symbols[s].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
        names.insert(strings + symbols[s].st_name);
    }
  }
  return names;
}

using fvtest::KeyExists;
using fvtest::ReadString;

// Both hives as text lines.
std::set<std::string> DumpAll() {
  // A set makes the comparison ignore line order.
  const auto lines = fvtest::DumpRegistry();
  return {lines.begin(), lines.end()};
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..".
int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

using RegisterFn = HRESULT (*)();
using InstallFn = HRESULT (*)(BOOL, LPCWSTR);
using CanUnloadFn = HRESULT (*)();

class InProcServer : public fvtest::RootTest {
 protected:
  // Each test joins the multithreaded apartment; TearDown's CoUninitialize pairs with it.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override {
    // InProcClass nulls m_module after its own FreeLibrary, so the library is not freed twice
    // here.
    if (m_module) FreeLibrary(m_module);
    CoUninitialize();
  }

  // Loads the library (or a copy) for the registration calls, as regsvr32 does.
  void Load(const std::string& path = LibraryPath()) {
    m_module = LoadLibraryW(fvp::WideFromUtf8(path).c_str());
    ASSERT_NE(m_module, nullptr) << fvp::LastLinuxCause();
  }
  template <class Fn>
  Fn Export(const char* name) {
    // GetProcAddress answers null for a name the library does not export.
    return reinterpret_cast<Fn>(GetProcAddress(m_module, name));
  }
  HRESULT Register() { return Export<RegisterFn>("DllRegisterServer")(); }
  HRESULT Unregister() { return Export<RegisterFn>("DllUnregisterServer")(); }
  // DllInstall takes the install flag and a command line; the per-user test shows which command
  // lines choose per-user registration.
  HRESULT Install(BOOL install, LPCWSTR commandLine) {
    return Export<InstallFn>("DllInstall")(install, commandLine);
  }

  HMODULE m_module = nullptr;
};

// A set comparison fails on an extra export as well as a missing one, so every other symbol must
// stay hidden while the six keep default visibility.
TEST_F(InProcServer, ExportsExactlyItsSixEntryPoints) {
  EXPECT_EQ(DynamicExports(LibraryPath()),
            (std::set<std::string>{"DllMain", "DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                                   "DllUnregisterServer", "DllInstall"}));
}

TEST_F(InProcServer, RegistrationWritesTheScriptsAndTheTypeLibraryAndUnregistrationRemovesThem) {
  Load();
  // The snapshot before registration is the base the end state is compared with.
  const auto before = DumpAll();
  ASSERT_EQ(Register(), S_OK);
  const std::wstring module = fvp::WidePath(LibraryPath());
  const std::wstring classKey = L"CLSID\\" + kClass;
  // Each row: a key under HKEY_CLASSES_ROOT, a value name (null for the default value) and its
  // expected text.
  struct Value {
    std::wstring key;
    const wchar_t* name;
    std::wstring text;
  } values[] = {
      {L"AppID\\" + kAppId, nullptr, L"FV2650IP"},
      {L"AppID\\FV2650IP.DLL", L"AppID", kAppId},
      {L"QRNHALFV2650InProc.QRNHALFV2650InProc.1", nullptr, L"QRNHALFV2650InProc Class"},
      {L"QRNHALFV2650InProc.QRNHALFV2650InProc.1\\CLSID", nullptr, kClass},
      {L"QRNHALFV2650InProc.QRNHALFV2650InProc", nullptr, L"QRNHALFV2650InProc Class"},
      {L"QRNHALFV2650InProc.QRNHALFV2650InProc\\CLSID", nullptr, kClass},
      {L"QRNHALFV2650InProc.QRNHALFV2650InProc\\CurVer", nullptr, L"QRNHALFV2650InProc.QRNHALFV2650InProc.1"},
      {classKey, nullptr, L"QRNHALFV2650InProc Class"},
      {classKey + L"\\ProgID", nullptr, L"QRNHALFV2650InProc.QRNHALFV2650InProc.1"},
      {classKey + L"\\VersionIndependentProgID", nullptr, L"QRNHALFV2650InProc.QRNHALFV2650InProc"},
      {classKey + L"\\InprocServer32", nullptr, module},
      {classKey + L"\\InprocServer32", L"ThreadingModel", L"Both"},
      {classKey + L"\\TypeLib", nullptr, kTypeLib},
      {L"TypeLib\\" + kTypeLib + L"\\1.0", nullptr, L"QRNHALFV2650InProc 1.0 Type Library"},
      {L"TypeLib\\" + kTypeLib + L"\\1.0\\409\\win64", nullptr, module},
      {L"TypeLib\\" + kTypeLib + L"\\1.0\\FLAGS", nullptr, L"0"},
      {L"TypeLib\\" + kTypeLib + L"\\1.0\\HELPDIR", nullptr, fvp::WidePath(fvtest::BinDir())},
  };
  // The key is streamed on a mismatch so the failing row is named.
  for (const Value& v : values)
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, v.key, v.name), v.text) << fvp::Utf8FromWide(v.key);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, classKey + L"\\Programmable"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, classKey + L"\\Implemented Categories\\" + kCategory));
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, classKey, L"AppID"), L"<none>");
  // A machine registration leaves the user's classes untouched.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID"));
  // A second registration changes nothing.
  const auto registered = DumpAll();
  // Registration must be repeatable: the dump after a second call equals the first.
  ASSERT_EQ(Register(), S_OK);
  EXPECT_EQ(DumpAll(), registered);

  ASSERT_EQ(Unregister(), S_OK);
  // What stays: the keys the scripts never remove, the type libraries' key,
  // and the machine's class roots it was made with.
  auto expected = before;
  // Adding these to the first snapshot means every other key registration wrote must be gone.
  for (const char* kept : {"HKLM\\Software", "HKLM\\Software\\Classes", "HKLM\\Software\\Classes\\AppID",
                           "HKLM\\Software\\Classes\\CLSID", "HKLM\\Software\\Classes\\Interface",
                           "HKLM\\Software\\Classes\\TypeLib"})
    expected.insert(kept);
  EXPECT_EQ(DumpAll(), expected);
  // Unregistering again finds nothing to remove.
  EXPECT_EQ(Unregister(), S_OK);
}

TEST_F(InProcServer, InstallPerUserOnlyForTheWordUser) {
  Load();
  struct Case {
    const wchar_t* commandLine;
    bool perUser;
    // Machine-wide after a per-user one too: the user's CLSID and TypeLib
    // roots it leaves draw nothing into the user's classes.
  } cases[] = {{L"USER", true},  {L"users", false}, {nullptr, false},
               {L"", false},     {L"user", true},   {nullptr, false}};
  // Each case installs and uninstalls with the same command line, so the next case starts from an
  // empty registration.
  for (const Case& c : cases) {
    ASSERT_EQ(Install(TRUE, c.commandLine), S_OK);
    const std::wstring classKey = L"Software\\Classes\\CLSID\\" + kClass + L"\\InprocServer32";
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, classKey), c.perUser);
    EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, classKey), !c.perUser);
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\TypeLib\\" + kTypeLib), c.perUser);
    // HKEY_CLASSES_ROOT shows both hives, so the threading model reads the same whichever hive was
    // written.
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"CLSID\\" + kClass + L"\\InprocServer32", L"ThreadingModel"),
              L"Both");
    ASSERT_EQ(Install(FALSE, c.commandLine), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + kClass));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\" + kTypeLib));
    // Starting at true shows the call reset the flag rather than left it untouched.
    bool perUser = true;
    AtlGetPerUserRegistration(&perUser);
    EXPECT_FALSE(perUser);  // restored after the call
  }
}

TEST_F(InProcServer, ACopyUnderAnotherNameRegistersItsOwnPath) {
  // The directory has a space and the file another name, so the written path must be whole and
  // taken from the loaded module.
  const std::string copy = m_root.Path() + "/lib dir/OtherName.so";
  std::filesystem::create_directories(m_root.Path() + "/lib dir");
  std::filesystem::copy_file(LibraryPath(), copy);
  Load(copy);
  ASSERT_EQ(Register(), S_OK);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"CLSID\\" + kClass + L"\\InprocServer32", nullptr),
            fvp::WidePath(copy));
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"TypeLib\\" + kTypeLib + L"\\1.0\\409\\win64", nullptr),
            fvp::WidePath(copy));
  // The configuration plug-in is looked for beside the copy.
  CComPtr<IQRNUIModule> ui;
  // Creation goes through the registry, which now names the copy.
  ASSERT_EQ(CoCreateInstance(CLSID_QRNHALFV2650InProc, nullptr, CLSCTX_INPROC_SERVER, IID_IQRNUIModule,
                             reinterpret_cast<void**>(&ui.p)),
            S_OK);
  CComBSTR plugin;
  ASSERT_EQ(ui->DLLPath(&plugin), S_OK);
  // The plug-in's file name is fixed; only its directory follows the library.
  EXPECT_EQ(std::wstring(plugin), fvp::WidePath(m_root.Path() + "/lib dir/FV2650CFG.dll"));
}

// Registers the library and then unloads it, so each test creates through COM's own loading from
// the registry.
class InProcClass : public InProcServer {
 protected:
  void SetUp() override {
    InProcServer::SetUp();
    Load();
    ASSERT_EQ(Register(), S_OK);
    // exchange clears m_module so TearDown does not free the library again.
    FreeLibrary(std::exchange(m_module, nullptr));
  }
};

TEST_F(InProcClass, FrontEndsCreateItByTheClassAndReachEveryFace) {
  CComPtr<IUnknown> object;
  ASSERT_EQ(CoCreateInstance(CLSID_QRNHALFV2650InProc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object.p)),
            S_OK);
  CComQIPtr<IQRNHAL> hal(object.p);
  CComQIPtr<IQRNModule> module(object.p);
  CComQIPtr<IQRNMemMgr> memory(object.p);
  CComQIPtr<IQRNUIModule> ui(object.p);
  ASSERT_TRUE(hal && module && memory && ui);
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p)), S_OK);
  // COM_INTERFACE_ENTRY2 maps IDispatch to the IQRNHAL face; equal pointers show it.
  EXPECT_EQ(static_cast<void*>(dispatch.p), static_cast<void*>(hal.p));  // the IQRNHAL face
  CComPtr<IUnknown> identity;
  ASSERT_EQ(ui->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity.p)), S_OK);
  // Every face answers the same IUnknown, the identity COM compares objects by.
  EXPECT_EQ(identity.p, object.p);
  CComPtr<ITypeLib> none;
  // An interface absent from the COM map answers E_NOINTERFACE.
  EXPECT_EQ(object->QueryInterface(IID_ITypeLib, reinterpret_cast<void**>(&none.p)), E_NOINTERFACE);

  // Both Control slots are the one operation: the list of service classes.
  for (int face = 0; face < 2; ++face) {
    BSTR list = nullptr;
    CComVariant in, out;
    // Face 1 calls through IQRNModule, face 0 through IQRNHAL; both end in raw_Control.
    const HRESULT hr = face ? module->Control(QRNHAL_CC_GET_SCANNERS, nullptr, &list, &in, &out)
                            : hal->Control(QRNHAL_CC_GET_SCANNERS, nullptr, &list, &in, &out);
    EXPECT_EQ(hr, S_OK);
    ASSERT_NE(list, nullptr);
    // 33 is the length of the opening tag compared.
    EXPECT_EQ(std::wstring(list).substr(0, 33), L"<HALIDList ScannerModel=\"FV2650\">");
    SysFreeString(list);
  }
  LONG status = 0;
  // Locking answers E_NOTIMPL, and Read without a lock answers QRNHAL_E_NOT_LOCKED.
  EXPECT_EQ(hal->LockScanner(1, &status, 10), E_NOTIMPL);
  EXPECT_EQ(hal->Read(nullptr, nullptr, 3), QRNHAL_E_NOT_LOCKED);
}

// An outer object that aggregates the class: its own identity, the inner
// unknown kept, every other interface from the inner object.
using Outer = fvtest::OuterUnknown;

TEST_F(InProcClass, CanBeAggregated) {
  Outer outer;
  // Created with an outer unknown, the object hands back its inner unknown, which the outer keeps
  // in m_inner.
  ASSERT_EQ(CoCreateInstance(CLSID_QRNHALFV2650InProc, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.m_inner)),
            S_OK);
  ASSERT_NE(outer.m_inner, nullptr);
  IQRNHAL* hal = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IQRNHAL, reinterpret_cast<void**>(&hal)), S_OK);
  // The face's AddRef goes to the outer object, so its count goes up to 2 and back to 1 after the
  // two releases.
  EXPECT_EQ(outer.m_refs, 2u);  // the face counts on the outer object
  IUnknown* identity = nullptr;
  ASSERT_EQ(hal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  // IUnknown asked of an inner face gives the outer object.
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  hal->Release();
  EXPECT_EQ(outer.m_refs, 1u);
  // An aggregate asks for IUnknown only.
  IUnknown* other = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_QRNHALFV2650InProc, &outer, CLSCTX_INPROC_SERVER, IID_IQRNHAL,
                             reinterpret_cast<void**>(&other)),
            CLASS_E_NOAGGREGATION);
  // Releasing the inner unknown ends the inner object.
  outer.m_inner->Release();
}

TEST_F(InProcClass, UnloadsOnlyWithoutLiveObjects) {
  CComPtr<IQRNHAL> hal;
  ASSERT_EQ(CoCreateInstance(CLSID_QRNHALFV2650InProc, nullptr, CLSCTX_INPROC_SERVER, IID_IQRNHAL,
                             reinterpret_cast<void**>(&hal.p)),
            S_OK);
  // COM loaded the library for the creation; its handle gives the export to call directly.
  HMODULE loaded = GetModuleHandleW(L"FV2650IP.so");
  ASSERT_NE(loaded, nullptr);
  auto canUnload = reinterpret_cast<CanUnloadFn>(GetProcAddress(loaded, "DllCanUnloadNow"));
  // A live object keeps the lock count above zero.
  EXPECT_EQ(canUnload(), S_FALSE);
  CComPtr<IClassFactory> factory;
  // Holding only the class factory does not block unloading: after the object's release the answer
  // is S_OK.
  ASSERT_EQ(CoGetClassObject(CLSID_QRNHALFV2650InProc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory.p)),
            S_OK);
  hal.Release();
  EXPECT_EQ(canUnload(), S_OK);
  // LockServer raises the lock count that ServerCanUnloadNow checks after the proxy part.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(InProcClass, AProxyOfItsOwnKeepsTheLibraryMapped) {
  // This process registered no IQRNHAL proxy: the library's went in, so the
  // library stays mapped after COM lets it go.
  {
    CComPtr<IQRNHAL> hal;
    ASSERT_EQ(CoCreateInstance(CLSID_QRNHALFV2650InProc, nullptr, CLSCTX_INPROC_SERVER, IID_IQRNHAL,
                               reinterpret_cast<void**>(&hal.p)),
              S_OK);
  }
  // DllCanUnloadNow answers S_OK, yet the pin taken in RegisterProxyStub keeps the mapping.
  CoFreeUnusedLibraries();
  EXPECT_NE(GetModuleHandleW(L"FV2650IP.so"), nullptr);
}

TEST_F(InProcClass, UnloadsWhenTheProcessHasItsOwnProxy) {
  // The process's own registration goes in first, so the library's RegisterQRNHALInterface does
  // not answer S_OK and the library is not pinned.
  ASSERT_EQ(RegisterQRNHALInterface(), S_OK);
  {
    CComPtr<IQRNHAL> hal;
    ASSERT_EQ(CoCreateInstance(CLSID_QRNHALFV2650InProc, nullptr, CLSCTX_INPROC_SERVER, IID_IQRNHAL,
                               reinterpret_cast<void**>(&hal.p)),
              S_OK);
  }
  CoFreeUnusedLibraries();
  // With nothing pinning it, the unused library is unmapped.
  EXPECT_EQ(GetModuleHandleW(L"FV2650IP.so"), nullptr);
}

TEST_F(InProcClass, DiagnosticsSinkRunsFromTheClassObjectUntilTheLibraryMayUnload) {
  // A diagnostics configuration in the test root: the recording logger, and level 7 for the
  // feature the HAL object logs under.
  const std::string folder = m_root.Path() + "/ProgramData/Quendrale/Diagnostics";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/DiagConfig.txt")
      << "logger = " << FV_RECORDING_LOGGER << "\n[FV2650IPHAL]\nCQRNHALScannerInProc Interface = 7\n";
  fvstandin::ClearRecordedLines();
  // Counted before the first class-object request, which starts the sink.
  const int threads = ThreadCount();
  CComPtr<IQRNHAL> hal;
  ASSERT_EQ(CoCreateInstance(CLSID_QRNHALFV2650InProc, nullptr, CLSCTX_INPROC_SERVER, IID_IQRNHAL,
                             reinterpret_cast<void**>(&hal.p)),
            S_OK);
  // The sink's thread exists once creation has asked for the class object.
  EXPECT_GT(ThreadCount(), threads);
  hal.Release();
  std::vector<std::wstring> lines;
  // Each record becomes company, feature and message so it can be found as one text line.
  for (const auto& line : fvstandin::RecordedLines())
    lines.push_back(line.company + L" " + line.feature + L" " + line.message);
  // Construction and, on release, destruction of the object are both logged.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      L"Quendrale FV2650IPHAL.CQRNHALScannerInProc Interface ctor<FV2650IP>"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      L"Quendrale FV2650IPHAL.CQRNHALScannerInProc Interface ~ctor(FV2650IP)"),
            lines.end());
  // With no object left the library may unload, so ServerCanUnloadNow stops the sink and its
  // thread ends.
  CoFreeUnusedLibraries();
  // A thread that has ended leaves the task list a moment later.
  for (int i = 0; i < 200 && ThreadCount() != threads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Back at the starting count, the sink's thread is gone.
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
