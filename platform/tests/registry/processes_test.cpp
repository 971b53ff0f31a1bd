// Several processes on one registry: concurrent writers, a writer killed
// mid-stream, and a user who does not own the machine hive.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/sysinfo.h"
#include "reg_helpers.h"

namespace {

using regtest::Create;
using regtest::GetSz;
using regtest::Key;
using regtest::SetDword;
using regtest::SetSz;

// Runs `body` in a child process; its result is the child's exit code.
template <class Body>
pid_t Spawn(Body&& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int ExitCode(pid_t pid);

// Runs `body` in a child process as `user`; the child's exit code (100: it
// could not become that user).
template <class Body>
int AsUser(const fvtest::OtherUser& user, Body&& body) {
  return ExitCode(Spawn([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) return 100;
    return body();
  }));
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

DWORD ReadDword(HKEY key, const std::wstring& name, LSTATUS& err) {
  DWORD v = 0, cb = sizeof v;
  err = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
  return v;
}

class ProcessesTest : public fvtest::RootTest {};

TEST_F(ProcessesTest, WritersInTwoProcessesLoseNothing) {
  constexpr int kPerWriter = 150;
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\Shared", key), ERROR_SUCCESS);
  auto writer = [&](int id) {
    return [&, id] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::wstring name = L"w" + std::to_wstring(id) + L"-" + std::to_wstring(i);
        if (SetDword(key.get(), name.c_str(), static_cast<DWORD>(id * 1000 + i)) != ERROR_SUCCESS) return 1;
        // Reads between the writes see the other writer's values come and go.
        wchar_t buf[16];
        DWORD cch = 16;
        RegEnumValueW(key.get(), 0, buf, &cch, nullptr, nullptr, nullptr, nullptr);
      }
      return 0;
    };
  };
  pid_t a = Spawn(writer(1));
  pid_t b = Spawn(writer(2));
  ASSERT_EQ(ExitCode(a), 0);
  ASSERT_EQ(ExitCode(b), 0);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 2u * kPerWriter);
  for (int id : {1, 2}) {
    for (int i = 0; i < kPerWriter; ++i) {
      LSTATUS err = 0;
      std::wstring name = L"w" + std::to_wstring(id) + L"-" + std::to_wstring(i);
      EXPECT_EQ(ReadDword(key.get(), name, err), static_cast<DWORD>(id * 1000 + i)) << fvp::Utf8FromWide(name);
      EXPECT_EQ(err, ERROR_SUCCESS);
    }
  }
}

TEST_F(ProcessesTest, WriterKilledMidStreamLosesNothingItFinished) {
  Key key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Quendrale\\Crash", key), ERROR_SUCCESS);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = Spawn([&] {
    ::close(pipeFds[0]);
    // Values with long data, so the kill is likely to land inside a write.
    std::wstring payload(2000, L'x');
    for (DWORD i = 0;; ++i) {
      std::wstring name = L"v" + std::to_wstring(i);
      if (SetSz(key.get(), name.c_str(), payload + std::to_wstring(i)) != ERROR_SUCCESS) return 1;
      if (::write(pipeFds[1], &i, sizeof i) != sizeof i) return 2;
    }
  });
  ::close(pipeFds[1]);
  DWORD confirmed = 0, last = 0;
  while (confirmed < 60 && ::read(pipeFds[0], &last, sizeof last) == sizeof last) ++confirmed;
  ::kill(child, SIGKILL);
  EXPECT_EQ(ExitCode(child), 128 + SIGKILL);
  ::close(pipeFds[0]);
  ASSERT_EQ(confirmed, 60u);

  // The store takes writes at once and every confirmed value is whole.
  ASSERT_EQ(SetDword(key.get(), L"after", 7), ERROR_SUCCESS);
  std::wstring payload(2000, L'x');
  for (DWORD i = 0; i < confirmed; ++i) {
    std::wstring name = L"v" + std::to_wstring(i);
    std::vector<wchar_t> buf(2100);
    DWORD cb = static_cast<DWORD>(2 * buf.size());
    ASSERT_EQ(RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &cb),
              ERROR_SUCCESS)
        << i;
    EXPECT_EQ(std::wstring(buf.data()), payload + std::to_wstring(i));
  }
}

