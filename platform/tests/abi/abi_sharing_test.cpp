// 32-bit and 64-bit processes share one machine: a named event, a
// semaphore and a registry key made by this (32-bit) process are used by a
// 64-bit peer, and what the peer does reaches this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "platform/version.h"

namespace {

// The 64-bit tree's bin/ folder (FV_HOST_BIN at configure time).
std::string HostBin() { return FV_HOST_BIN; }

class AbiSharingTest : public fvtest::RootTest {
 protected:
  void SetUp() override { ASSERT_EQ(sizeof(void*), 4u) << "this side runs 32-bit"; }
};

TEST_F(AbiSharingTest, AnEventASemaphoreAndAKeyMeanTheSameToA64BitProcess) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Global\\FV2650 abi event");
  ASSERT_NE(event, nullptr);
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, L"Global\\FV2650 abi semaphore");
  ASSERT_NE(semaphore, nullptr);
  ASSERT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);  // held while the peer looks

  const wchar_t* key = L"SOFTWARE\\Quendrale\\AbiSharing";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const DWORD mark = 0x32323232;
  ASSERT_EQ(RegSetValueExW(k, L"FromTest", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mark), sizeof mark),
            ERROR_SUCCESS);

  std::wstring command = L"\"" + fvp::WideFromUtf8(HostBin()) +
                         L"/fv_abi_peer\" \"Global\\FV2650 abi event\" \"Global\\FV2650 abi semaphore\" \"" +
                         key + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION peer{};
  ASSERT_TRUE(
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &peer));

  // The peer sets the event once it has found the semaphore taken and
  // written its values.
  HANDLE waits[] = {event, peer.hProcess};
  DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 20000);
  EXPECT_EQ(woke, WAIT_OBJECT_0) << "the peer ended or hung before it set the event";
  if (woke == WAIT_OBJECT_0) {
    wchar_t text[64] = {};
    DWORD type = 0, size = sizeof text;
    EXPECT_EQ(RegQueryValueExW(k, L"FromPeer", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_STREQ(text, L"written by the other width");
    ULONGLONG wide = 0;
    size = sizeof wide;
    EXPECT_EQ(RegQueryValueExW(k, L"Wide", nullptr, &type, reinterpret_cast<BYTE*>(&wide), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(wide, 0x0123456789ABCDEFull);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));  // the peer takes it and gives it back
    EXPECT_EQ(previous, 0);
  }
  EXPECT_EQ(WaitForSingleObject(peer.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(peer.hProcess, &code));
  EXPECT_EQ(code, 0u) << "the step of the peer that failed";
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0) << "the peer gave the count back";
  if (code != 0) TerminateProcess(peer.hProcess, 1);
  CloseHandle(peer.hProcess);
  CloseHandle(peer.hThread);
  RegCloseKey(k);
  CloseHandle(semaphore);
  CloseHandle(event);
}

// A wait on several named objects wakes for a change made by a process of
// the other width, whether either side sleeps by futex_waitv or, as where
// the kernel or an emulator lacks it, on one word at a time.
TEST_F(AbiSharingTest, AWaitOnSeveralObjectsWakesForTheOtherWidthWithOrWithoutFutexWaitv) {
  for (const bool testFallback : {false, true})
    for (const char* peerWay : {"waitv", "fallback"}) {
      SCOPED_TRACE(std::string(testFallback ? "this side without futex_waitv, " : "this side by futex_waitv, ") +
                   "the peer by " + peerWay);
      fvp::ScopedFaultHook fallback([testFallback](const fvp::FaultCall& call) -> DWORD {
        return testFallback && call.point == fvp::FaultPoint::kWaitMany ? ERROR_CALL_NOT_IMPLEMENTED : 0;
      });
      HANDLE first = CreateEventW(nullptr, FALSE, FALSE, L"Global\\FV2650 abi first");
      HANDLE second = CreateEventW(nullptr, FALSE, FALSE, L"Global\\FV2650 abi second");
      HANDLE answer = CreateEventW(nullptr, FALSE, FALSE, L"Global\\FV2650 abi answer");
      ASSERT_TRUE(first && second && answer);
      std::wstring command = L"\"" + fvp::WideFromUtf8(HostBin()) +
                             L"/fv_abi_peer\" wait-any \"Global\\FV2650 abi first\" \"Global\\FV2650 abi second\" "
                             L"\"Global\\FV2650 abi answer\" " +
                             fvp::WideFromUtf8(peerWay);
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION peer{};
      ASSERT_TRUE(
          CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &peer));
      // Set while the peer is asleep in its wait, or before it got there:
      // either way the wait must end on the second event.
      Sleep(200);
      ASSERT_TRUE(SetEvent(second));
      HANDLE waits[] = {first, answer, peer.hProcess};
      EXPECT_EQ(WaitForMultipleObjects(3, waits, FALSE, 20000), WAIT_OBJECT_0 + 1)
          << "the peer's answer did not wake this side's wait";
      EXPECT_EQ(WaitForSingleObject(peer.hProcess, 20000), WAIT_OBJECT_0);
      DWORD code = 1;
      EXPECT_TRUE(GetExitCodeProcess(peer.hProcess, &code));
      EXPECT_EQ(code, 0u) << "41: the peer's wait timed out; 42: it ended on the wrong object";
      CloseHandle(peer.hProcess);
      CloseHandle(peer.hThread);
      CloseHandle(answer);
      CloseHandle(second);
      CloseHandle(first);
    }
}

TEST_F(AbiSharingTest, VersionNotesReadAcrossWidths) {
  // A 32-bit process reads the version of a 64-bit file (and the 64-bit
  // installer that of the 32-bit plug-in, by the same reader).
  const std::wstring driver = fvp::WideFromUtf8(HostBin() + "/FV2650LD.so");
  DWORD handle = 0;
  EXPECT_GT(GetFileVersionInfoSizeW(driver.c_str(), &handle), 0u);
}

}  // namespace
