// File mappings backed by the paging file.
#include "platform/filemap.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "child.h"
#include "fvtest/emulation.h"
#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "kernel/kernel_internal.h"
#include "platform/faults.h"
#include "platform/sync.h"

namespace {

using FileMapTest = fvtest::RootTest;

// The shared-memory object that holds a named mapping's data, read from
// the mapping's namespace file.
std::string DataObjectOf(const std::string& root, const std::string& file) {
  // If the file is missing, the header stays zeroed and the name comes back empty. strnlen bounds
  // the name in case shmName fills its array with no NUL.
  fvp::kernel::ObjectHeader header{};
  std::ifstream(root + "/objects/" + file, std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
  return std::string(header.shmName, strnlen(header.shmName, sizeof header.shmName));
}

TEST_F(FileMapTest, SharedBetweenProcessesAndGoneAfterBothClose) {
  // INVALID_HANDLE_VALUE asks for paging-file backing. ERROR_SUCCESS, unlike ERROR_ALREADY_EXISTS,
  // shows the name was new, and the size of 200000 is kept exactly although it is no multiple of a
  // page.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 200000, L"Local\\VBuffer1");
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(fvp::FileMappingSize(mapping), 200000u);
  const std::string data = DataObjectOf(m_root.Path(), "obj-VBuffer1");
  ASSERT_FALSE(data.empty());
  // The name is joined to /dev/shm without a separator, so it carries its own leading slash.
  EXPECT_EQ(access(("/dev/shm" + data).c_str(), F_OK), 0);
  // Starting from 1 and 0, the checks below prove the call wrote both values.
  uid_t uid = 1;
  DWORD pid = 0;
  ASSERT_TRUE(fvp::GetFileMappingOwner(L"Local\\VBuffer1", &uid, &pid));
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(pid, static_cast<DWORD>(getpid()));

  {
    kerneltest::Child child;
    // The child opens the mapping by name and copies kChildText into a view; the third argument is
    // its ready event.
    ASSERT_TRUE(kerneltest::StartAndAwait(child, {L"write-mapping", L"Local\\VBuffer1", L"Global\\written"}));
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, kerneltest::kChildText);
    EXPECT_TRUE(UnmapViewOfFile(view));
    // This closes our only handle; the name must stay openable because the child still holds one.
    CloseHandle(mapping);
    // The child still holds it.
    HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\VBuffer1");
    ASSERT_NE(again, nullptr);
    CloseHandle(again);
  }  // the child is killed here
  // Leaving the scope destroyed the Child, which kills it and waits, so the last holder is gone.
  // Both the name and the data file in /dev/shm must be gone with it.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\VBuffer1"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fvp::GetFileMappingOwner(L"Local\\VBuffer1", &uid, &pid));
  EXPECT_NE(access(("/dev/shm" + data).c_str(), F_OK), 0) << "the data outlived the mapping";
}

TEST_F(FileMapTest, ViewKeepsTheMappingAfterItsHandleCloses) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"kept");
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  std::strcpy(view, "still here");
  // Closing the only handle while a view is mapped must keep the object and its name alive.
  CloseHandle(mapping);
  HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, L"kept");
  ASSERT_NE(opened, nullptr);
  auto* second = static_cast<char*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
  EXPECT_STREQ(second, "still here");
  UnmapViewOfFile(second);
  CloseHandle(opened);
  UnmapViewOfFile(view);
  // With the last view unmapped and every handle closed, the name disappears.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"kept"), nullptr);
}

TEST_F(FileMapTest, CreateOfAnExistingNameKeepsItsSize) {
  HANDLE first = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, L"sized");
  // A create under an existing name returns the existing object. The handle is non-null, the last
  // error is ERROR_ALREADY_EXISTS, and the larger requested size is ignored.
  HANDLE second = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20, L"sized");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(fvp::FileMappingSize(second), 65536u);
  CloseHandle(first);
  CloseHandle(second);
}

