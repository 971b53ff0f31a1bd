// Reads waiting on the bulk-in pipe, as a host queues them before its
// command: the device hands them its transfers in order, each read at most
// its length of the oldest transfer, the rest of that transfer left for
// the next read (the command transport relies on both).
#include <gtest/gtest.h>

#include <cstring>

#include "fvsim/scanner.h"
#include "fvtest/temp_root.h"
#include "platform/devicefile.h"
#include "platform/errors.h"
#include "platform/sync.h"

namespace {

using BulkInTest = fvtest::RootTest;

TEST_F(BulkInTest, QueuedReadsTakeTheTransfersInOrder) {
  auto sim = fvsim::SimulatedScanner::Start({L"BULKIN1"});
  ASSERT_TRUE(sim);
  HANDLE device = CreateFileW(sim->InterfacePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << fvp::LastLinuxCause();
  // Three reads, then an INQUIRY of 96 bytes: its data packet (108 bytes)
  // and its status packet (16) are two transfers.
  struct Read {
    DWORD size;
    DWORD expected;
    BYTE buffer[128] = {};
    OVERLAPPED ov{};
  } reads[] = {{10, 10}, {128, 98}, {128, 16}};
  for (Read& r : reads) {
    r.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(ReadFile(device, r.buffer, r.size, nullptr, &r.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  BYTE command[24] = {0, 0, 0, 24, 0, 1, 0x90, 0};
  const BYTE inquiry[6] = {0x12, 0, 0, 0, 96, 0};
  std::memcpy(command + 12, inquiry, sizeof inquiry);
  OVERLAPPED write{};
  write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_FALSE(WriteFile(device, command, sizeof command, nullptr, &write));
  DWORD n = 0;
  ASSERT_EQ(WaitForSingleObject(write.hEvent, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(device, &write, &n, FALSE));
  EXPECT_EQ(n, 24u);
  for (Read& r : reads) {
    ASSERT_EQ(WaitForSingleObject(r.ov.hEvent, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(device, &r.ov, &n, FALSE));
    EXPECT_EQ(n, r.expected);
  }
  // The data packet's header and its first byte, then the rest of the
  // packet (an inquiry answer begins with its device type), then the
  // status packet alone.
  const BYTE header[10] = {0, 0, 0, 108, 0, 2, 0xB0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(reads[0].buffer, header, sizeof header));
  EXPECT_EQ(reads[1].buffer[2], 0x06);
  EXPECT_EQ(reads[2].buffer[3], 16);
  EXPECT_EQ(reads[2].buffer[15], fvsim::kStatusGood);
  for (Read& r : reads) CloseHandle(r.ov.hEvent);
  CloseHandle(write.hEvent);
  CloseHandle(device);
}

}  // namespace
