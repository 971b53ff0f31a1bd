// File mappings backed by the paging file.
#include "platform/filemap.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "child.h"
#include "fvtest/temp_root.h"
#include "kernel/kernel_internal.h"
#include "platform/sync.h"

namespace {

using FileMapTest = fvtest::RootTest;

// The shared-memory object that holds a named mapping's data, read from
// the mapping's namespace file.
std::string DataObjectOf(const std::string& root, const std::string& file) {
  fvp::kernel::ObjectHeader header{};
  std::ifstream(root + "/objects/" + file, std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
  return std::string(header.shmName, strnlen(header.shmName, sizeof header.shmName));
}

TEST_F(FileMapTest, SharedBetweenProcessesAndGoneAfterBothClose) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 200000, L"Local\\VBuffer1");
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(fvp::FileMappingSize(mapping), 200000u);
  const std::string data = DataObjectOf(m_root.Path(), "obj-VBuffer1");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(access(("/dev/shm" + data).c_str(), F_OK), 0);
  uid_t uid = 1;
  DWORD pid = 0;
  ASSERT_TRUE(fvp::GetFileMappingOwner(L"Local\\VBuffer1", &uid, &pid));
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(pid, static_cast<DWORD>(getpid()));

  {
    kerneltest::Child child;
    ASSERT_TRUE(kerneltest::StartAndAwait(child, {L"write-mapping", L"Local\\VBuffer1", L"Global\\written"}));
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, kerneltest::kChildText);
    EXPECT_TRUE(UnmapViewOfFile(view));
    CloseHandle(mapping);
    // The child still holds it.
    HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\VBuffer1");
    ASSERT_NE(again, nullptr);
    CloseHandle(again);
  }  // the child is killed here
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
  CloseHandle(mapping);
  HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, L"kept");
  ASSERT_NE(opened, nullptr);
  auto* second = static_cast<char*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
  EXPECT_STREQ(second, "still here");
  UnmapViewOfFile(second);
  CloseHandle(opened);
  UnmapViewOfFile(view);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"kept"), nullptr);
}

TEST_F(FileMapTest, CreateOfAnExistingNameKeepsItsSize) {
  HANDLE first = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, L"sized");
  HANDLE second = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20, L"sized");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(fvp::FileMappingSize(second), 65536u);
  CloseHandle(first);
  CloseHandle(second);
}

TEST_F(FileMapTest, ViewsAreBoundedAlignedAndAccessChecked) {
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
      static_cast<char*>(view)[0] = 1;
      EXPECT_TRUE(UnmapViewOfFile(view));
    } else {
      EXPECT_EQ(view, nullptr) << c.offset << "+" << c.bytes;
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_FALSE(UnmapViewOfFile(reinterpret_cast<void*>(0x10000)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  CloseHandle(mapping);

  HANDLE readOnly = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, L"ro");
  EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_WRITE, FALSE, L"ro"), nullptr);
  HANDLE reader = OpenFileMappingW(FILE_MAP_READ, FALSE, L"ro");
  void* view = MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0);
  EXPECT_NE(view, nullptr);
  UnmapViewOfFile(view);
  CloseHandle(reader);
  CloseHandle(readOnly);

  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileMapTest, FaultSeamFailsTheOpen) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"client buffer");
  fvp::SetKernelFaultHook([](fvp::KernelFault point, std::wstring_view) -> DWORD {
    return point == fvp::KernelFault::kMappingOpen ? ERROR_NOT_ENOUGH_MEMORY : 0;
  });
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, L"client buffer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  fvp::SetKernelFaultHook({});
  CloseHandle(mapping);
}

}  // namespace
