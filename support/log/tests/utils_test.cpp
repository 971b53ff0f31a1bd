// Utility helpers: the maker folders and Path, printf helpers, string
// helpers, and the message-pumping wait.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fvtest/temp_root.h"
#include "log/Utils.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/time.h"

namespace {

// A result of 0 from the call, whether the variable is unset or empty, gives an empty string.
std::wstring Env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return n ? std::wstring(buffer, n) : std::wstring();
}

class UtilsTest : public fvtest::RootTest {
 protected:
  // The expected folders in these tests are built from the temporary root in wide form.
  std::wstring Root() { return fvp::WideFromUtf8(m_root.Path()); }
};

// The first call puts the maker folder and a ';' in front of Path and sets the marker to "true".
// The second call finds the marker and leaves Path as it is, so the folder appears only once.
TEST_F(UtilsTest, MakerFolderGoesInFrontOfPathOnce) {
  // Passing nullptr deletes the variable, so the first call starts with no marker.
  SetEnvironmentVariableW(kMakerPathMarker, nullptr);
  SetEnvironmentVariableW(L"Path", L"/bin");
  ASSERT_TRUE(SetupMakerDllPath(kMakerPathMarker));
  const std::wstring maker = Root() + L"/Program Files/Common Files\\Quendrale\\";
  EXPECT_EQ(GetMakerDllDir(), maker);
  EXPECT_EQ(Env(L"Path"), maker + L";/bin");
  EXPECT_EQ(Env(kMakerPathMarker), L"true");
  ASSERT_TRUE(SetupMakerDllPath(kMakerPathMarker));
  EXPECT_EQ(Env(L"Path"), maker + L";/bin");
}

// An empty marker is still present and is enough to skip the Path change, so only its presence
// counts and not its value.
TEST_F(UtilsTest, InheritedMarkerOfAnyValueLeavesPathAlone) {
  SetEnvironmentVariableW(L"Path", L"/bin");
  SetEnvironmentVariableW(kMakerPathMarker, L"");
  EXPECT_TRUE(SetupMakerDllPath(kMakerPathMarker));
  EXPECT_EQ(Env(L"Path"), L"/bin");
}

// When Path is missing the call fails and sets no marker. An unset variable is told apart from an
// empty one by the return of 0 together with ERROR_ENVVAR_NOT_FOUND.
TEST_F(UtilsTest, WithoutPathTheMarkerStaysUnset) {
  SetEnvironmentVariableW(kMakerPathMarker, nullptr);
  SetEnvironmentVariableW(L"Path", nullptr);
  EXPECT_FALSE(SetupMakerDllPath(kMakerPathMarker));
  // The error code is cleared first so that the code read afterwards comes from this query.
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(kMakerPathMarker, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

// All four spellings give the same folder: slashes at either end of the subfolder are dropped and
// one trailing backslash is added. On success the last error is cleared; it is set to 5 beforehand
// to show that.
TEST_F(UtilsTest, CommonAppDataDirIgnoresSubfolderSlashes) {
  const std::wstring expected = Root() + L"/ProgramData\\Quendrale\\Diagnostics\\LOGDATA\\";
  for (const wchar_t* sub : {L"Diagnostics\\LOGDATA", L"\\Diagnostics\\LOGDATA", L"Diagnostics\\LOGDATA\\",
                             L"\\Diagnostics\\LOGDATA\\"}) {
    std::wstring out = L"unchanged";
    SetLastError(5);
    ASSERT_TRUE(GetCommonAppDataDir(L"Quendrale", sub, out));
    EXPECT_EQ(out, expected) << fvp::Utf8FromWide(sub);
    EXPECT_EQ(GetLastError(), 0u);
  }
}

TEST_F(UtilsTest, MakerCommonFilesDirPrefersThe32BitFolder) {
  std::wstring out;
  ASSERT_TRUE(GetMakerCommonFilesDir(out));
  EXPECT_EQ(out, Root() + L"/Program Files (x86)/Common Files\\Quendrale\\");
}

// %s takes a wide string, %S a narrow one and %I64d a 64-bit value. An 8-character buffer holds 7
// characters plus the terminator; 8 characters do not fit, so the call returns a negative value
// and leaves the buffer empty.
TEST(Printf, StringAndBufferForms) {
  EXPECT_EQ(StringPrintf(L"%s-%S-%I64d-%04d", L"w", "n", static_cast<long long>(-1), 7), L"w-n--1-0007");
  EXPECT_EQ(StringPrintfC(L"%.2f", 1.5), L"1.50");

  wchar_t buffer[8];
  EXPECT_EQ(BufferPrintfC(buffer, 8, L"%s", L"1234567"), 7);
  EXPECT_STREQ(buffer, L"1234567");
  EXPECT_LT(BufferPrintfC(buffer, 8, L"%s", L"12345678"), 0);
  EXPECT_STREQ(buffer, L"");  // never a cut text
}

TEST(StringHelpers, MakeUpperAndReplaceChar) {
  EXPECT_EQ(MakeUpper(L"vid_04c5&pid_\u00e9x#1"), L"VID_04C5&PID_\u00e9X#1");  // only a to z
  std::wstring text = L"VID_1&PID_2&MI_0";
  // ReplaceChar returns how many characters it replaced: two here, and none on the second pass,
  // which leaves the text unchanged.
  EXPECT_EQ(ReplaceChar(text, L'&', L'_'), 2);
  EXPECT_EQ(text, L"VID_1_PID_2_MI_0");
  EXPECT_EQ(ReplaceChar(text, L'&', L'_'), 0);
  EXPECT_EQ(text, L"VID_1_PID_2_MI_0");
}

// ---- WaitWithMessagePump ------------------------------------------------------
struct Event {
  // The event is manual-reset and starts unsignalled, so once it is set it stays set for every
  // later wait.
  Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle); }
  HANDLE handle;
};

