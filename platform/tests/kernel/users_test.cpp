// Named objects on a machine shared by several users: what one user does
// reaches no object it may not open, and nothing it makes stands in for
// root's.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "platform/sync.h"

namespace {

using UsersTest = fvtest::RootTest;

// A child process of another user that runs `body`, reports its result and
// stays (holding what it took) until the test ends.
class OtherProcess {
 public:
  template <class Body>
  OtherProcess(const fvtest::OtherUser& user, Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(fds[0]);
      char result = 100;
      if (::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0)
        result = static_cast<char>(body());
      if (::write(fds[1], &result, 1) != 1) _exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    if (m_pid > 0 && ::poll(&ready, 1, 10000) == 1 && ::read(fds[0], &m_result, 1) != 1) m_result = -1;
    ::close(fds[0]);
  }
  ~OtherProcess() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  int Result() const { return m_result; }

 private:
  pid_t m_pid = -1;
  signed char m_result = -1;
};

long long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Everything a user can do to the objects' files by hand: every file it may
// open is locked, cut short and written over; it tries to add files
// among the machine's objects.
int Misbehave(const std::string& objects) {
  int opened = 0;
  if (DIR* dir = ::opendir(objects.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string path = objects + "/" + entry->d_name;
      const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 1;  // every byte a holder does not share, kept until the process ends
      if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return 30;
      if (::ftruncate(fd, 24) != 0 || ::pwrite(fd, "\xff\xff\xff\xff", 4, 20) != 4) return 10;
      ++opened;  // the descriptor stays open
    }
    ::closedir(dir);
  }
  for (const char* planted : {"/.control", "/obj-planted", "/.new-0000000000000000"}) {
    const int fd = ::open((objects + planted).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return 20;
  }
  return opened;
}

TEST_F(UsersTest, AnotherUsersMisdeedsReachOnlyTheObjectsItMayOpen) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  SECURITY_ATTRIBUTES anyone{sizeof anyone, fvp::AnyLocalUserDescriptor(), FALSE};
  HANDLE mine = CreateEventW(nullptr, FALSE, FALSE, L"Global\\root only");
  HANDLE shared = CreateSemaphoreW(&anyone, 1, 1, L"Global\\for everyone");
  ASSERT_TRUE(mine && shared);

  OtherProcess misdeed(other, [&] { return Misbehave(m_root.Path() + "/objects"); });
  ASSERT_EQ(misdeed.Result(), 1) << "it could open exactly the object open to everyone";

  // Root's own objects and new ones work as before, at once.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SetEvent(mine));
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
  HANDLE fresh = CreateEventW(nullptr, TRUE, TRUE, L"Global\\made later");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
  EXPECT_LT(ElapsedMs(start), 500);

  // The one it may open fails in bounded time, and nothing faults.
  const auto waited = std::chrono::steady_clock::now();
  const DWORD result = WaitForSingleObject(shared, 0);
  EXPECT_TRUE(result == WAIT_TIMEOUT || result == WAIT_FAILED) << result;
  EXPECT_LT(ElapsedMs(waited), 3000);

  CloseHandle(fresh);
  CloseHandle(shared);
  CloseHandle(mine);
}

TEST_F(UsersTest, WhatAnotherUserMakesNeverStandsInForRootsObjects) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  SECURITY_ATTRIBUTES anyone{sizeof anyone, fvp::AnyLocalUserDescriptor(), FALSE};
  HANDLE lock = CreateSemaphoreW(&anyone, 1, 1, L"Global\\FV2650LLD_device");
  HANDLE reserved = CreateEventW(nullptr, TRUE, FALSE, L"Global\\reserved");
  ASSERT_TRUE(lock && reserved);
  ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);  // root has the device

  // The other user made first what root makes later: a device lock taken,
  // a device-present event. They are its own, in its own folder.
  OtherProcess squatter(other, [] {
    SECURITY_ATTRIBUTES all{sizeof all, fvp::AnyLocalUserDescriptor(), FALSE};
    HANDLE taken = CreateSemaphoreW(&all, 0, 1, L"Global\\FV2650LLD_other");
    HANDLE present = CreateEventW(&all, TRUE, FALSE, L"Global\\present");
    if (!taken || GetLastError() != ERROR_SUCCESS || !present) return 1;
    // Root's device lock is the one it joins, and root holds it.
    HANDLE device = CreateSemaphoreW(&all, 1, 1, L"Global\\FV2650LLD_device");
    if (!device || GetLastError() != ERROR_ALREADY_EXISTS) return 2;
    if (WaitForSingleObject(device, 0) != WAIT_TIMEOUT) return 3;
    // Root's reserved event it may not open, nor make its own of that name.
    if (OpenEventW(SYNCHRONIZE, FALSE, L"Global\\reserved") || GetLastError() != ERROR_ACCESS_DENIED) return 4;
    if (CreateEventW(nullptr, TRUE, FALSE, L"Global\\reserved") || GetLastError() != ERROR_ACCESS_DENIED) return 5;
    return 0;
  });
  ASSERT_EQ(squatter.Result(), 0);

  struct stat info {};
  const std::string own = m_root.Path() + "/objects/users/" + std::to_string(other.uid);
  ASSERT_EQ(::stat((own + "/obj-present").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, other.uid);

  HANDLE present = CreateEventW(nullptr, TRUE, FALSE, L"Global\\present");
  ASSERT_NE(present, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "root joined another user's event";
  HANDLE device = CreateSemaphoreW(nullptr, 1, 1, L"Global\\FV2650LLD_other");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(device, 0), WAIT_OBJECT_0) << "the scanner is not in use";
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\present") != nullptr, true);

  CloseHandle(device);
  CloseHandle(present);
  CloseHandle(reserved);
  CloseHandle(lock);
}

// A folder made for another user in its place is refused, never used.
TEST_F(UsersTest, AUsersFolderMadeBySomeoneElseIsRefused) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, L"Global\\sets the folders up");
  ASSERT_NE(first, nullptr);
  const std::string own = m_root.Path() + "/objects/users/" + std::to_string(other.uid);
  ASSERT_EQ(::mkdir(own.c_str(), 0777), 0);
  OtherProcess user(other, [] {
    if (CreateEventW(nullptr, TRUE, FALSE, L"Global\\mine")) return 1;
    return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
  });
  EXPECT_EQ(user.Result(), 0);
  CloseHandle(first);
}

}  // namespace
