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

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/handle.h"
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
  if (objects.size() < 7 || objects.compare(objects.size() - 7, 7, "/shared") != 0) {
    for (const char* planted : {"/.control", "/obj-planted", "/.new-0000000000000000"}) {
      const int fd = ::open((objects + planted).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) return 20;
    }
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

  OtherProcess misdeed(other, [&] {
    return Misbehave(m_root.Path() + "/objects") * 10 + Misbehave(m_root.Path() + "/objects/shared");
  });
  ASSERT_EQ(misdeed.Result(), 1) << "it could open exactly the object open to everyone, among the shared ones";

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

  // The other user made first what root makes later for itself alone: a
  // device lock taken, a device-present event. They are its own.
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
  ASSERT_EQ(::stat((m_root.Path() + "/objects/shared/obj-present").c_str(), &info), 0);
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

// A folder made for another user in its place is passed over, never used:
// the user makes the next one of its own, which all its processes and a
// thread acting for it find.
TEST_F(UsersTest, AUsersFolderMadeBySomeoneElseIsPassedOver) {
  FV_REQUIRE_SECOND_USER(other);
  FV_REQUIRE_THIRD_USER(third);
  fvtest::ShareRoot(m_root);
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, L"Global\\sets the folders up");
  ASSERT_NE(first, nullptr);
  const std::string users = m_root.Path() + "/objects/users/";
  const std::string squat = users + std::to_string(other.uid);
  // Root's folder, and the third user's with a link in the next place.
  ASSERT_EQ(::mkdir(squat.c_str(), 0777), 0);
  ASSERT_EQ(fvtest::RunAs(third, {"/bin/ln", "-s", "/tmp", squat + ".1"}).code, 0);
  ASSERT_EQ(fvtest::RunAs(third, {"/bin/mkdir", squat + ".2"}).code, 0);
  OtherProcess user(other, [] {
    return CreateEventW(nullptr, TRUE, TRUE, L"Global\\mine") && GetLastError() == ERROR_SUCCESS ? 0 : 1;
  });
  ASSERT_EQ(user.Result(), 0);
  OtherProcess again(other, [] {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\mine");
    return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? 0 : 1;
  });
  EXPECT_EQ(again.Result(), 0);
  struct stat info {};
  ASSERT_EQ(::lstat((squat + ".3/obj-mine").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, other.uid);
  fvp::ClientIdentity client{other.uid, other.gid, {}};
  const fvp::ClientIdentity* previous = fvp::SetThreadClient(&client);
  HANDLE seen = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\mine");
  fvp::SetThreadClient(previous);
  EXPECT_NE(seen, nullptr) << "acting for the user finds the user's object";
  if (seen) CloseHandle(seen);
  CloseHandle(first);
}

// One participant of the device lock, as the driver makes and takes it.
struct Participant {
  const char* who;
  fvtest::OtherUser user;
};

HANDLE DeviceLock(const wchar_t* name) {
  HANDLE lock = OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, name);
  if (lock) return lock;
  SECURITY_ATTRIBUTES all{sizeof all, fvp::AnyLocalUserDescriptor(), FALSE};
  return CreateSemaphoreW(&all, 1, 1, name);
}

