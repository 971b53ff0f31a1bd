// The fault seams' one hook (see faults.h). The hook is copied out under
// the lock and called outside it, so a hook may take its time and another
// thread may replace it meanwhile.
#include "platform/faults.h"

#include <atomic>
#include <mutex>

namespace fvp {
namespace {

std::mutex g_lock;
FaultHook g_hook;
std::atomic<bool> g_hookSet{false};

}  // namespace

void SetFaultHook(FaultHook hook) {
  std::lock_guard guard(g_lock);
  g_hook = std::move(hook);
  g_hookSet.store(static_cast<bool>(g_hook));
}

DWORD InjectedFault(FaultPoint point, std::wstring_view name, std::wstring_view valueName) {
  if (!g_hookSet.load(std::memory_order_relaxed)) return 0;
  FaultHook hook;
  {
    std::lock_guard guard(g_lock);
    hook = g_hook;
  }
  return hook ? hook(FaultCall{point, name, valueName}) : 0;
}

}  // namespace fvp
