// Per-thread message queues.
//
// Every queue lives under the wait lock, so that a MsgWait checks its
// handles and its queue in one step; a post wakes the queue's own word, so
// only the thread the message is for.
#include "platform/message.h"

#include <deque>
#include <unordered_map>

#include "kernel/kernel_internal.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace fvp::kernel {
namespace {

struct Entry {
  MSG msg;
  std::uint64_t sequence;  // order of posting, for "new since last look"
  bool serialized;         // a serialized callback
};

struct Queue {
  std::deque<Entry> messages;
  std::uint64_t nextSequence = 1;
  std::uint64_t seenSequence = 0;  // everything up to this was looked at
  bool quitPosted = false;
  int quitCode = 0;
  std::uint64_t quitSequence = 0;
  int serializedDepth = 0;  // serialized callbacks running on the thread
  // Callbacks posted, by token; taken out when dispatched.
  std::unordered_map<LPARAM, std::pair<std::function<void()>, CallbackKind>> callbacks;
  LPARAM nextToken = 1;
  InputWord input;  // bumped by every post
};

// All queues by thread id; under the wait lock.
std::unordered_map<DWORD, std::shared_ptr<Queue>>& Queues() {
  static auto* queues = new std::unordered_map<DWORD, std::shared_ptr<Queue>>;
  return *queues;
}

// Removes the thread's queue when a thread that never went through
// ThreadMain (the main thread, std::thread) ends.
struct QueueOwner {
  bool owns = false;
  ~QueueOwner() {
    if (owns) DropCurrentQueue();
  }
};
thread_local QueueOwner t_queueOwner;

// The calling thread's queue, made on first use. Wait lock held.
Queue& OwnQueue() {
  auto& queue = Queues()[CurrentThreadId()];
  if (!queue) {
    queue = std::make_shared<Queue>();
    t_queueOwner.owns = true;
  }
  return *queue;
}

bool Visible(const Queue& queue, const Entry& entry) { return !(entry.serialized && queue.serializedDepth > 0); }

bool Matches(const MSG& msg, HWND hwnd, UINT low, UINT high) {
  if (hwnd && hwnd != reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) return false;  // no windows here
  return (low == 0 && high == 0) || (msg.message >= low && msg.message <= high);
}

BOOL Post(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam, std::function<void()> callback,
          CallbackKind kind) {
  std::shared_ptr<Queue> target;  // kept for the wake-up, which is outside the lock
  {
    WaitLockGuard guard(WaitLock());
    auto it = Queues().find(threadId);
    if (it == Queues().end()) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    target = it->second;
    Queue& queue = *target;
    Entry entry{};
    entry.msg.message = message;
    entry.msg.wParam = wParam;
    entry.msg.lParam = lParam;
    entry.msg.time = static_cast<DWORD>(MonotonicMs());
    if (callback) {
      entry.msg.lParam = queue.nextToken++;
      entry.serialized = kind == CallbackKind::kSerialized;
      queue.callbacks.emplace(entry.msg.lParam, std::make_pair(std::move(callback), kind));
    }
    entry.sequence = queue.nextSequence++;
    queue.messages.push_back(std::move(entry));
  }
  NotifyInput(target->input);
  return TRUE;
}

// Takes (or copies) the first matching message. Wait lock held.
bool Take(Queue& queue, MSG* out, HWND hwnd, UINT low, UINT high, bool remove) {
  queue.seenSequence = queue.nextSequence - 1;
  for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
    if (!Visible(queue, *it) || !Matches(it->msg, hwnd, low, high)) continue;
    *out = it->msg;
    if (remove) queue.messages.erase(it);
    return true;
  }
  if (queue.quitPosted) {
    MSG quit{};
    quit.message = WM_QUIT;
    quit.wParam = static_cast<WPARAM>(queue.quitCode);
    if (Matches(quit, hwnd, low, high)) {
      *out = quit;
      if (remove) queue.quitPosted = false;
      return true;
    }
  }
  return false;
}

struct InputQuery {
  Queue* queue;
  DWORD wakeMask;
  bool anyQueued;  // MWMO_INPUTAVAILABLE: old messages count too
  HWND hwnd;
  UINT low;
  UINT high;
};

bool HasInput(void* context) {
  const auto& query = *static_cast<InputQuery*>(context);
  if (!(query.wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE))) return false;
  const Queue& queue = *query.queue;
  for (const auto& entry : queue.messages) {
    if (!Visible(queue, entry) || !Matches(entry.msg, query.hwnd, query.low, query.high)) continue;
    if (query.anyQueued || entry.sequence > queue.seenSequence) return true;
  }
  return queue.quitPosted && (query.anyQueued || queue.quitSequence > queue.seenSequence);
}

}  // namespace

