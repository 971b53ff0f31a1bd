// The tick counter, wall-clock time and the replaceable test clock.
#include "platform/time.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace fvp {
namespace {

// The test clock. `active` is read without the lock on every clock call, so
// the real clocks cost one atomic load when no test clock is installed.
struct TestClock {
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> tickMs{0};
  std::atomic<std::int64_t> unixMs{0};
  std::mutex listenersLock;
  // Duplicate registrations are kept, and each copy is called on every change.
  std::vector<std::pair<ClockListener, void*>> listeners;
};

TestClock& Clock() {
  static TestClock clock;
  return clock;
}

std::uint64_t RealNowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Converts the monotonic clock to whole milliseconds, dropping the sub-millisecond part.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::int64_t RealUnixMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Listeners run under the lock, so that once RemoveClockListener returns
// no call to the removed listener is still running or to come.
void NotifyListeners() {
  // Because the lock is held while listeners run, a listener must not call AddClockListener,
  // RemoveClockListener or any of the test-clock setters: std::mutex would deadlock on the second
  // lock.
  TestClock& c = Clock();
  std::lock_guard lock(c.listenersLock);
  for (auto& [fn, ctx] : c.listeners) fn(ctx);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // Works in years that start on March 1, so the leap day falls at the end of a year. Trace for z
  // = 0: z is 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1, y 369 + 1600 + 1,
  // giving 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

void SystemTimeFromUnixMs(std::int64_t ms, SYSTEMTIME* st) {
  // Floor division, so times before the epoch land on the earlier day. For ms = -1, days is -1 and
  // rest is 86399999, which gives 1969-12-31 23:59:59.999.
  std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  std::int64_t rest = ms - days * 86400000;
  int y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // With Sunday as 0, day 0 gives 11 % 7 = 4. The +11 keeps negative remainders positive: day -1
  // gives 10 % 7 = 3, a Wednesday.
  st->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st->wHour = static_cast<WORD>(rest / 3600000);
  st->wMinute = static_cast<WORD>(rest / 60000 % 60);
  st->wSecond = static_cast<WORD>(rest / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(rest % 1000);
}

}  // namespace

std::uint64_t NowMs() {
  TestClock& c = Clock();
  // The acquire load pairs with the release store in SetTestClock, so a reader that sees active
  // also sees the tick and Unix values stored before it.
  return c.active.load(std::memory_order_acquire) ? c.tickMs.load() : RealNowMs();
}

std::int64_t NowUnixMs() {
  TestClock& c = Clock();
  return c.active.load(std::memory_order_acquire) ? c.unixMs.load() : RealUnixMs();
}

void SetTestClock(std::uint64_t tickMs, std::int64_t unixMs) {
  TestClock& c = Clock();
  c.tickMs.store(tickMs);
  c.unixMs.store(unixMs);
  // Both values are stored before active is published, so no reader can see active together with
  // stale values.
  c.active.store(true, std::memory_order_release);
  NotifyListeners();
}

void AdvanceTestClock(std::uint64_t ms) {
  TestClock& c = Clock();
  // Does nothing while no test clock is installed, so the real clocks are never shifted.
  if (!c.active.load(std::memory_order_acquire)) return;
  c.tickMs.fetch_add(ms);
  c.unixMs.fetch_add(static_cast<std::int64_t>(ms));
  NotifyListeners();
}

void ClearTestClock() {
  // The test values stay in place but go unused until SetTestClock installs new ones.
  Clock().active.store(false, std::memory_order_release);
  NotifyListeners();
}

bool TestClockActive() { return Clock().active.load(std::memory_order_acquire); }

void AddClockListener(ClockListener listener, void* context) {
  TestClock& c = Clock();
  std::lock_guard lock(c.listenersLock);
  c.listeners.emplace_back(listener, context);
}

void RemoveClockListener(ClockListener listener, void* context) {
  TestClock& c = Clock();
  std::lock_guard lock(c.listenersLock);
  // std::erase removes every equal pair, so one call undoes any number of duplicate registrations.
  std::erase(c.listeners, std::make_pair(listener, context));
}

}  // namespace fvp

// Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(fvp::NowMs()); }

ULONGLONG GetTickCount64() { return fvp::NowMs(); }

void Sleep(DWORD dwMilliseconds) {
  // Under a test clock, a finite sleep advances the clock by the requested time and only yields,
  // so tests run without waiting. INFINITE still blocks forever.
  if (fvp::TestClockActive() && dwMilliseconds != INFINITE) {
    fvp::AdvanceTestClock(dwMilliseconds);
    ::sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) ::pause();
  }
  if (dwMilliseconds == 0) {
    ::sched_yield();
    return;
  }
  timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back into ts, so the loop resumes with only
  // what is left.
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) { fvp::SystemTimeFromUnixMs(fvp::NowUnixMs(), lpSystemTime); }

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  std::int64_t ms = fvp::NowUnixMs();
  // Floor division again: ms = -1 gives secs = -1, not 0.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  tm local{};
  ::localtime_r(&secs, &local);
  // Adds the local UTC offset in effect at that second, then splits the result as if it were UTC.
  fvp::SystemTimeFromUnixMs(ms + static_cast<std::int64_t>(local.tm_gmtoff) * 1000, lpSystemTime);
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  // 100 ns units since 1601-01-01; 11644473600 s separate the two epochs.
  std::uint64_t t = static_cast<std::uint64_t>(fvp::NowUnixMs() + 11644473600000LL) * 10000u;
  lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(t);
  lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(t >> 32);
}