TEST_F(FileMapTest, ViewsAreBoundedAlignedAndAccessChecked) {
  // An unnamed mapping of 3 * 65536 = 196608 bytes. Zero bytes means up to the end; 65536 + 131073
  // = 196609 overshoots by one; an offset at the end maps nothing; and 4096 is not on a 65536-byte
  // boundary.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * 65536, nullptr);
  ASSERT_NE(mapping, nullptr);
  const struct {
    DWORD offset;
    SIZE_T bytes;
    DWORD error;  // 0: the view maps
  } cases[] = {
      {65536, 0, 0},                          // to the end
      {65536, 2 * 65536, 0},                  // exactly to the end
      {65536, 2 * 65536 + 1, ERROR_ACCESS_DENIED},
      {3 * 65536, 0, ERROR_ACCESS_DENIED},    // at the end
      {4096, 10, ERROR_MAPPED_ALIGNMENT},
  };
  for (const auto& c : cases) {
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, c.offset, c.bytes);
    if (c.error == 0) {
      ASSERT_NE(view, nullptr) << c.offset << "+" << c.bytes;
      // Writing the first byte proves the view is mapped and writable.
      static_cast<char*>(view)[0] = 1;
      EXPECT_TRUE(UnmapViewOfFile(view));
    } else {
      EXPECT_EQ(view, nullptr) << c.offset << "+" << c.bytes;
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // An address no view begins at is refused with ERROR_INVALID_ADDRESS.
  EXPECT_FALSE(UnmapViewOfFile(reinterpret_cast<void*>(0x10000)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  CloseHandle(mapping);

  HANDLE readOnly = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, L"ro");
  // A PAGE_READONLY mapping refuses write views and write opens, but read opens and read views
  // succeed.
  EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_WRITE, FALSE, L"ro"), nullptr);
  HANDLE reader = OpenFileMappingW(FILE_MAP_READ, FALSE, L"ro");
  void* view = MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0);
  EXPECT_NE(view, nullptr);
  UnmapViewOfFile(view);
  CloseHandle(reader);
  CloseHandle(readOnly);

  // A paging-file mapping of size zero is refused.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileMapTest, FaultSeamFailsTheOpen) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"client buffer");
  // The hook returns an error only at kMappingOpen and 0 everywhere else, so the create above is
  // untouched and only the open fails, with the returned code as its last error. Clearing the hook
  // with an empty function keeps it out of later tests.
  fvp::SetFaultHook([](const fvp::FaultCall& call) -> DWORD {
    return call.point == fvp::FaultPoint::kMappingOpen ? ERROR_NOT_ENOUGH_MEMORY : 0;
  });
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, L"client buffer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  fvp::SetFaultHook({});
  CloseHandle(mapping);
}

}  // namespace