// A machine root shared by root and another user, as on a real machine.
TEST_F(ProcessesTest, MachineHiveIsReadOnlyForOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  ASSERT_EQ(::chmod(m_root.Path().c_str(), 0755), 0);
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", key), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.get(), L"DisablePowerOff", 1), ERROR_SUCCESS);
  RegCloseKey(*key.put());
  *key.put() = nullptr;

  pid_t child = Spawn([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
    HKEY k = nullptr, made = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", 0, KEY_READ | KEY_WRITE, &k) != ERROR_SUCCESS)
      return 1;
    LSTATUS err = 0;
    if (ReadDword(k, L"DisablePowerOff", err) != 1 || err != ERROR_SUCCESS) return 2;
    if (SetDword(k, L"DisablePowerOff", 0) != ERROR_ACCESS_DENIED) return 3;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Evil", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                        nullptr) != ERROR_ACCESS_DENIED)
      return 4;
    if (RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE") != ERROR_ACCESS_DENIED) return 5;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, L"AppID\\{X}", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                        nullptr) != ERROR_ACCESS_DENIED)
      return 6;
    // The user's own hive takes writes.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Quendrale", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                        nullptr) != ERROR_SUCCESS ||
        SetDword(made, L"NotAsking", 2) != ERROR_SUCCESS)
      return 7;
    return 0;
  });
  EXPECT_EQ(ExitCode(child), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", 0, KEY_READ, key.put()), ERROR_SUCCESS);
  LSTATUS err = 0;
  EXPECT_EQ(ReadDword(key.get(), L"DisablePowerOff", err), 1u);
  struct stat st{};
  ASSERT_EQ(::stat((m_root.Path() + "/registry/users/65534/user-nobody.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A machine hive planted by another user is refused, never read: its owner
// would own HKLM (services, LocalServer32) and run code as root.
TEST_F(ProcessesTest, AMachineHivePlantedByAnotherUserIsRefused) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  const std::string registry = m_root.Path() + "/registry";
  // The older layout: a registry folder every user could write, no hive yet.
  ASSERT_EQ(::mkdir(registry.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(registry.c_str(), 01777), 0);
  // Through the platform the other user cannot make the machine hive...
  EXPECT_EQ(AsUser(other,
                   [] {
                     HKEY made = nullptr;
                     return RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                            L"SOFTWARE\\Classes\\CLSID\\{X}\\LocalServer32", 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &made, nullptr) == ERROR_ACCESS_DENIED
                                ? 0
                                : 1;
                   }),
            0);
  EXPECT_FALSE(std::filesystem::exists(registry + "/machine.db"));
  // ...and a file it puts there itself is not taken for one.
  const fvtest::ProgramOutput plant = fvtest::RunAs(other, {"/usr/bin/touch", registry + "/machine.db"});
  ASSERT_EQ(plant.code, 0) << plant.err;
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
  EXPECT_NE(std::string(fvp::LastLinuxCause()).find("neither root nor the machine's owner"),
            std::string::npos)
      << fvp::LastLinuxCause();
  Key key;
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", key), ERROR_ACCESS_DENIED);
  // The machine's owner repaired the folder on first use: no one else may
  // write it now.
  struct stat st {};
  ASSERT_EQ(::stat(registry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ProcessesTest, AHiveOthersMayWriteAndAnotherUsersFolderAreRefused) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", key), ERROR_SUCCESS);
  RegCloseKey(*key.put());
  *key.put() = nullptr;
  const std::string hive = m_root.Path() + "/registry/machine.db";
  ASSERT_EQ(::chmod(hive.c_str(), 0666), 0);
  auto readAsOther = [&] {
    return AsUser(other, [] {
      HKEY k = nullptr;
      return static_cast<int>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", 0, KEY_READ, &k));
    });
  };
  EXPECT_EQ(readAsOther(), static_cast<int>(ERROR_ACCESS_DENIED))
      << "a hive every user may write decides nothing";
  ASSERT_EQ(::chmod(hive.c_str(), 0644), 0);
  EXPECT_EQ(readAsOther(), 0);

}

// A folder made in a user's place by someone else holds no hive of that
// user's, and keeps it from none: the user makes the next one of its own.
TEST_F(ProcessesTest, AUsersFolderMadeBySomeoneElseIsPassedOver) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", key), ERROR_SUCCESS);
  const std::string users = m_root.Path() + "/registry/users/";
  // Root's folder made by the other user, the other user's by root.
  ASSERT_EQ(fvtest::RunAs(other, {"/bin/mkdir", "-m", "0777", users + "0"}).code, 0);
  ASSERT_EQ(::mkdir((users + std::to_string(other.uid)).c_str(), 0700), 0);
  EXPECT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Quendrale", key), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(key.get(), L"Mine", 1), ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(users + "0/user-root.db"));
  EXPECT_TRUE(std::filesystem::exists(users + "0.1/user-root.db"));
  for (int run = 0; run < 2; ++run)  // made, then found again by a new process
    EXPECT_EQ(AsUser(other,
                     [] {
                       HKEY made = nullptr;
                       if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Quendrale", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &made, nullptr) != ERROR_SUCCESS)
                         return 1;
                       LSTATUS err = 0;
                       const DWORD before = ReadDword(made, L"Runs", err);
                       return SetDword(made, L"Runs", before + 1) == ERROR_SUCCESS ? 0 : 2;
                     }),
              0)
        << run;
  struct stat st {};
  const std::string own = users + std::to_string(other.uid) + ".1";
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other.uid);
  EXPECT_EQ(AsUser(other,
                   [] {
                     HKEY made = nullptr;
                     LSTATUS err = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Quendrale", 0, KEY_READ, &made);
                     return err == ERROR_SUCCESS && ReadDword(made, L"Runs", err) == 2 ? 0 : 1;
                   }),
            0);
}

// On a machine still in the layout whose registry folder every user could
// write, a write-ahead log another user put beside root's hive is never
// replayed into it.
TEST_F(ProcessesTest, AWriteAheadLogPlantedByAnotherUserIsNotReplayed) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  const std::string registry = m_root.Path() + "/registry";
  auto child = [](auto body) { return ExitCode(Spawn([&] { int code = body(); ::exit(code); return code; })); };
  // Root's hive, closed cleanly, without a log (as one copied in).
  ASSERT_EQ(child([] {
              Key key;
              if (Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", key) != ERROR_SUCCESS) return 1;
              return SetDword(key.get(), L"Level", 1) == ERROR_SUCCESS ? 0 : 2;
            }),
            0);
  ::unlink((registry + "/machine.db-wal").c_str());
  ::unlink((registry + "/machine.db-shm").c_str());
  // A log of the same hive with another value, made on a copy.
  const std::string log = m_root.Path() + "/planted-wal";
  ASSERT_EQ(child([&] {
              fvtest::TempRoot copy;
              if (::mkdir((copy.Path() + "/registry").c_str(), 0755) != 0) return 1;
              std::filesystem::copy_file(registry + "/machine.db", copy.Path() + "/registry/machine.db");
              Key key;
              if (Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", key) != ERROR_SUCCESS) return 2;
              if (SetDword(key.get(), L"Level", 666) != ERROR_SUCCESS) return 3;
              std::filesystem::copy_file(copy.Path() + "/registry/machine.db-wal", log);
              ::_exit(::chmod(log.c_str(), 0644) == 0 ? 0 : 4);  // the log is left as it is
            }),
            0);
  // The older layout, and the other user's log in it.
  ASSERT_EQ(::chmod(registry.c_str(), 01777), 0);
  const fvtest::ProgramOutput plant = fvtest::RunAs(other, {"/bin/cp", log, registry + "/machine.db-wal"});
  ASSERT_EQ(plant.code, 0) << plant.err;
  EXPECT_EQ(child([] {
              Key key;
              if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", 0, KEY_READ, key.put()) != ERROR_SUCCESS)
                return 1;
              LSTATUS err = 0;
              return ReadDword(key.get(), L"Level", err) == 1 ? 0 : 2;
            }),
            0)
      << "the planted log was read into root's hive";
}

// A FIFO or a device in the place of the machine's settings file blocks
// no use of the current user's hive nor of the names it gives.
TEST_F(ProcessesTest, ASettingsFileThatIsNoRegularFileBlocksNothing) {
  const std::string settings = m_root.Path() + "/system.ini";
  for (int kind = 0; kind < 2; ++kind) {
    ::unlink(settings.c_str());
    ASSERT_EQ(kind == 0 ? ::mkfifo(settings.c_str(), 0644) : ::symlink("/dev/zero", settings.c_str()), 0);
    const pid_t pid = Spawn([] {
      ::alarm(10);
      Key key;
      if (Create(HKEY_CURRENT_USER, L"Software\\Quendrale", key) != ERROR_SUCCESS) return 1;
      wchar_t name[64];
      DWORD size = 64;
      return GetComputerNameW(name, &size) ? 0 : 2;
    });
    EXPECT_EQ(ExitCode(pid), 0) << (kind == 0 ? "a FIFO" : "/dev/zero");
  }
}

}  // namespace
