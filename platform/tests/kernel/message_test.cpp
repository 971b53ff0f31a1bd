// Per-thread message queues and waits that wake for input.
#include "platform/message.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fvtest/temp_root.h"
#include "kernel/kernel_internal.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

// A thread that owns a queue and runs `body` on it.
class QueueThread {
 public:
  template <class Body>
  explicit QueueThread(Body body) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_thread = std::thread([this, ready, body] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
      m_tid = fvp::CurrentThreadId();
      SetEvent(ready);
      body();
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
  }
  ~QueueThread() { m_thread.join(); }
  DWORD Id() const { return m_tid; }

 private:
  std::thread m_thread;
  DWORD m_tid = 0;
};

TEST(MessageTest, PostsFromManyThreadsArriveInOrderAndQuitEndsGetMessage) {
  std::vector<std::vector<WPARAM>> received(4);
  std::optional<QueueThread> loop;
  loop.emplace([&] {
    MSG msg;
    BOOL result;
    while ((result = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      if (msg.message >= WM_USER && msg.message < WM_USER + 4) received[msg.message - WM_USER].push_back(msg.wParam);
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 5u);
  });
  std::vector<std::thread> posters;
  for (UINT sender = 0; sender < 4; ++sender) {
    posters.emplace_back([&, sender] {
      for (WPARAM i = 0; i < 200; ++i) EXPECT_TRUE(PostThreadMessageW(loop->Id(), WM_USER + sender, i, 0));
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(fvp::PostCallback(loop->Id(), [] { PostQuitMessage(5); }));
  loop.reset();  // returns once WM_QUIT ended the loop
  for (const auto& list : received) {
    ASSERT_EQ(list.size(), 200u);
    for (WPARAM i = 0; i < 200; ++i) EXPECT_EQ(list[i], i);
  }
}

TEST(MessageTest, ThreadWithoutAQueueRefusesPosts) {
  DWORD tid = 0;
  std::thread([&] { tid = fvp::CurrentThreadId(); }).join();
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  // A queue comes with the first message call, and goes with its thread.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread waiter([&] {
    tid = fvp::CurrentThreadId();
    EXPECT_FALSE(fvp::HasMessageQueue(tid));
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    EXPECT_TRUE(fvp::HasMessageQueue(tid));
  });
  waiter.join();
  EXPECT_FALSE(fvp::HasMessageQueue(tid));
  CloseHandle(done);
}

TEST(MessageTest, PeekFiltersAndLeavesOrRemoves) {
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  const DWORD self = fvp::CurrentThreadId();
  PostThreadMessageW(self, WM_USER + 1, 1, 0);
  PostThreadMessageW(self, WM_USER + 5, 5, 0);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 9, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 5u);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 9, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 5u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 9, PM_REMOVE));
  EXPECT_FALSE(PeekMessageW(&msg, reinterpret_cast<HWND>(0x1234), 0, 0, PM_REMOVE)) << "there are no windows";
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_EQ(msg.hwnd, nullptr);
  // WM_QUIT comes after the messages posted before it.
  PostQuitMessage(2);
  PostThreadMessageW(self, WM_USER, 9, 0);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageTest, MsgWaitWakesForTheHandleOrForInput) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  const DWORD self = fvp::CurrentThreadId();
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);

  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    PostThreadMessageW(self, WM_USER, 0, 0);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  poster.join();
  // Not looked at yet: still new input. A mask without posted messages ignores it.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_TIMER), WAIT_TIMEOUT);
  // After a look, a message left in the queue is old input: only
  // MWMO_INPUTAVAILABLE still sees it.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
  PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(event);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the wait consumed the auto-reset event";
  CloseHandle(event);
}

TEST(MessageTest, MsgWaitOnANamedObjectStillWakesForInput) {
  fvtest::TempRoot root;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\pump");
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  const DWORD self = fvp::CurrentThreadId();
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fvp::PostCallback(self, [] {});
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  poster.join();
  CloseHandle(event);
}

// The thread's voluntary context switches: one for every sleep it woke from.
long VoluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

TEST(MessageTest, APostWakesOnlyTheThreadItIsFor) {
  constexpr int kPosts = 200;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<pid_t> bystanderTid{0}, otherTid{0};
  // Asleep on a local event, and in another queue's wait: neither is posted to.
  std::thread bystander([&] {
    bystanderTid = static_cast<pid_t>(::syscall(SYS_gettid));
    WaitForSingleObject(stop, INFINITE);
  });
  std::optional<QueueThread> other, target;
  other.emplace([&] {
    otherTid = static_cast<pid_t>(::syscall(SYS_gettid));
    MsgWaitForMultipleObjects(1, &stop, FALSE, INFINITE, QS_ALLINPUT);
  });
  std::atomic<int> served{0};
  target.emplace([&] {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  });
  while (!bystanderTid || !otherTid) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both asleep
  const long bystanderBefore = VoluntarySwitches(bystanderTid), otherBefore = VoluntarySwitches(otherTid);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kPosts; ++i) {
    if (!fvp::PostCallback(target->Id(), [&] { ++served; })) break;
    while (served <= i) std::this_thread::yield();  // one post at a time: each wakes the target
  }
  const long bystanderAfter = VoluntarySwitches(bystanderTid), otherAfter = VoluntarySwitches(otherTid);
  EXPECT_EQ(served, kPosts);
  // A stray wake-up of the machine's own (a signal, a page fault) may come; one per post may not.
  EXPECT_LT(bystanderAfter - bystanderBefore, 5);
  // Without futex_waitv (qemu-user) a wait on two words looks again every
  // 5 ms, so there the other queue's waiter also wakes with the time taken.
  const bool waitv = ::syscall(449, nullptr, 0, 0, nullptr, 0) == 0 || errno != ENOSYS;
  const long looks = waitv ? 0
                           : static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - began)
                                                   .count() / 4);
  EXPECT_LT(otherAfter - otherBefore, 5 + looks);
  fvp::PostCallback(target->Id(), [] { PostQuitMessage(0); });
  SetEvent(stop);
  target.reset();
  other.reset();
  bystander.join();
  CloseHandle(stop);
}