namespace {

// The namespace file of a named mapping, to tamper with as a user who may
// write it could.
class ObjectFile {
 public:
  // The descriptor is -1 if the open fails; Read and Write then report through their EXPECTs.
  ObjectFile(const std::string& root, const std::string& file)
      : m_fd(::open((root + "/objects/" + file).c_str(), O_RDWR | O_CLOEXEC)) {}
  ~ObjectFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // pread and pwrite at offset 0 read or replace just the header, leaving the rest of the file as
  // it was.
  fvp::kernel::ObjectHeader Read() const {
    fvp::kernel::ObjectHeader header{};
    EXPECT_EQ(::pread(m_fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    return header;
  }
  void Write(const fvp::kernel::ObjectHeader& header) const {
    EXPECT_EQ(::pwrite(m_fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
  }

 private:
  int m_fd;
};

TEST_F(FileMapTest, WhatAnOpenJoinsComesFromTheRealObjectsNotTheFile) {
  HANDLE secret = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, L"secret");
  HANDLE bait = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, L"bait");
  ASSERT_TRUE(secret && bait);
  auto* secretView = static_cast<char*>(MapViewOfFile(secret, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  std::strcpy(secretView, "private");
  ObjectFile baitFile(m_root.Path(), "obj-bait");
  const fvp::kernel::ObjectHeader original = baitFile.Read();

  // A size in the file larger than the data: the open takes the data's.
  fvp::kernel::ObjectHeader header = original;
  // The file now claims 1 GiB. The open must take 65536 from the data object itself, so a view at
  // offset 65536 lies at the end and fails.
  header.mappingSize = 1ull << 30;
  baitFile.Write(header);
  HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, L"bait");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(fvp::FileMappingSize(opened), 65536u);
  EXPECT_EQ(MapViewOfFile(opened, FILE_MAP_READ, 0, 65536, 0), nullptr);
  CloseHandle(opened);

  // The file pointed at another mapping's data: neither an open nor a
  // create of the name reaches them.
  header = original;
  const std::string secretData = DataObjectOf(m_root.Path(), "obj-secret");
  // Zeroing first leaves no tail of bait's own name behind the copied one.
  std::memset(header.shmName, 0, sizeof header.shmName);
  std::memcpy(header.shmName, secretData.data(), secretData.size());
  baitFile.Write(header);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, L"bait"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, L"bait"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  // Restoring the header lets the close below find bait's own data.
  baitFile.Write(original);

  // When the bait's last holder goes, only its own data are removed.
  CloseHandle(bait);
  // Closing bait's last handle must not have touched secret's data, which the still-mapped view
  // reads.
  EXPECT_STREQ(secretView, "private");
  HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, L"secret");
  ASSERT_NE(again, nullptr);
  CloseHandle(again);
  UnmapViewOfFile(secretView);
  CloseHandle(secret);
}

TEST_F(FileMapTest, AStaleFileNamingOtherDataDeletesNothing) {
  HANDLE secret = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"secret");
  ASSERT_NE(secret, nullptr);
  const std::string data = DataObjectOf(m_root.Path(), "obj-secret");
  // A file left "by a crashed holder" whose header names the live data.
  fvp::kernel::ObjectHeader fake{};
  fake.magic = fvp::kernel::kObjectMagic;
  fake.version = fvp::kernel::kObjectVersion;
  fake.kind = fvp::kernel::ObjectKind::kMapping;
  std::memcpy(fake.shmName, data.c_str(), data.size());
  fake.nameBytes = 5;
  std::memcpy(fake.name, "stale", 5);
  std::ofstream(m_root.Path() + "/objects/obj-stale", std::ios::binary)
      .write(reinterpret_cast<const char*>(&fake), sizeof fake);
  // The open of "stale" is refused, and a create of the same name then succeeds, yet the live data
  // the file named must still exist.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"stale"), nullptr);
  HANDLE fresh = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"stale");
  ASSERT_NE(fresh, nullptr);
  CloseHandle(fresh);
  EXPECT_EQ(access(("/dev/shm" + data).c_str(), F_OK), 0) << "another mapping's data were deleted";
  CloseHandle(secret);
}

TEST_F(FileMapTest, AThreadActingForAClientOpensWhatTheClientCould) {
  SECURITY_ATTRIBUTES everyone{sizeof everyone, fvp::AnyLocalUserDescriptor(), FALSE};
  HANDLE own = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"mine");
  HANDLE shared = CreateFileMappingW(INVALID_HANDLE_VALUE, &everyone, PAGE_READWRITE, 0, 4096, L"everyone's");
  ASSERT_TRUE(own && shared);
  // other and otherGroup are ids 4242 above ours, standing for a user and a group that own nothing
  // here.
  const DWORD me = geteuid(), myGroup = getegid(), other = me + 4242, otherGroup = myGroup + 4242;
  const struct {
    const char* name;
    fvp::ClientIdentity client;
    const wchar_t* mapping;
    DWORD access;
    bool opens;
  } cases[] = {
      {"the owner", {me, myGroup, {}}, L"mine", FILE_MAP_ALL_ACCESS, true},
      {"another user", {other, otherGroup, {}}, L"mine", FILE_MAP_READ, false},
      {"another user, shared", {other, otherGroup, {}}, L"everyone's", FILE_MAP_ALL_ACCESS, true},
      {"another user in the group", {other, otherGroup, {myGroup}}, L"mine", FILE_MAP_READ, false},
      {"root", {0, 0, {}}, L"mine", FILE_MAP_ALL_ACCESS, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // While a client is set, the open is checked against that client's rights; it is cleared right
    // after so later calls act as this process again.
    fvp::SetThreadClient(&c.client);
    HANDLE h = OpenFileMappingW(c.access, FALSE, c.mapping);
    fvp::SetThreadClient(nullptr);
    EXPECT_EQ(h != nullptr, c.opens);
    if (h) {
      CloseHandle(h);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
  }
  // The modes as a client's rights: owner, group, others, in that order.
  const fvp::ClientIdentity member{other, otherGroup, {myGroup}};
  // The arguments are client, owner uid, owner gid, mode and a write flag. With 0606 the member of
  // the owner's group is refused even though others may read and write, because only the group
  // bits apply. With the group changed to myGroup + 1, the others bits 04 allow reading but not
  // writing.
  EXPECT_TRUE(fvp::ClientMayOpen(member, me, myGroup, 0660, true));
  EXPECT_FALSE(fvp::ClientMayOpen(member, me, myGroup, 0606, false))
      << "a group member gets the group's bits";
  EXPECT_TRUE(fvp::ClientMayOpen(member, me, myGroup + 1, 0604, false));
  EXPECT_FALSE(fvp::ClientMayOpen(member, me, myGroup + 1, 0604, true));
  CloseHandle(own);
  CloseHandle(shared);
}

TEST_F(FileMapTest, DataShrunkUnderAViewFailItsUnmapNotTheProcess) {
  // The test relies on bus errors naming their faulting address, so it is skipped where that is
  // not true.
  if (!fvtest::BusErrorsReportTheirAddress()) GTEST_SKIP() << "this emulator reports bus errors at the wrong address";
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * 4096, L"shrunk");
  ASSERT_NE(mapping, nullptr);
  // volatile makes each read and write below actually touch the pages after the truncation.
  auto* view = static_cast<volatile char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* intact = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4096));
  ASSERT_TRUE(view && intact);
  view[0] = 'a';
  view[2 * 4096] = 'b';
  // The data object is opened directly and cut to one page, leaving the view's third page past the
  // end.
  const int data = shm_open(DataObjectOf(m_root.Path(), "obj-shrunk").c_str(), O_RDWR, 0);
  ASSERT_GE(data, 0);
  ASSERT_EQ(ftruncate(data, 4096), 0);
  close(data);
  EXPECT_EQ(view[2 * 4096], 0) << "past the new end the view reads as zeros";
  view[2 * 4096 + 1] = 'c';  // and takes writes, which reach no one
  EXPECT_EQ(view[0], 'a');
  // Unmapping the view that reached past the new end fails with ERROR_FILE_INVALID.
  EXPECT_FALSE(UnmapViewOfFile(const_cast<char*>(view)));
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  EXPECT_TRUE(UnmapViewOfFile(intact)) << "a view within the new end is whole";
  CloseHandle(mapping);

  // A fault outside every view still ends the process: as SIGBUS, or
  // through the handler that was there before (a sanitizer's aborts).
  const pid_t child = fork();
  if (child == 0) {
    const int fd = memfd_create("plain", 0);
    if (ftruncate(fd, 8192) != 0) _exit(1);
    auto* plain = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (ftruncate(fd, 0) != 0) _exit(1);
    plain[4096] = 1;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT)) << status;
}

