// Time: the tick counter, sleeping, wall-clock time, and the clock tests
// replace.
//
// Contract:
// - Every time the platform reads comes from fvp::NowMs() (monotonic
//   milliseconds since an arbitrary start) and fvp::NowUnixMs() (wall clock).
//   GetTickCount is NowMs() modulo 2^32, so elapsed times must be computed
//   as unsigned 32-bit differences (`GetTickCount() - start`), which stay
//   right across the wrap.
// - A test may install a manual clock (fvp::SetTestClock). From then on
//   both clocks stand still unless the test moves them (fvp::AdvanceTestClock)
//   or a thread calls Sleep: Sleep(ms) under a test clock moves the clock
//   forward by ms and returns at once, so code that polls for seconds runs
//   in no time. The clock is process-wide and safe to use from any thread.
// - For facilities with time-outs (waits): compute deadlines with NowMs();
//   a test clock that moves calls every listener registered with
//   fvp::AddClockListener (after the new time is visible), so a waiter can
//   wake and re-check its deadline. Listeners run on the thread that moved
//   the clock, one at a time; they must not block, move the clock or add or
//   remove listeners. Once RemoveClockListener returns, the listener is not
//   running and is never called again.
#pragma once

#include <cstdint>

#include "platform/types.h"

// UTC or local calendar time, as Windows lays it out.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;        // 1..31
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
using LPSYSTEMTIME = SYSTEMTIME*;

// 100-nanosecond intervals since 1601-01-01 UTC, split in two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);
using LPFILETIME = FILETIME*;

DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD dwMilliseconds);  // Sleep(INFINITE) never returns
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);  // in the process's time zone (TZ)
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

namespace fvp {

// Monotonic milliseconds; the test clock's value when one is installed.
std::uint64_t NowMs();
// Milliseconds since 1970-01-01 UTC; follows the test clock when installed.
std::int64_t NowUnixMs();

// Installs (or resets) the manual clock: NowMs() == tickMs and
// NowUnixMs() == unixMs until the clock is moved.
void SetTestClock(std::uint64_t tickMs, std::int64_t unixMs = 1700000000000);
// Moves both clocks forward; ignored without a test clock.
void AdvanceTestClock(std::uint64_t ms);
// Back to the real clocks.
void ClearTestClock();
bool TestClockActive();

// Called after every move of the test clock (see the contract above).
using ClockListener = void (*)(void* context);
void AddClockListener(ClockListener listener, void* context);
void RemoveClockListener(ClockListener listener, void* context);

}  // namespace fvp
