// What an in-process server needs to register itself: its own file, its
// type library from its own resources, and DllInstall's rules.
//
// Contract:
// - ModulePathOf(address) is the full path of the loaded module that holds
//   `address` (a function of the caller's module), found by the address so
//   that a library copied under another name names its own file; false
//   when the path cannot be read or is longer than MAX_PATH.
// - RegisterModuleTypeLib loads the type library of the module file (its
//   TYPELIB resource 1) and registers it machine-wide or, with `perUser`,
//   for the current user, its folder as the help folder.
//   UnregisterModuleTypeLib removes it; a library that is not registered
//   has nothing left to remove (S_OK).
// - IsUserInstallCommand: the command line is exactly "user", ignoring case.
// - InstallServer is DllInstall: per user when IsUserInstallCommand, with
//   `bInstall` it registers and rolls a failed registration back by
//   unregistering (the registration's failure is the result), else it
//   unregisters; the per-user setting is restored afterwards.
#pragma once

#include <string>

#include "platform/guid.h"
#include "platform/registrar.h"
#include "platform/types.h"

namespace fvp {

bool ModulePathOf(const void* address, std::wstring* path);
HRESULT RegisterModuleTypeLib(const std::wstring& modulePath, bool perUser);
HRESULT UnregisterModuleTypeLib(REFGUID libid, WORD major, WORD minor, DWORD lcid, bool perUser);
// Runs the REGISTRY script `id` of the module file with the replacements
// `entries` (ended by a null key), registering or unregistering.
HRESULT RunModuleScript(const std::wstring& modulePath, UINT id, BOOL bRegister,
                        const _ATL_REGMAP_ENTRY* entries);
bool IsUserInstallCommand(LPCWSTR cmdLine);
HRESULT InstallServer(BOOL bInstall, LPCWSTR cmdLine, HRESULT (*registerServer)(),
                      HRESULT (*unregisterServer)());

}  // namespace fvp