TEST(MessageTest, CallbacksRunOnTheOwningThreadAndSerializedOnesNeverNest) {
  std::vector<int> order;
  DWORD ranOn = 0;
  std::optional<QueueThread> loop;
  loop.emplace([&] {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  });
  const DWORD tid = loop->Id();
  HANDLE inFirst = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE secondPosted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  fvp::PostCallback(
      tid,
      [&] {
        ranOn = fvp::CurrentThreadId();
        order.push_back(1);
        SetEvent(inFirst);
        WaitForSingleObject(secondPosted, INFINITE);
        // A pump nested in the call runs ordinary callbacks only.
        MSG msg;
        for (int spins = 0; spins < 20; ++spins) {
          MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
          while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
        order.push_back(3);
      },
      fvp::CallbackKind::kSerialized);
  WaitForSingleObject(inFirst, INFINITE);
  fvp::PostCallback(
      tid,
      [&] {
        order.push_back(4);
        PostQuitMessage(0);
      },
      fvp::CallbackKind::kSerialized);
  fvp::PostCallback(tid, [&] { order.push_back(2); });
  SetEvent(secondPosted);
  loop.reset();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ranOn, tid);
  CloseHandle(inFirst);
  CloseHandle(secondPosted);
}

// An input pump as a COM apartment's channel is one: it records what the
// waits ask of it, and a Pump takes in (posts to its owner) what `arrivals`
// says has come.
class FakeInputPump final : public fvp::kernel::WaitPump {
 public:
  explicit FakeInputPump(DWORD owner) : m_owner(owner), m_bell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FakeInputPump() override { ::close(m_bell); }
  int Doorbell() override { return m_bell; }
  int MaxSliceMs() const override { return -1; }
  bool Pump(int timeoutMs) override {
    ++pumps;
    if (arrivals > 0) {
      --arrivals;
      return PostThreadMessageW(m_owner, WM_USER, 0, 0);
    }
    pollfd bell{m_bell, POLLIN, 0};
    std::uint64_t rings = 0;
    if (::poll(&bell, 1, timeoutMs) > 0) (void)!::read(m_bell, &rings, sizeof rings);
    return true;
  }
  void Lend(bool lent) override { lends.push_back(lent); }
  void OwnerGone() override { gone = true; }

  std::atomic<int> pumps{0};
  int arrivals = 0;
  std::vector<bool> lends;
  std::atomic<bool> gone{false};

 private:
  const DWORD m_owner;
  const int m_bell;
};

// After `ms`, from another thread.
std::thread Later(int ms, std::function<void()> action) {
  return std::thread([ms, action] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    action();
  });
}

// A thread's message waits pump its input pump instead of sleeping (a post
// or, for a wait on local objects, their change rings it awake); a look
// that finds nothing, and a wait that times out, let it take in what has
// come; a message wait that cannot pump it lends it while it lasts; other
// waits leave it alone.
TEST(MessageTest, MessageWaitsPumpTheInputPumpOrLendIt) {
  fvtest::TempRoot root;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);  // what tests before left
  const DWORD self = fvp::CurrentThreadId();
  auto pump = std::make_shared<FakeInputPump>(self);
  fvp::kernel::SetInputPump(pump);
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE named = CreateEventW(nullptr, TRUE, FALSE, L"Global\\input-pump");

  pump->arrivals = 1;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
  pump->arrivals = 1;
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));

  const int pumpsBefore = pump->pumps;
  std::thread poster = Later(30, [&] { PostThreadMessageW(self, WM_USER + 1, 0, 0); });
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  poster.join();
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
  std::thread setter = Later(30, [&] { SetEvent(local); });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &local, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
  setter.join();
  EXPECT_GT(pump->pumps, pumpsBefore);
  EXPECT_TRUE(pump->lends.empty());

  const int pumpsPumping = pump->pumps;
  poster = Later(30, [&] { PostThreadMessageW(self, WM_USER + 2, 0, 0); });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &named, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  poster.join();
  EXPECT_EQ(pump->lends, (std::vector<bool>{true, false}));
  ResetEvent(local);
  setter = Later(30, [&] { SetEvent(local); });
  EXPECT_EQ(WaitForSingleObject(local, 5000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(pump->pumps, pumpsPumping);
  EXPECT_EQ(pump->lends.size(), 2u);

  fvp::kernel::SetInputPump(nullptr);
  CloseHandle(named);
  CloseHandle(local);
}

TEST(MessageTest, AnInputPumpIsToldWhenItsOwnerIsGone) {
  std::shared_ptr<FakeInputPump> pump;
  {
    QueueThread owner([&] {
      pump = std::make_shared<FakeInputPump>(fvp::CurrentThreadId());
      fvp::kernel::SetInputPump(pump);
    });
  }
  ASSERT_TRUE(pump);
  EXPECT_TRUE(pump->gone);
}

}  // namespace