// The mapping data of `uid` in /dev/shm.
int DataObjectsOf(unsigned uid) {
  // Counts /dev/shm entries whose first 8 characters are "fv2650-m" and that belong to uid;
  // entries stat cannot read are skipped.
  int count = 0;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (dirent* entry = ::readdir(dir)) {
      struct stat info {};
      if (std::strncmp(entry->d_name, "fv2650-m", 8) == 0 &&
          ::stat((std::string("/dev/shm/") + entry->d_name).c_str(), &info) == 0 && info.st_uid == uid)
        ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// A client killed while it held a mapping of a name that no one uses again
// leaves nothing behind: the next mapping its user makes reclaims it.
TEST_F(FileMapTest, AKilledHoldersMappingIsReclaimedByTheNextOne) {
  // The root is shared so the second user can create objects under it.
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  HANDLE setup = CreateEventW(nullptr, TRUE, FALSE, L"Global\\sets the folders up");
  ASSERT_NE(setup, nullptr);
  auto asOther = [&](auto body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Supplementary groups and the gid are dropped before the uid, since after setuid the
      // process may no longer change them. Exit code 100 means a switch failed; the lambda returns
      // the pid without waiting.
      if (::setgroups(0, nullptr) != 0 || ::setgid(other.gid) != 0 || ::setuid(other.uid) != 0) ::_exit(100);
      ::_exit(body());
    }
    return pid;
  };
  const int before = DataObjectsOf(other.uid);
  // Each of three clients creates a 1 MiB mapping named after its own pid, writes one byte to the
  // pipe once it holds it, and is then killed with SIGKILL, so no close runs.
  for (int client = 0; client < 3; ++client) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t killed = asOther([&] {
      const std::wstring name = L"Local\\buffer-" + std::to_wstring(::getpid());
      HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20, name.c_str());
      if (!mapping || ::write(ready[1], "x", 1) != 1) return 1;
      for (;;) ::pause();
    });
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
  }
  int status = 0;
  // A later create by the same user must reclaim the killed clients' data. Status 0 means it
  // exited normally with 0, and the count must fall back to what it was before the clients ran.
  const pid_t next = asOther([] {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Local\\next");
    if (!mapping) return 1;
    CloseHandle(mapping);
    return 0;
  });
  ASSERT_EQ(::waitpid(next, &status, 0), next);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(DataObjectsOf(other.uid), before) << "what killed clients held is still there";
  CloseHandle(setup);
}

}  // namespace
