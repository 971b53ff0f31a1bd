// Global memory blocks: fixed and moveable handles, lock counts, zeroing,
// and handles that name no live block.
#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/errors.h"

TEST(GlobalMemory, MoveableBlocksAreNamedByHandleAndCountTheirLocks) {
  HGLOBAL h = GlobalAlloc(GHND, 22);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 22u);
  auto* p = static_cast<unsigned char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(static_cast<void*>(p), h);
  for (int i = 0; i < 22; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(GlobalLock(h), p);  // the block never moves
  EXPECT_TRUE(GlobalUnlock(h));
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, FixedBlocksAreTheirAddress) {
  HGLOBAL h = GlobalAlloc(GPTR, 8);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalLock(h), h);
  std::memset(h, 0xAB, 8);
  EXPECT_EQ(GlobalFree(h), nullptr);
  HGLOBAL empty = GlobalAlloc(GHND, 0);  // a block of no bytes is a block
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(GlobalLock(empty), nullptr);
  EXPECT_EQ(GlobalSize(empty), 0u);
  EXPECT_EQ(GlobalFree(empty), nullptr);
}

TEST(GlobalMemory, HandlesOfNoLiveBlockAreRefused) {
  HGLOBAL h = GlobalAlloc(GHND, 4);
  ASSERT_NE(h, nullptr);
  void* data = GlobalLock(h);
  EXPECT_EQ(GlobalFree(data), data);  // the address of a moveable block is no handle
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GlobalFree(h), nullptr);  // freed although locked, as on Windows
  EXPECT_EQ(GlobalFree(h), h);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  int local = 0;
  EXPECT_EQ(GlobalLock(&local), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(GlobalUnlock(nullptr));
  EXPECT_EQ(GlobalSize(nullptr), 0u);
}
