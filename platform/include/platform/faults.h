// Fault seams: one process-wide hook through which a test makes a platform
// call fail, in the real code path, with a Win32 code of its choosing (the
// way SQLite's tests override its system calls).
//
// Contract:
// - Each seam sits where the call would reach the system, after its own
//   argument checks: a failure the hook injects looks to the caller like
//   the system refusing, with the hook's code as the last error (or the
//   result, for the registry). Nothing the call would have done is left
//   behind; a registry write is rolled back.
// - The hook sees what the call is about: its point, and the name it works
//   on (an object's or mapping's name, a device interface path, a registry
//   key's full path; empty when there is none) and, for registry values,
//   the value's name. It returns 0 to let the call run.
// - The hook runs on the calling thread, inside the call, possibly under
//   the facility's own lock: it must not call the platform.
// - Installing an empty hook removes it. Without a hook a seam costs one
//   relaxed atomic load.
#pragma once

#include <functional>
#include <string_view>

#include "platform/types.h"

namespace fvp {

enum class FaultPoint {
  // Kernel objects.
  kObjectCreate,   // CreateEventW / CreateSemaphoreW
  kObjectOpen,     // OpenEventW / OpenSemaphoreW
  kMappingCreate,  // CreateFileMappingW
  kMappingOpen,    // OpenFileMappingW
  kMapView,        // MapViewOfFile
  kThreadCreate,   // CreateThread / _beginthreadex
  kProcessCreate,  // CreateProcessW
  kWaitMany,       // a wait that sleeps on several objects' words at once:
                   // any code makes it sleep as where the kernel (or an
                   // emulator) has no futex_waitv
  // The still-image device file.
  kDeviceOpen,       // CreateFileW on a device interface path
  kDeviceRead,       // ReadFile
  kDeviceWrite,      // WriteFile
  kDeviceIoControl,  // DeviceIoControl
  // Registry writes, seen last inside the write's transaction.
  kRegistryCreateKey,
  kRegistrySetValue,
  kRegistryDeleteValue,
  kRegistryDeleteKey,
  kRegistryDeleteTree,
};

struct FaultCall {
  FaultPoint point;
  std::wstring_view name;       // what the call works on; empty when nothing named
  std::wstring_view valueName;  // a registry value's name, else empty
};

using FaultHook = std::function<DWORD(const FaultCall& call)>;
void SetFaultHook(FaultHook hook);

// Installs a hook for one scope and removes it however the scope is left.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook) { SetFaultHook(std::move(hook)); }
  ~ScopedFaultHook() { SetFaultHook({}); }
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

// For the facilities: the code the call is to fail with, or 0.
DWORD InjectedFault(FaultPoint point, std::wstring_view name = {}, std::wstring_view valueName = {});

}  // namespace fvp
