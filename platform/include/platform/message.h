// Per-thread message queues, the message pump and waits that wake for input.
//
// Contract:
// - Every thread may own one queue of posted thread messages (there are no
//   windows: every MSG has a null hwnd). The queue comes into being at the
//   thread's first message call (PeekMessageW, GetMessageW,
//   MsgWaitForMultipleObjects(Ex), PostQuitMessage) and ends with the
//   thread. PostThreadMessageW to a thread without a queue fails with
//   ERROR_INVALID_THREAD_ID; posts from any thread arrive in posting order.
// - PeekMessageW/GetMessageW take the first message whose id lies in
//   [wMsgFilterMin, wMsgFilterMax] (both 0: any). A non-null hwnd other than
//   (HWND)-1 names no window and matches nothing. PostQuitMessage makes
//   WM_QUIT the next message once no earlier posted message matches;
//   GetMessageW returns 0 for it, -1 on error, else non-zero.
// - TranslateMessage has nothing to translate (no keyboard input) and
//   returns FALSE. DispatchMessageW runs the handler of a callback message
//   (PostCallback) on the calling thread; for any other thread message there
//   is no window procedure and it returns 0.
// - MsgWaitForMultipleObjects(Ex) waits like WaitForMultipleObjects and also
//   for messages in the calling thread's queue: it returns WAIT_OBJECT_0 +
//   nCount when input of the wake mask arrives. Without MWMO_INPUTAVAILABLE
//   only messages posted since the thread last looked at its queue (a peek,
//   get or such a wait) count as new input; with it, any queued message does.
//   Posted messages and callbacks are QS_POSTMESSAGE (part of QS_ALLINPUT).
// - Callbacks are the way for the platform (COM) to run code on a thread
//   through its queue. A "serialized" callback is not run while another
//   serialized callback is running on that thread: during it, nested pumps
//   and waits neither see nor dispatch serialized callbacks, which wait in
//   the queue until the running one returns. An ordinary callback runs
//   whenever the thread dispatches it.
#pragma once

#include <functional>

#include "platform/handle.h"
#include "platform/types.h"

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;
using PMSG = MSG*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_ALLINPUT = 0x04FF;

constexpr DWORD MWMO_WAITALL = 0x0001;
constexpr DWORD MWMO_ALERTABLE = 0x0002;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageW(const MSG* lpMsg);
void PostQuitMessage(int nExitCode);

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask);
DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags);

// The generic names, as a Unicode build spells them.
inline BOOL PeekMessage(LPMSG m, HWND h, UINT lo, UINT hi, UINT r) { return PeekMessageW(m, h, lo, hi, r); }
inline BOOL GetMessage(LPMSG m, HWND h, UINT lo, UINT hi) { return GetMessageW(m, h, lo, hi); }
inline LRESULT DispatchMessage(const MSG* m) { return DispatchMessageW(m); }
inline BOOL PostThreadMessage(DWORD t, UINT m, WPARAM w, LPARAM l) { return PostThreadMessageW(t, m, w, l); }

namespace fvp {

enum class CallbackKind {
  kOrdinary,    // runs whenever the thread dispatches it
  kSerialized,  // never runs inside another serialized callback on that thread
};

// Message id of callback messages (in the range Windows gives registered
// messages, so it meets no WM_USER or WM_APP message).
constexpr UINT kCallbackMessage = 0xC0F0;

// Posts `callback` to the queue of thread `threadId`; DispatchMessageW on
// that thread runs it. Fails like PostThreadMessageW. A callback removed but
// never dispatched is destroyed, not run, when its thread ends.
BOOL PostCallback(DWORD threadId, std::function<void()> callback,
                  CallbackKind kind = CallbackKind::kOrdinary);

// True when the thread with this id has a message queue.
bool HasMessageQueue(DWORD threadId);

}  // namespace fvp
