// Loader: shared libraries as Windows modules, over dlopen.
//
// Contract:
// - An HMODULE is the address at which the module's file is mapped (its ELF
//   header), as on Windows; GetModuleHandleW(nullptr) is the program's.
//   Handles mean the same in every deliverable of the process.
// - LoadLibraryW(name): an empty name fails with ERROR_INVALID_PARAMETER.
//   A trailing ".dll" (any case) becomes ".so"; a name without an extension
//   gets ".so". A name with a folder ("\" or "/") is loaded as it stands. A
//   plain name is looked up in the folders of the process's "Path" variable
//   (";"-separated, in order, empty entries skipped), then in the folder of
//   the executable; the first existing file is loaded (file names compare
//   exactly, as the file system has them). Nothing found, or a
//   file that is not a loadable library: ERROR_MOD_NOT_FOUND (the dlerror
//   text is kept as the Linux cause). Each successful load counts; the
//   module is unloaded when FreeLibrary has balanced every load.
// - System libraries: "Version.dll", "kernel32.dll", "ADVAPI32.DLL" and
//   "user32.dll" (any case, with or without ".dll") are built into the
//   platform layer, always loaded, and answer GetProcAddress with the
//   platform's own functions (GetFileVersionInfoSizeW, GetFileVersionInfoW,
//   VerQueryValueW; GetSystemWow64DirectoryW; RegisterServiceCtrlHandlerExW;
//   MessageBoxW, RegisterDeviceNotificationW, UnregisterDeviceNotification). No file is searched for them, so
//   a program finds them wherever it was copied.
// - GetProcAddress: ERROR_PROC_NOT_FOUND for a missing export,
//   ERROR_INVALID_HANDLE for a handle that is no module.
// - GetModuleFileNameW writes the module's absolute path ("/" separators)
//   with Windows' buffer rules: on success the length without terminator;
//   when nSize is too small the text is cut to nSize - 1 characters and
//   terminated, the result is nSize and the last error
//   ERROR_INSUFFICIENT_BUFFER.
// - A library's entry point: FV_DLL_ENTRY_POINT(DllMain) in one source
//   file of the library makes its DllMain(instance, reason, reserved) run
//   with DLL_PROCESS_ATTACH when LoadLibraryW first loads the file, after
//   every static of the library is made (as a C runtime makes them before
//   DllMain), and with DLL_PROCESS_DETACH when it is unloaded or the
//   process ends, before any of its statics is destroyed. A library
//   loaded otherwise (by dlopen, or with the program) gets no attach and
//   no detach. When attach
//   answers FALSE, LoadLibraryW unloads the file again and fails with
//   ERROR_DLL_INIT_FAILED. Entry points run under the platform's loader
//   lock: as on Windows, they must not load libraries or wait for threads.
//   The macro exports nothing: the verdict reaches the loader through the
//   platform, so a library's export table holds only its own entry points.
// - GetModuleHandleExW: the module of a name (as GetModuleHandleW) or, with
//   GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, the module that holds an address
//   (code or data of it); it counts a load unless
//   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is given. With
//   GET_MODULE_HANDLE_EX_FLAG_PIN the module stays loaded until the process
//   ends, whatever FreeLibrary calls follow (for code whose addresses the
//   process keeps, such as a proxy registered with the call channel). An
//   address in no module: ERROR_MOD_NOT_FOUND, *phModule null.
#pragma once

#include <string>

#include "platform/types.h"

using FARPROC = void (*)();

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// nullptr: the program. A name: a loaded module whose file name (without
// folder, ".dll" mapped as above) matches, case-insensitively.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// Threads never notify entry points here; kept for code that asks.
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);

namespace fvp {

// The module that contains the calling code (hidden symbols make this the
// deliverable the caller was linked into).
HMODULE ThisModule(const void* addressInModule);

// Where LoadLibraryW would find `name` without loading it: the absolute
// path, or empty (with the last error set) when nothing is found. System
// libraries have no file and are not found here.
std::string FindLibraryFile(std::wstring_view name);

// Library name as the file system has it: "x.dll" -> "x.so", "x" -> "x.so".
std::wstring MapLibraryName(std::wstring_view name);

// Called by FV_DLL_ENTRY_POINT; not for direct use. LoadLibraryW runs the
// attach once dlopen has made every static of the module, then `armDetach`,
// which makes the module's detacher: a static made after all others, so
// its destructor (RunDllDetach) runs before any of theirs, at unload or
// at exit.
using DllEntry = BOOL (*)(HINSTANCE, DWORD, LPVOID);
void RegisterDllEntry(DllEntry entry, void (*armDetach)(), const void* addressInModule);
void RunDllDetach(const void* addressInModule);

}  // namespace fvp

#define FV_DLL_ENTRY_POINT(entry)                                                       \
  namespace {                                                                           \
  struct FvDllDetacher {                                                                \
    ~FvDllDetacher() { ::fvp::RunDllDetach(static_cast<const void*>(this)); }           \
  };                                                                                    \
  void FvArmDllDetach() { static FvDllDetacher detacher; }                              \
  struct FvDllEntryRegistrar {                                                          \
    FvDllEntryRegistrar() {                                                             \
      ::fvp::RegisterDllEntry(&entry, &FvArmDllDetach, static_cast<const void*>(this)); \
    }                                                                                   \
  };                                                                                    \
  FvDllEntryRegistrar g_fvDllEntryRegistrar;                                            \
  }