void DropCurrentQueue() {
  std::shared_ptr<Queue> queue;  // callbacks are destroyed outside the lock
  {
    WaitLockGuard guard(WaitLock());
    auto it = Queues().find(CurrentThreadId());
    if (it == Queues().end()) return;
    queue = std::move(it->second);
    Queues().erase(it);
  }
  if (queue->input.pump) queue->input.pump->OwnerGone();
}

void SetInputPump(std::shared_ptr<WaitPump> pump) {
  WaitLockGuard guard(WaitLock());
  OwnQueue().input.pump.swap(pump);  // the one replaced is released after the lock
}

}  // namespace fvp::kernel

using fvp::kernel::InputQuery;
using fvp::kernel::OwnQueue;
using fvp::kernel::Queue;

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return fvp::kernel::Post(idThread, Msg, wParam, lParam, nullptr, fvp::CallbackKind::kOrdinary);
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<fvp::kernel::WaitPump> pump;
  {
    fvp::WaitLockGuard guard(fvp::WaitLock());
    Queue& queue = OwnQueue();
    if (fvp::kernel::Take(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0))
      return TRUE;
    pump = queue.input.pump;
  }
  if (!pump) return FALSE;
  // What the input's pump has waiting counts as come (it would have, had
  // another thread taken it in).
  pump->Pump(0);
  fvp::WaitLockGuard guard(fvp::WaitLock());
  return fvp::kernel::Take(OwnQueue(), lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0);
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  for (;;) {
    InputQuery query{};
    {
      fvp::WaitLockGuard guard(fvp::WaitLock());
      Queue& queue = OwnQueue();
      if (fvp::kernel::Take(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true))
        return lpMsg->message == WM_QUIT ? 0 : 1;
      query = InputQuery{&queue, QS_ALLINPUT, true, hWnd, wMsgFilterMin, wMsgFilterMax};
    }
    // The queue outlives the wait: only this thread removes it.
    if (fvp::kernel::WaitForObjects({}, false, INFINITE, fvp::kernel::HasInput, &query, &query.queue->input) ==
        WAIT_FAILED)
      return -1;
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg || lpMsg->message != fvp::kCallbackMessage || lpMsg->hwnd) return 0;
  std::function<void()> callback;
  bool serialized = false;
  Queue* queue = nullptr;
  {
    fvp::WaitLockGuard guard(fvp::WaitLock());
    auto it = fvp::kernel::Queues().find(fvp::CurrentThreadId());
    if (it == fvp::kernel::Queues().end()) return 0;
    queue = it->second.get();
    auto found = queue->callbacks.find(lpMsg->lParam);
    // Peeked without removal (still queued) or not ours: nothing to run.
    if (found == queue->callbacks.end()) return 0;
    for (const auto& entry : queue->messages)
      if (entry.msg.message == fvp::kCallbackMessage && entry.msg.lParam == lpMsg->lParam) return 0;
    callback = std::move(found->second.first);
    serialized = found->second.second == fvp::CallbackKind::kSerialized;
    queue->callbacks.erase(found);
    if (serialized) ++queue->serializedDepth;
  }
  struct DepthGuard {
    Queue* queue;
    bool active;
    ~DepthGuard() {
      if (!active) return;
      fvp::WaitLockGuard guard(fvp::WaitLock());
      if (--queue->serializedDepth == 0) {
        // Serialized callbacks that waited are visible again: new input.
        for (auto& entry : queue->messages)
          if (entry.serialized) entry.sequence = queue->nextSequence++;
      }
    }
  } depthGuard{queue, serialized};
  callback();
  return 0;
}

void PostQuitMessage(int nExitCode) {
  fvp::WaitLockGuard guard(fvp::WaitLock());
  Queue& queue = OwnQueue();
  queue.quitPosted = true;
  queue.quitCode = nExitCode;
  queue.quitSequence = queue.nextSequence++;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags) {
  std::vector<std::shared_ptr<fvp::Waitable>> objects;
  if (!fvp::kernel::ResolveWaitables(nCount, pHandles, &objects)) return WAIT_FAILED;
  InputQuery query{};
  {
    fvp::WaitLockGuard guard(fvp::WaitLock());
    query = InputQuery{&OwnQueue(), dwWakeMask, (dwFlags & MWMO_INPUTAVAILABLE) != 0, nullptr, 0, 0};
  }
  return fvp::kernel::WaitForObjects(objects, (dwFlags & MWMO_WAITALL) != 0, dwMilliseconds, fvp::kernel::HasInput,
                                     &query, &query.queue->input);
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask) {
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask, fWaitAll ? MWMO_WAITALL : 0);
}

BOOL fvp::PostCallback(DWORD threadId, std::function<void()> callback, CallbackKind kind) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return fvp::kernel::Post(threadId, kCallbackMessage, static_cast<WPARAM>(kind), 0, std::move(callback), kind);
}

bool fvp::HasMessageQueue(DWORD threadId) {
  fvp::WaitLockGuard guard(fvp::WaitLock());
  return fvp::kernel::Queues().count(threadId) != 0;
}
