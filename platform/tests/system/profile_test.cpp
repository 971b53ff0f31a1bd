// Initialization files: reads with defaults, writes that keep the rest of
// the file, and writes that cannot add lines of their own.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/profile.h"

namespace {

class ProfileTest : public fvtest::RootTest {
 protected:
  // Wide form of the same profile path that Put and Contents use as bytes, so every call in a test
  // works on one file.
  std::wstring File() const { return fvp::WidePath(m_root.Path() + "/HWProps.ini"); }
  // Replaces the profile with exactly these bytes; binary mode keeps \r\n and byte order marks as
  // given.
  void Put(const std::string& bytes) {
    std::ofstream(m_root.Path() + "/HWProps.ini", std::ios::binary) << bytes;
  }
  // Returns the raw bytes of the profile so write tests can compare line endings and line order
  // exactly; when the file is missing nothing is streamed and the result is empty.
  std::string Contents() const {
    std::ifstream in(m_root.Path() + "/HWProps.ini", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Reads through a buffer of size characters and checks that the returned count equals the copied
  // string's length, so it excludes the terminator; the "dflt" default makes a missing key easy to
  // tell from an empty value.
  std::wstring Read(const wchar_t* section, const wchar_t* key, const wchar_t* def = L"dflt",
                    DWORD size = 64) {
    std::vector<wchar_t> buffer(size);
    const DWORD n = ::GetPrivateProfileStringW(section, key, def, buffer.data(), size, File().c_str());
    EXPECT_EQ(n, wcslen(buffer.data()));
    return buffer.data();
  }
};

TEST_F(ProfileTest, ReadsValuesAndDefaults) {
  // Runs before Put, so the profile does not exist yet and the default comes back.
  EXPECT_EQ(Read(L"TWAIN", L"Missing"), L"dflt") << "no file";
  // The [Other] section's last line ends in a lone \n rather than \r\n, and Bad's value starts
  // with a letter instead of a digit.
  Put("; comment\r\n[twain]\r\n  DriversProfile =  \"My preset\" \r\nTWAIN_AutoXfer=2\r\nBad=x12\r\n"
      "Neg=-7\r\n[Other]\r\nTWAIN_AutoXfer=9\n");
  EXPECT_EQ(Read(L"TWAIN", L"driversprofile"), L"My preset") << "names fold case; blanks and quotes go";
  EXPECT_EQ(Read(L"TWAIN", L"Missing"), L"dflt");
  // A null default yields an empty string rather than a failure.
  EXPECT_EQ(Read(L"TWAIN", L"Missing", nullptr), L"");
  // Four characters of buffer hold three of "My preset" plus the terminator, so "My " comes back
  // and the count is 3.
  EXPECT_EQ(Read(L"TWAIN", L"DriversProfile", L"", 4), L"My ") << "cut to the buffer";
  EXPECT_EQ(::GetPrivateProfileIntW(L"TWAIN", L"TWAIN_AutoXfer", 5, File().c_str()), 2u);
  EXPECT_EQ(::GetPrivateProfileIntW(L"Other", L"TWAIN_AutoXfer", 5, File().c_str()), 9u);
  // "x12" starts with no digit, so the number read is 0, not the default 5.
  EXPECT_EQ(::GetPrivateProfileIntW(L"TWAIN", L"Bad", 5, File().c_str()), 0u);
  // The unsigned result carries -7 as its two's complement; the cast back to INT recovers it.
  EXPECT_EQ(static_cast<INT>(::GetPrivateProfileIntW(L"TWAIN", L"Neg", 5, File().c_str())), -7);
  EXPECT_EQ(::GetPrivateProfileIntW(L"TWAIN", L"MaintenanceWarning", 1, File().c_str()), 1u);
}

TEST_F(ProfileTest, ReadsUtf16Files) {
  const std::wstring text = L"[TWAIN]\r\nDriversProfile=\u00e9t\u00e9\r\n";
  // Encodes the body without a mark; the FF FE prefix added below is the UTF-16LE byte order mark
  // that tells the reader how to decode the rest.
  std::vector<std::uint8_t> utf16 = fvp::Utf16LeFromWide(text, false);
  Put(std::string("\xFF\xFE") + std::string(utf16.begin(), utf16.end()));
  EXPECT_EQ(Read(L"TWAIN", L"DriversProfile"), L"\u00e9t\u00e9");
}

TEST_F(ProfileTest, WritesKeepTheRestOfTheFile) {
  Put("; options\r\n[TWAIN]\r\nA=1\r\n\r\n[Other]\r\nB=2\r\n");
  // Section and key match regardless of case, and the line is rewritten with the caller's
  // spelling, which is why the expected text has a=7.
  EXPECT_TRUE(::WritePrivateProfileStringW(L"twain", L"a", L"7", File().c_str()));
  // A new key goes after the section's last key line, before the blank line that separates it from
  // [Other].
  EXPECT_TRUE(::WritePrivateProfileStringW(L"TWAIN", L"New", L"x", File().c_str()));
  // An unknown section is appended at the end of the file.
  EXPECT_TRUE(::WritePrivateProfileStringW(L"Third", L"C", L"3", File().c_str()));
  EXPECT_EQ(Contents(), "; options\r\n[TWAIN]\r\na=7\r\nNew=x\r\n\r\n[Other]\r\nB=2\r\n[Third]\r\nC=3\r\n");
  // A null value removes only that key's line.
  EXPECT_TRUE(::WritePrivateProfileStringW(L"TWAIN", L"New", nullptr, File().c_str()));
  // A null key removes the whole [Other] section, its header and its keys; the blank line above it
  // stays.
  EXPECT_TRUE(::WritePrivateProfileStringW(L"Other", nullptr, nullptr, File().c_str()));
  EXPECT_EQ(Contents(), "; options\r\n[TWAIN]\r\na=7\r\n\r\n[Third]\r\nC=3\r\n");
}

TEST_F(ProfileTest, WritesThatWouldAddLinesAreRefused) {
  // Each row tries to add a line of its own: line breaks in the value, key or section, '=' or '['
  // in a key that would change how the line parses, and ']' that would close the section header
  // early.
  const wchar_t* bad[][3] = {
      {L"TWAIN", L"DriversProfile", L"x\r\n[Evil]\r\nA=1"},
      {L"TWAIN", L"Key\nOther", L"1"},
      {L"TW\nAIN", L"Key", L"1"},
      {L"TWAIN", L"A=B", L"1"},
      {L"TWAIN", L"[Evil]", L"1"},
      {L"TW]AIN", L"Key", L"1"},
  };
  for (const auto& b : bad) {
    ::SetLastError(0);
    // Every write must fail with ERROR_INVALID_PARAMETER; the file starts out missing, so Contents
    // stays empty only if none of them wrote anything.
    EXPECT_FALSE(::WritePrivateProfileStringW(b[0], b[1], b[2], File().c_str()));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(Contents(), "") << "nothing written";
  EXPECT_FALSE(::WritePrivateProfileStringW(L"TWAIN", L"A", L"1",
                                            fvp::WidePath(m_root.Path() + "/missing/HWProps.ini").c_str()));
  EXPECT_EQ(::GetLastError(), ERROR_PATH_NOT_FOUND) << "the folder is not made";
}

TEST_F(ProfileTest, ConcurrentWritersKeepEveryKey) {
  std::vector<std::thread> writers;
  // Four threads write 20 distinct keys each, 80 in all, into one section; a writer that read,
  // edited and rewrote the file without excluding the others would drop keys another thread had
  // just added.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) {
        const std::wstring key = L"K" + std::to_wstring(t) + L"_" + std::to_wstring(i);
        ::WritePrivateProfileStringW(L"TWAIN", key.c_str(), L"1", File().c_str());
      }
    });
  for (auto& w : writers) w.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 20; ++i) {
      const std::wstring key = L"K" + std::to_wstring(t) + L"_" + std::to_wstring(i);
      // Every one of the 80 keys must read back as 1; the streamed t and i name any lost key.
      EXPECT_EQ(::GetPrivateProfileIntW(L"TWAIN", key.c_str(), 0, File().c_str()), 1u) << t << " " << i;
    }
}

