/*
 * Tests the loader that gives Linux shared objects a Windows-style module API. LoadLibraryW maps
 * ".dll" names to ".so" files and searches the Path folders, then the program's folder.
 * GetProcAddress, GetModuleHandleW/ExW and GetModuleFileNameW answer for loaded modules, and
 * failures set Windows codes read back with GetLastError. Each test builds folders under the
 * fixture's temporary root and copies fixture libraries there. Loads are counted, so tests pair
 * each successful load with FreeLibrary. The SYSFIX_* environment variables read back here are set
 * by the fixture library's entry point on attach and detach.
 */
#include "platform/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures.h"
#include "fvtest/temp_root.h"
#include "platform/env.h"
#include "platform/errors.h"

namespace {

using systest::Wide;

class LoaderTest : public fvtest::RootTest {
 protected:
  std::string Folder(const std::string& name) { return m_root.Path() + "/" + name; }

  // n counts the characters written, without the terminator, so the view takes exactly the name; 0
  // means failure and gives an empty string.
  static std::string FileNameOf(HMODULE module) {
    WCHAR buf[1024];
    DWORD n = GetModuleFileNameW(module, buf, 1024);
    return n ? fvp::Utf8FromWide(std::wstring_view(buf, n)) : std::string();
  }
};

using AnswerFn = int (*)();

// glibc never unloads a library that defines unique symbols (the C++
// library's template statics make them unless built with -fno-gnu-unique);
// what follows an unload cannot be seen then.
#define SKIP_IF_PINNED(name)             \
  if (GetModuleHandleW(name) != nullptr) \
  GTEST_SKIP() << "library stays mapped (unique symbols pin it); unload not observable"

TEST_F(LoaderTest, PlainNamesSearchPathFoldersInOrder) {
  // Only the second folder has the library: it is found there; once the
  // first has it too, the first wins. Empty and quoted entries are fine.
  std::string first = Folder("first"), second = Folder("second with space");
  std::filesystem::create_directories(first);
  std::string inSecond = systest::CopyInto(systest::ModulePath(), second, "FVTESTLD.so");
  // The empty entry between ";;" and the trailing ";" must be skipped, and the quotes must be
  // stripped, so the folder with a space is searched as written.
  fvp::EnvSet("Path", first + ";;\"" + second + "\";");

  // The ".dll" name is looked up as the ".so" copy, which at this point exists only in the second
  // folder.
  HMODULE lib = LoadLibraryW(L"FVTESTLD.dll");
  ASSERT_NE(lib, nullptr) << fvp::LastLinuxCause();
  EXPECT_EQ(FileNameOf(lib), inSecond);
  FreeLibrary(lib);

  std::string inFirst = systest::CopyInto(systest::ModulePath(), first, "FVTESTLD.so");
  lib = LoadLibraryW(L"FVTESTLD.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(FileNameOf(lib), inFirst);
  FreeLibrary(lib);
}

TEST_F(LoaderTest, PlainNamesFallBackToTheProgramsFolder) {
  // The library is placed beside the running executable. The process id keeps the name unique
  // between runs, and the Remove guard deletes the copy even when an ASSERT returns early.
  std::string programDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  std::string name = "SysFixBeside" + std::to_string(::getpid());
  std::string beside = systest::CopyInto(systest::ModulePath(), programDir, name + ".so");
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } cleanup{beside};
  // Path names only a folder that is never created, so the load can succeed only through the
  // program's-folder fallback; the upper-case ".DLL" must map too.
  fvp::EnvSet("Path", Folder("empty"));

  HMODULE lib = LoadLibraryW(Wide(name + ".DLL").c_str());
  ASSERT_NE(lib, nullptr) << fvp::LastLinuxCause();
  EXPECT_EQ(FileNameOf(lib), beside);
  FreeLibrary(lib);
}

TEST_F(LoaderTest, NamesMapToSharedObjects) {
  // A path is taken as it stands ("\" separators, ".dll" mapped); a name
  // without extension gets one.
  std::string dir = Folder("lib");
  systest::CopyInto(systest::ModulePath(), dir, "Mapped.so");
  std::wstring backslashed = Wide(dir);
  for (auto& c : backslashed)
    if (c == L'/') c = L'\\';
  // There are three spellings of one file: backslashed with ".dll", backslashed without an
  // extension, and the plain ".so" path. Each must load and export a FixtureAnswer that returns
  // 42.
  for (std::wstring name :
       {backslashed + L"\\Mapped.dll", backslashed + L"\\Mapped", Wide(dir + "/Mapped.so")}) {
    HMODULE lib = LoadLibraryW(name.c_str());
    ASSERT_NE(lib, nullptr) << fvp::Utf8FromWide(name);
    auto answer = reinterpret_cast<AnswerFn>(GetProcAddress(lib, "FixtureAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    FreeLibrary(lib);
  }
}

TEST_F(LoaderTest, FailuresCarryWindowsCodes) {
  struct Case {
    const wchar_t* name;
    DWORD error;
  };
  std::string notALibrary = Folder("bad/NotALib.so");
  std::filesystem::create_directories(Folder("bad"));
  FILE* f = std::fopen(notALibrary.c_str(), "w");
  std::fputs("text", f);
  std::fclose(f);
  std::wstring bad = Wide(notALibrary);
  // Empty and null names are parameter errors. A name found nowhere, a path into missing folders,
  // and an existing file that is not a shared object all report module-not-found.
  const Case cases[] = {
      {L"", ERROR_INVALID_PARAMETER},
      {nullptr, ERROR_INVALID_PARAMETER},
      {L"NoSuchLibrary.dll", ERROR_MOD_NOT_FOUND},
      {L"/no/such/folder/x.dll", ERROR_MOD_NOT_FOUND},
      {bad.c_str(), ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // The reset keeps a code left by an earlier case from passing the check.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error) << (c.name ? fvp::Utf8FromWide(c.name) : "null");
  }
}

TEST_F(LoaderTest, GetProcAddressAnswersOnlyTheModulesOwnExports) {
  HMODULE lib = LoadLibraryW(Wide(systest::ModulePath()).c_str());
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(GetProcAddress(lib, "FixtureAnswer"), nullptr);
  // Only the module's own exports resolve. A C library symbol, and one the fixture takes from a
  // dependency, must return null, so the lookup may not fall through to the global scope.
  for (const char* name : {"NoSuchExport", "malloc", "SetLastError" /* a dependency's */}) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(lib, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  int local = 0;
  // The address of a stack variable is no module handle and is refused with invalid-handle.
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&local), "FixtureAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  FreeLibrary(lib);
}

TEST_F(LoaderTest, EntryPointRunsOnLoadAndUnloadWithTheModuleHandle) {
  // The variables are cleared first, so values left by an earlier test cannot pass the checks.
  for (const char* name :
       {"SYSFIX_ATTACH", "SYSFIX_DETACH", "SYSFIX_ATTACH_STATICS", "SYSFIX_DETACH_STATICS"})
    fvp::EnvSet(name, std::nullopt);
  HMODULE lib = LoadLibraryW(Wide(systest::ModulePath()).c_str());
  ASSERT_NE(lib, nullptr);
  // The expected value is the handle formatted as a decimal integer, which is the form compared
  // with the attach and detach reports.
  const std::string handle = std::to_string(reinterpret_cast<UINT_PTR>(lib));
  EXPECT_EQ(fvp::EnvGet("SYSFIX_ATTACH"), handle);
  // Every static of the library, also of a static library linked after
  // the entry point's file, is made before attach.
  EXPECT_EQ(fvp::EnvGet("SYSFIX_ATTACH_STATICS"), "made");
  EXPECT_EQ(GetModuleHandleW(L"SysFixModule.dll"), lib);

  // Loads count: the second load and one free keep the module.
  ASSERT_EQ(LoadLibraryW(Wide(systest::ModulePath()).c_str()), lib);
  EXPECT_TRUE(FreeLibrary(lib));
  EXPECT_EQ(GetModuleHandleW(L"SysFixModule.dll"), lib);
  EXPECT_FALSE(fvp::EnvGet("SYSFIX_DETACH"));
  EXPECT_TRUE(FreeLibrary(lib));
  // After the last free, detach must have reported the same handle. If the library is still
  // mapped, the test stops here.
  SKIP_IF_PINNED(L"SysFixModule.dll");
  EXPECT_EQ(fvp::EnvGet("SYSFIX_DETACH"), handle);
  // "made" at detach shows the library's statics are still alive when the entry point's detach
  // runs.
  EXPECT_EQ(fvp::EnvGet("SYSFIX_DETACH_STATICS"), "made");  // none destroyed yet
}

TEST_F(LoaderTest, EntryPointAddsNoExport) {
  HMODULE lib = LoadLibraryW(Wide(systest::ModulePath()).c_str());
  ASSERT_NE(lib, nullptr);
  // The loader's own entry-point symbol must not be visible through the module's exports.
  EXPECT_EQ(GetProcAddress(lib, "FvDllAttachResult"), nullptr);
  FreeLibrary(lib);
}

TEST_F(LoaderTest, ModuleHandleExCountsOrPinsTheModule) {
  HMODULE lib = LoadLibraryW(Wide(systest::ModulePath()).c_str());
  ASSERT_NE(lib, nullptr);
  // Any address inside the module serves the FROM_ADDRESS lookups. The export's address is cast to
  // the name parameter's type, as that flag requires.
  const auto answer = reinterpret_cast<LPCWSTR>(GetProcAddress(lib, "FixtureAnswer"));
  HMODULE found = nullptr;
  // By address, without a count: one free unloads it.
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, answer, &found));
  EXPECT_EQ(found, lib);
  // By name, counted: the module outlives the first free.
  ASSERT_TRUE(GetModuleHandleExW(0, L"SysFixModule.dll", &found));
  EXPECT_EQ(found, lib);
  FreeLibrary(lib);
  EXPECT_EQ(GetModuleHandleW(L"SysFixModule.dll"), lib);
  int local = 0;
  // An address outside every module fails, sets the output to null and reports module-not-found.
  EXPECT_FALSE(
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&local), &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // Pinned: no free unloads it any more.
  fvp::EnvSet("SYSFIX_DETACH", std::nullopt);
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                 answer, &found));
  // Once the module is pinned, the free that drops the last count still succeeds but neither
  // unloads nor runs detach.
  EXPECT_TRUE(FreeLibrary(lib));
  EXPECT_EQ(GetModuleHandleW(L"SysFixModule.dll"), lib);
  EXPECT_FALSE(fvp::EnvGet("SYSFIX_DETACH"));
}

