// Threads and thread handles.
#include "platform/thread.h"

#include <atomic>

#include "fvtest/temp_root.h"
#include "platform/sync.h"

namespace {

// Thread body whose exit code is the parameter pointer's value cut to 32 bits;
// WaitAllOnManyThreads passes indices 0 to 7, so each thread's exit code equals its index.
DWORD WINAPI ReturnParameter(LPVOID parameter) {
  return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter));
}

// Blocks on the event passed in, then exits with 7, so a test keeps the thread alive until it sets
// that event.
DWORD WINAPI WaitForEvent(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 7;
}

// Adds one to the shared atomic and exits with 3; the counter shows whether the body has run yet.
unsigned __stdcall CountUp(void* counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return 3;
}

TEST(ThreadTest, HandleIsSignalledWhenTheThreadEndsWithItsExitCode) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, go, 0, &tid);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(thread), tid);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // The thread is still blocked on go, so a 50 ms wait must time out.
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  // A thread that cannot be stopped safely is reported as not stopped.
  EXPECT_FALSE(TerminateThread(thread, 0xBAADBAAD));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // Setting go lets WaitForEvent return, so the handle becomes signalled and the exit code turns
  // from STILL_ACTIVE to 7.
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);
  CloseHandle(go);
}

TEST(ThreadTest, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<int> counter{0};
  unsigned tid = 0;
  auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CountUp, &counter, CREATE_SUSPENDED, &tid));
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(WaitForSingleObject(handle, 50), WAIT_TIMEOUT);
  EXPECT_EQ(counter.load(), 0);
  // ResumeThread returns the previous suspend count: 1 for a thread made with CREATE_SUSPENDED,
  // and 0 once it has been resumed.
  EXPECT_EQ(ResumeThread(handle), 1u);
  EXPECT_EQ(WaitForSingleObject(handle, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(counter.load(), 1);
  EXPECT_EQ(ResumeThread(handle), 0u);
  DWORD code = 0;
  GetExitCodeThread(handle, &code);
  EXPECT_EQ(code, 3u);
  CloseHandle(handle);
}

TEST(ThreadTest, ClosingTheHandleEarlyLetsTheThreadFinish) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The captureless lambda converts to the thread routine pointer; it sets done, so the test can
  // see it ran without the thread handle.
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID event) -> DWORD { return SetEvent(static_cast<HANDLE>(event)) ? 0 : 1; }, done,
      CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  ResumeThread(thread);
  // Closing the only handle right after resuming must not stop the thread; done is then the only
  // sign that it finished.
  CloseHandle(thread);
  EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
  CloseHandle(done);
}

TEST(ThreadTest, WaitAllOnManyThreads) {
  HANDLE threads[8];
  for (std::uintptr_t i = 0; i < 8; ++i)
    threads[i] = CreateThread(nullptr, 64 * 1024, ReturnParameter, reinterpret_cast<LPVOID>(i), 0, nullptr);
  // With bWaitAll TRUE, WAIT_OBJECT_0 means all eight threads ended within 5 s.
  EXPECT_EQ(WaitForMultipleObjects(8, threads, TRUE, 5000), WAIT_OBJECT_0);
  for (std::uintptr_t i = 0; i < 8; ++i) {
    // 99 is no valid index, so a failed GetExitCodeThread shows up as a mismatch.
    DWORD code = 99;
    GetExitCodeThread(threads[i], &code);
    EXPECT_EQ(code, i);
    CloseHandle(threads[i]);
  }
}

}  // namespace