// Runs `body` in a child process that may take `seconds` at most; its
// exit code, or -1 when it had to be ended.
template <class Body>
int WithinSeconds(unsigned seconds, Body body) {
  const pid_t pid = ::fork();
  // In the child, alarm delivers SIGALRM after the given seconds, and its default action ends the
  // process, so a hung body shows up as not exited and returns -1; _exit passes the body's result
  // as the exit code without running the parent's atexit handlers.
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  // -2 marks a failed wait, kept apart from -1, which means the child was ended.
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Neither a FIFO nor a device nor a file of any size in a profile's place
// blocks, feeds a read without end, or is written over.
TEST_F(ProfileTest, WhatIsNoRegularFileOfASaneSizeIsNeitherReadNorReplaced) {
  const std::string path = m_root.Path() + "/HWProps.ini";
  struct Case {
    const char* what;
    void (*make)(const std::string&);
  };
  // Each case would hang or flood a reader that simply opened and read: open on a FIFO with no
  // writer blocks, /dev/zero never ends, and the 64 MiB file (64 << 20 = 67108864 bytes, sparse
  // from ftruncate) is a regular file that must still be refused.
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"a file of 64 MiB",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
         ::close(fd);
       }},
  };
  // The unlink at the top clears the previous case's entry so each make starts on a free name.
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    c.make(path);
    struct stat before {};
    // lstat, not stat, records the entry itself, so in the link case the inode is the link's and
    // not /dev/zero's.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const std::wstring file = File();
    // The calls run in a child under a five-second limit, so a blocking open or an endless read
    // fails the case instead of hanging the test run.
    EXPECT_EQ(WithinSeconds(5,
                            [&] {
                              wchar_t buffer[16];
                              ::GetPrivateProfileStringW(L"TWAIN", L"Key", L"dflt", buffer, 16, file.c_str());
                              // Return codes 1 to 4 tell which step misbehaved: the string read,
                              // the integer read, a write that succeeded, or a write failing with
                              // the wrong error.
                              if (std::wstring(buffer) != L"dflt") return 1;
                              if (::GetPrivateProfileIntW(L"TWAIN", L"Key", 7, file.c_str()) != 7) return 2;
                              if (::WritePrivateProfileStringW(L"TWAIN", L"Key", L"1", file.c_str())) return 3;
                              return ::GetLastError() == ERROR_FILE_INVALID ? 0 : 4;
                            }),
              0)
        << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // An unchanged inode shows that the write did not put a new file in the entry's place.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what << " was replaced";
  }
}

