// Between the in-process half of COM (apartments, the class table,
// in-process servers: com.cpp) and its out-of-process half (local-server
// activation, the call channel, proxies and stubs: remote*.cpp).
#pragma once

#include "platform/com.h"

namespace fvp::com {

// CoGetClassObject for CLSCTX_LOCAL_SERVER once no class object of this
// process serves the class: connects to the class's server, starting it
// when none runs, and hands back a proxy of `riid` on its class object.
// REGDB_E_CLASSNOTREG when the class has no local server registered.
HRESULT GetRemoteClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

// CoRegisterClassObject with CLSCTX_LOCAL_SERVER: activation requests of
// other processes for `rclsid` now reach `factory` on the calling thread.
// `cookie` is the registration's own (CoRegisterClassObject's result).
HRESULT PublishClassObject(REFCLSID rclsid, IClassFactory* factory, DWORD flags, DWORD cookie);
// CoRevokeClassObject of a published registration; nothing for others.
void WithdrawClassObject(DWORD cookie);

// Whether user `uid` may activate `rclsid` in this server (see com.h).
bool MayActivate(REFCLSID rclsid, unsigned uid);

}  // namespace fvp::com
