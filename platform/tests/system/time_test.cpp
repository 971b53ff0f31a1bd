/*
 * Checks the controllable test clock: tick counts, Sleep, and wall-clock and local time read from
 * it, as well as listeners told of each change. TearDown clears the test clock after each fixture
 * test, so the real clock is back for later tests, such as the RealClock one that expects Sleep to
 * actually wait.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

class TestClockTest : public ::testing::Test {
 protected:
  void TearDown() override { fvp::ClearTestClock(); }
};

TEST_F(TestClockTest, ElapsedTicksStayRightAcrossTheWrap) {
  // Starts 256 ms before the 32-bit counter wraps: after 0x200 more, the 64-bit count is
  // 0x100000100 and the 32-bit one 0x100, and 0x100 - 0xFFFFFF00 still gives 0x200 in unsigned
  // arithmetic.
  fvp::SetTestClock(0xFFFFFF00u);
  const DWORD start = GetTickCount();
  fvp::AdvanceTestClock(0x200);
  EXPECT_LT(GetTickCount(), start);  // the counter wrapped
  EXPECT_EQ(GetTickCount() - start, 0x200u);
  EXPECT_EQ(GetTickCount64(), 0x100000100ull);  // the 64-bit count does not wrap
}

TEST_F(TestClockTest, SleepMovesTheClockInsteadOfWaiting) {
  fvp::SetTestClock(1000);
  const auto realStart = std::chrono::steady_clock::now();
  Sleep(3600 * 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
  // Sleep advanced the test clock by its full hour instead of waiting.
  EXPECT_EQ(fvp::NowMs(), 1000u + 3600 * 1000);
}

TEST_F(TestClockTest, ListenersHearEveryMoveUntilRemoved) {
  int calls = 0;
  auto listener = [](void* ctx) { ++*static_cast<int*>(ctx); };
  fvp::AddClockListener(listener, &calls);
  fvp::SetTestClock(5);
  fvp::AdvanceTestClock(10);
  Sleep(10);
  // One call each for SetTestClock, AdvanceTestClock and Sleep.
  EXPECT_EQ(calls, 3);
  fvp::RemoveClockListener(listener, &calls);
  fvp::AdvanceTestClock(10);
  EXPECT_EQ(calls, 3);
}

TEST_F(TestClockTest, WallClockFollowsTheTestClock) {
  fvp::SetTestClock(0, 1700000000123);  // 2023-11-14 22:13:20.123 UTC, a Tuesday
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2023);
  EXPECT_EQ(st.wMonth, 11);
  EXPECT_EQ(st.wDay, 14);
  EXPECT_EQ(st.wDayOfWeek, 2);
  EXPECT_EQ(st.wHour, 22);
  EXPECT_EQ(st.wMinute, 13);
  EXPECT_EQ(st.wSecond, 20);
  EXPECT_EQ(st.wMilliseconds, 123);

  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  // FILETIME counts 100 ns units from 1601: (1700000000123 + 11644473600000 ms) × 10000 =
  // 133444736001230000.
  EXPECT_EQ((ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime, 133444736001230000ull);

  fvp::AdvanceTestClock(2 * 3600 * 1000);  // past midnight: the date turns
  GetSystemTime(&st);
  // 22:13 plus two hours is 00:13 the next day, a Wednesday.
  EXPECT_EQ(st.wDay, 15);
  EXPECT_EQ(st.wHour, 0);
  EXPECT_EQ(st.wDayOfWeek, 3);
}

TEST_F(TestClockTest, LocalTimeUsesTheProcessTimeZone) {
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC; read on first use
  // In POSIX TZ syntax UTC-2 means two hours ahead of UTC, so 22:13:20 UTC on the 14th reads as
  // 00:13:20 on the 15th.
  fvp::SetTestClock(0, 1700000000000);
  SYSTEMTIME st{};
  GetLocalTime(&st);
  EXPECT_EQ(st.wHour, 0);
  EXPECT_EQ(st.wDay, 15);
}

TEST(RealClock, TicksAdvanceWithRealTime) {
  const ULONGLONG start = GetTickCount64();
  Sleep(20);
  EXPECT_GE(GetTickCount64() - start, 20u);
}

}  // namespace