// A lock another user takes on the profile's folder, or on anything it may
// open, never holds a writer up.
TEST_F(ProfileTest, AnotherUsersLockHoldsNoWriterUp) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  // Keep is checked at the end to show the writer kept existing content while another user held
  // locks.
  Put("[TWAIN]\r\nKeep=1\r\n");
  // This write happens before the fork, so anything it leaves in the root already exists when the
  // locker lists and opens it.
  ASSERT_TRUE(::WritePrivateProfileStringW(L"TWAIN", L"First", L"1", File().c_str()));
  int ready[2];
  // The pipe signals that the locker has taken all its locks, so the timed write starts only after
  // that.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t locker = ::fork();
  if (locker == 0) {
    // Supplementary groups and the gid are dropped before setuid because, once the uid is given
    // up, the process can no longer change them; any failure exits with 1 before locking anything.
    if (::setgroups(0, nullptr) != 0 || ::setgid(other.gid) != 0 || ::setuid(other.uid) != 0) ::_exit(1);
    // Everything it can open: the folder, the file, the files of root's
    // own area.
    std::vector<std::string> paths = {m_root.Path(), m_root.Path() + "/HWProps.ini"};
    if (DIR* dir = ::opendir((m_root.Path() + "/locks").c_str())) {
      while (dirent* entry = ::readdir(dir)) paths.push_back(m_root.Path() + "/locks/" + entry->d_name);
      ::closedir(dir);
    }
    for (const std::string& p : paths) {
      // O_NONBLOCK keeps open from blocking on a FIFO in the folder; entries this user cannot open
      // are skipped.
      const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) continue;
      ::flock(fd, LOCK_EX | LOCK_NB);
      // A zeroed flock has l_len 0, which covers the whole file; as an open-file-description lock
      // it lasts as long as fd, and fd stays open until the process dies.
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      ::fcntl(fd, F_OFD_SETLK, &lock);
    }
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    // Holds every lock until the parent kills it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its write end, so if the locker exits without signalling, this read
  // returns 0 and the assert fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const std::wstring file = File();
  // The write must finish within five seconds while both the flock and the read locks are held.
  EXPECT_EQ(WithinSeconds(5, [&] { return ::WritePrivateProfileStringW(L"TWAIN", L"Saved", L"1", file.c_str()) ? 0 : 1; }),
            0);
  ::kill(locker, SIGKILL);
  ::waitpid(locker, nullptr, 0);
  // Once the locker is gone, both the new key and the earlier Keep line must be in the file.
  EXPECT_EQ(::GetPrivateProfileIntW(L"TWAIN", L"Saved", 0, File().c_str()), 1u);
  EXPECT_EQ(::GetPrivateProfileIntW(L"TWAIN", L"Keep", 0, File().c_str()), 1u);
}

}  // namespace