TEST_F(LoaderTest, EntryPointThatRefusesFailsTheLoad) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(Wide(systest::RefusePath()).c_str()), nullptr);
  // The fixture's entry point refuses, so the load returns null with DLL-init-failed.
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  SKIP_IF_PINNED(L"SysFixRefuse.so");  // else: not left loaded
}

TEST_F(LoaderTest, ModuleFileNameFollowsWindowsBufferRules) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // A null handle and GetModuleHandleW(nullptr) both name the running executable.
  EXPECT_EQ(FileNameOf(nullptr), exe);
  EXPECT_EQ(FileNameOf(GetModuleHandleW(nullptr)), exe);
  const DWORD len = static_cast<DWORD>(Wide(exe).size());
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;  // 0: untouched
    std::size_t chars;
  };
  // For a name of len characters, a buffer of len+1 holds it with its terminator, returns len and
  // leaves the error at 0. A buffer of exactly len truncates to len-1 characters plus terminator,
  // returns len and sets insufficient-buffer. A size of 1 holds only the terminator and returns 1.
  const Case cases[] = {
      {len + 1, len, 0, len},
      {len, len, ERROR_INSUFFICIENT_BUFFER, len - 1},
      {1, 1, ERROR_INSUFFICIENT_BUFFER, 0},
  };
  for (const Case& c : cases) {
    // The '#' padding beyond len makes a missing terminator show up in the compared string.
    std::wstring buf(len + 8, L'#');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), c.size), c.result) << c.size;
    EXPECT_EQ(GetLastError(), c.error) << c.size;
    EXPECT_EQ(std::wstring(buf.c_str()), Wide(exe).substr(0, c.chars)) << c.size;
  }
  int local = 0;
  // A handle that is no module fails with 0 and module-not-found, even with no buffer at all.
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&local), nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(LoaderTest, ModuleOfCodeIsTheDeliverableItIsLinkedInto) {
  HMODULE lib = LoadLibraryW(Wide(systest::ModulePath()).c_str());
  ASSERT_NE(lib, nullptr);
  auto instance = reinterpret_cast<HINSTANCE (*)()>(GetProcAddress(lib, "FixtureInstance"));
  ASSERT_NE(instance, nullptr);
  // Code inside the library gets the handle that LoadLibraryW returned. The same query made with a
  // function of the test program yields the executable's handle.
  EXPECT_EQ(instance(), lib);
  EXPECT_EQ(fvp::ThisModule(reinterpret_cast<const void*>(&FileNameOf)), GetModuleHandleW(nullptr));
  FreeLibrary(lib);
}

}  // namespace