// Root and two other users meet the one device lock, whoever comes first:
// the first takes it, the others find it taken; once the first is gone the
// next takes it.
TEST_F(UsersTest, TheDeviceLockIsOneForEveryUserInEveryOrder) {
  FV_REQUIRE_SECOND_USER(other);
  FV_REQUIRE_THIRD_USER(third);
  fvtest::ShareRoot(m_root);
  HANDLE setup = CreateEventW(nullptr, TRUE, FALSE, L"Global\\sets the folders up");
  ASSERT_NE(setup, nullptr);
  std::vector<Participant> order = {{"root", {0, 0, "root"}}, {"other", other}, {"third", third}};
  std::sort(order.begin(), order.end(), [](const Participant& a, const Participant& b) { return a.user.uid < b.user.uid; });
  int round = 0;
  do {
    const std::wstring name = L"Global\\FV2650LLD_" + std::to_wstring(round++);
    std::string sequence = std::string(order[0].who) + ", " + order[1].who + ", " + order[2].who;
    auto takes = [&] {
      HANDLE lock = DeviceLock(name.c_str());
      return lock && WaitForSingleObject(lock, 0) == WAIT_OBJECT_0 ? 0 : 1;
    };
    auto findsTaken = [&] {
      HANDLE lock = DeviceLock(name.c_str());
      if (!lock) return 2;
      const DWORD wait = WaitForSingleObject(lock, 0);
      CloseHandle(lock);
      return wait == WAIT_TIMEOUT ? 0 : 3;
    };
    {
      auto holder = std::make_unique<OtherProcess>(order[0].user, takes);
      ASSERT_EQ(holder->Result(), 0) << sequence;
      OtherProcess secondComer(order[1].user, findsTaken);
      EXPECT_EQ(secondComer.Result(), 0) << sequence << ": " << order[1].who << " got the device too";
      OtherProcess thirdComer(order[2].user, findsTaken);
      EXPECT_EQ(thirdComer.Result(), 0) << sequence << ": " << order[2].who << " got the device too";
      holder.reset();  // killed while it held the device
    }
    OtherProcess next(order[1].user, takes);
    EXPECT_EQ(next.Result(), 0) << sequence << ": the device stayed taken";
    OtherProcess last(order[2].user, findsTaken);
    EXPECT_EQ(last.Result(), 0) << sequence;
  } while (std::next_permutation(order.begin(), order.end(), [](const Participant& a, const Participant& b) {
    return a.user.uid < b.user.uid;
  }));
  EXPECT_EQ(round, 6);
  CloseHandle(setup);
}

// What another user leaves at the device lock's name among the shared
// objects never keeps the others out, nor counts for the lock.
TEST_F(UsersTest, WhatAnotherUserLeavesAtASharedNameKeepsNoOneOut) {
  FV_REQUIRE_SECOND_USER(other);
  FV_REQUIRE_THIRD_USER(squatter);
  fvtest::ShareRoot(m_root);
  HANDLE setup = CreateEventW(nullptr, TRUE, FALSE, L"Global\\sets the folders up");
  ASSERT_NE(setup, nullptr);
  const std::string shared = m_root.Path() + "/objects/shared/";
  struct Case {
    const char* what;
    const char* name;  // of the lock and of its file
    std::vector<std::string> plant;  // run as the squatter; "@" is the file
    bool held;  // the squatter holds what it made, shut to the others
  };
  const std::vector<Case> cases = {
      {"a file of its own", "a", {"/bin/sh", "-c", "echo x > @; chmod 0600 @"}, false},
      {"a link to a root file", "b", {"/bin/ln", "-s", "/etc/shadow", "@"}, false},
      {"a folder with a file in it", "c", {"/bin/sh", "-c", "mkdir -m 0700 @ && touch @/x"}, false},
      {"a FIFO", "d", {"/usr/bin/mkfifo", "-m", "0666", "@"}, false},
      {"a scribbled record", "e", {"/bin/sh", "-c", "head -c 1200 /dev/zero > @; chmod 0666 @"}, false},
      {"a lock made and shut to the others", "f", {}, true},
  };
  for (const Case& c : cases) {
    const std::wstring name = L"Global\\" + fvp::WideFromUtf8(c.name);
    const std::string file = shared + "obj-" + c.name;
    std::unique_ptr<OtherProcess> squat;
    if (c.held) {
      squat = std::make_unique<OtherProcess>(squatter, [&] {
        HANDLE lock = DeviceLock(name.c_str());
        if (!lock || WaitForSingleObject(lock, 0) != WAIT_OBJECT_0) return 1;
        return ::chmod(file.c_str(), 0600) == 0 ? 0 : 2;
      });
      ASSERT_EQ(squat->Result(), 0) << c.what;
    } else {
      std::vector<std::string> args = c.plant;
      for (auto& arg : args)
        for (std::size_t at; (at = arg.find('@')) != std::string::npos;) arg.replace(at, 1, file);
      const fvtest::ProgramOutput planted = fvtest::RunAs(squatter, args);
      ASSERT_EQ(planted.code, 0) << c.what << ": " << planted.err;
    }
    OtherProcess user(other, [&] {
      HANDLE lock = DeviceLock(name.c_str());
      return lock && WaitForSingleObject(lock, 0) == WAIT_OBJECT_0 ? 0 : 1;
    });
    EXPECT_EQ(user.Result(), 0) << c.what << ": the user was kept out";
    HANDLE lock = DeviceLock(name.c_str());
    ASSERT_NE(lock, nullptr) << c.what;
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_TIMEOUT) << c.what << ": root did not meet the user's lock";
    CloseHandle(lock);
  }
  CloseHandle(setup);
}

}  // namespace
