// Named objects across processes: holders that die, other users.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "fvtest/temp_root.h"
#include "platform/launch.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace {

using LifetimeTest = fvtest::RootTest;
using kerneltest::Child;

TEST_F(LifetimeTest, EventOfAKilledHolderIsGoneAndStartsAfresh) {
  Child child;
  // The child creates the event and keeps its handle open until it is killed.
  ASSERT_TRUE(kerneltest::StartAndAwait(child, {L"hold-event", L"Global\\held", L"Global\\ready"}));
  HANDLE seen = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Global\\held");
  ASSERT_NE(seen, nullptr);
  SetEvent(seen);
  CloseHandle(seen);  // the child still holds it

  // A manual-reset event stays signaled, so the reopened handle sees the SetEvent made before the
  // close.
  seen = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\held");
  ASSERT_NE(seen, nullptr) << "closing one handle ended an object another process holds";
  EXPECT_EQ(WaitForSingleObject(seen, 0), WAIT_OBJECT_0);
  CloseHandle(seen);

  child.Kill();
  // With its only holder killed, the name is gone. A new create must report ERROR_SUCCESS and
  // start unset rather than inherit the old state.
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\held"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, L"Global\\held");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
}

TEST_F(LifetimeTest, SemaphoreHeldByAKilledChildIsFreeAgain) {
  // The initial and maximum count are both 1, so the child's single wait takes the only count.
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, L"Global\\FV2650LLD_device");
  ASSERT_NE(semaphore, nullptr);
  Child child;
  ASSERT_TRUE(kerneltest::StartAndAwait(child, {L"hold-semaphore", L"Global\\FV2650LLD_device", L"Global\\taken"}));
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  child.Kill();
  // Our handle kept the object alive, so its count is what the child left.
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  CloseHandle(semaphore);
  // With every holder gone, the next create starts from the initial count.
  semaphore = CreateSemaphoreW(nullptr, 1, 1, L"Global\\FV2650LLD_device");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  CloseHandle(semaphore);
}

// The constructor starts the child without waiting. The child creates Global\other and then sets
// Global\cross, which we created, so the wait must end on index 0, not on the process.
TEST_F(LifetimeTest, WaitWakesForAChangeMadeInAnotherProcess) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Global\\cross");
  Child child({L"hold-event", L"Global\\other", L"Global\\cross"});
  ASSERT_TRUE(child.Started());
  HANDLE set[] = {ready, child.Process()};
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 10000), WAIT_OBJECT_0);
  CloseHandle(ready);
}

// Runs `body` in a forked child that has become user "nobody"; returns its
// exit status, or -1 when this test cannot change users.
template <class Body>
int AsNobody(Body body) {
  // Only root can switch users, so the caller gets -1 otherwise. The gid is set before the uid.
  // The result is the body's exit code, 100 if the switch failed, or 101 if the child did not exit
  // normally.
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(LifetimeTest, ModeDecidesWhetherAnotherUserMayOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // 0755 gives other users read and search rights on the root directory.
  chmod(m_root.Path().c_str(), 0755);
  SECURITY_ATTRIBUTES anyone{sizeof anyone, fvp::AnyLocalUserDescriptor(), FALSE};
  HANDLE shared = CreateEventW(&anyone, TRUE, TRUE, L"Global\\everyone");
  HANDLE reserved = CreateEventW(nullptr, TRUE, TRUE, L"Global\\service only");
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(reserved, nullptr);
  // Exit codes 1 to 3 tell which check failed inside the child.
  const int status = AsNobody([] {
    HANDLE mine = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\everyone");
    if (!mine || WaitForSingleObject(mine, 0) != WAIT_OBJECT_0) return 1;
    if (OpenEventW(SYNCHRONIZE, FALSE, L"Global\\service only") != nullptr) return 2;
    return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  CloseHandle(shared);
  CloseHandle(reserved);
}

// The forked child becomes nobody and re-executes this binary with --fv-child=sleep, so the static
// dispatcher keeps it asleep. Exit code 101 means the exec returned.
TEST_F(LifetimeTest, ProcessHandleTellsADeadProcessOfAnotherUserFromALiveOne) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to start a process of another user";
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
    char* argv[] = {const_cast<char*>("child"), const_cast<char*>("--fv-child=sleep"), nullptr};
    fvp::ExecProgram("/proc/self/exe", argv, environ);
    _exit(101);
  }
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(process, nullptr);
  // 100 ms is enough to show the process is still running.
  EXPECT_EQ(WaitForSingleObject(process, 100), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
  // Not our CreateProcessW child: the end is known, its code is not.
  EXPECT_FALSE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // waitpid reaps the killed child and frees its pid.
  waitpid(pid, nullptr, 0);
  // Even once the pid is free (and could be reused) the handle stays ended.
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
  CloseHandle(process);

  // Once the pid is reaped, no process is left for OpenProcess to find.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
