// The library's proxy/stub part: the IQRNHAL proxy and stub this library
// carries, through which its objects reach the HAL service.
//
// Contract:
// - The platform's call channel takes proxies and stubs from a table in the
//   process (rpc.h), not from registered proxy classes: the part offers no
//   class object, writes nothing to the registry and always allows
//   unloading.
// - PrxDllGetClassObject puts IQRNHAL's proxy and stub into the process's
//   table before the first object can be made. When this library's are the
//   ones that went in, the library is pinned: the table keeps their
//   addresses for the rest of the process, so the code must stay mapped
//   even after COM unloads the library.
#pragma once

#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/types.h"

BOOL PrxDllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);
HRESULT PrxDllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
HRESULT PrxDllCanUnloadNow();
HRESULT PrxDllRegisterServer();
HRESULT PrxDllUnregisterServer();