// A timeout of 0 only checks the handle: it gives a timeout until the event is set.
TEST(WaitWithMessagePump, ZeroReturnsAtOnceAndSignalledHandleWins) {
  Event event;
  EXPECT_EQ(WaitWithMessagePump(event.handle, 0), WAIT_TIMEOUT);
  SetEvent(event.handle);
  EXPECT_EQ(WaitWithMessagePump(event.handle, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitWithMessagePump(event.handle, INFINITE), WAIT_OBJECT_0);
}

// The event is set by a posted callback, so the wait can only end once the pump has dispatched
// that message. The three counting callbacks were posted before it.
TEST(WaitWithMessagePump, InfiniteWaitsForTheHandleWhileDispatching) {
  Event event;
  std::atomic<int> dispatched{0};
  const DWORD self = GetCurrentThreadId();
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // make the queue
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) {
      fvp::PostCallback(self, [&] { ++dispatched; });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fvp::PostCallback(self, [&] { SetEvent(event.handle); });
  });
  EXPECT_EQ(WaitWithMessagePump(event.handle, INFINITE), WAIT_OBJECT_0);
  poster.join();
  EXPECT_EQ(dispatched.load(), 3);
}

// Nothing is posted, so the call returns after its own timeout, which is checked against 59 ms.
TEST(WaitWithMessagePump, QuietWaitTimesOut) {
  Event event;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitWithMessagePump(event.handle, 60), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(59));
}

// Messages keep arriving past the time asked for: the time used dispatching
// is taken off (across a wrap of the tick counter), then each further wait
// lasts 50 ms, and the call returns after a quiet wait.
TEST(WaitWithMessagePump, KeepsDispatchingPastTheTimeAndEndsAfterAQuietWait) {
  // The test clock starts 31 ticks before the 32-bit tick count wraps, so the first 40 ms callback
  // carries it across the wrap.
  fvp::SetTestClock(0xFFFFFFFFull - 30);
  Event event;
  const DWORD self = GetCurrentThreadId();
  std::atomic<int> dispatched{0};
  // Each callback moves the clock on by 40 ms and posts itself again until five have run. That
  // gives 200 ms of messages against the 100 ms asked for.
  std::function<void()> callback = [&] {
    fvp::AdvanceTestClock(40);
    if (++dispatched < 5) fvp::PostCallback(self, callback);
  };
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  fvp::PostCallback(self, callback);

  std::atomic<bool> done{false};
  std::thread clock([&] {  // once the messages stop, 50 ms pass at once, then slowly more
    while (!done && dispatched < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pump is in its last wait
    fvp::AdvanceTestClock(50);
    // After about 25 rounds of 20 ms, the loop moves the clock on by 10 ms each round, so the
    // final wait ends even if the single 50 ms step did not end it.
    for (int i = 0; !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (i >= 25) fvp::AdvanceTestClock(10);  // never hang the test
    }
  });
  const uint64_t start = fvp::NowMs();
  EXPECT_EQ(WaitWithMessagePump(event.handle, 100), WAIT_TIMEOUT);
  const uint64_t spent = fvp::NowMs() - start;
  done = true;
  clock.join();
  fvp::ClearTestClock();
  // Five dispatches confirm that the pump kept dispatching after the requested 100 ms had passed.
  EXPECT_EQ(dispatched.load(), 5);
  // 5 x 40 ms of messages, then one quiet wait of 50 ms, which ends by the
  // test clock or, where waits keep real time, by itself.
  EXPECT_TRUE(spent == 200u || spent == 250u) << spent;
}

}  // namespace
