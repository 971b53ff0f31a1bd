// A wait that keeps the calling thread's messages flowing.
#include "log/Utils.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace {
constexpr DWORD kWaitAfterTimeUsedMs = 50;
}

DWORD WaitWithMessagePump(HANDLE handle, DWORD milliseconds) {
  DWORD remaining = milliseconds;
  DWORD last = GetTickCount();
  DWORD result = MsgWaitForMultipleObjects(1, &handle, FALSE, remaining, QS_ALLINPUT);
  while (result == WAIT_OBJECT_0 + 1) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (remaining != INFINITE && remaining != 0) {
      const DWORD now = GetTickCount();
      const DWORD elapsed = now - last;  // unsigned: a wrap of the counter does no harm
      remaining = elapsed < remaining ? remaining - elapsed : kWaitAfterTimeUsedMs;
      last = now;
    }
    result = MsgWaitForMultipleObjects(1, &handle, FALSE, remaining, QS_ALLINPUT);
  }
  return result;
}
