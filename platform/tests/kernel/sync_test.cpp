// Events, semaphores, waits and the named-object namespace.
#include "platform/sync.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "child.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/faults.h"
#include "platform/thread.h"

namespace {

using SyncTest = fvtest::RootTest;

// One row of expected zero-time wait results for an event made with the given reset kind and
// initial state.
struct EventCase {
  BOOL manual;
  BOOL initial;
  DWORD firstWait;   // zero-time test right after creation
  DWORD secondWait;  // and once more
};

// Each row runs for an unnamed event and for a named one. After the two opening waits, every kind
// must signal once after SetEvent and time out after ResetEvent.
TEST_F(SyncTest, EventResetRulesOnZeroTimeWaits) {
  const EventCase cases[] = {
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},   // auto-reset: the first wait consumes
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},   // manual-reset stays set
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"Global\\rules"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "named=" << (name != nullptr) << " manual=" << c.manual
                                      << " initial=" << c.initial);
      HANDLE event = CreateEventW(nullptr, c.manual, c.initial, name);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
      EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
      ASSERT_TRUE(SetEvent(event));
      // For an auto-reset event this wait also consumes the signal, so the ResetEvent that follows
      // starts from unsignalled either way.
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
      ASSERT_TRUE(ResetEvent(event));
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
      CloseHandle(event);
    }
  }
}

TEST_F(SyncTest, SemaphoreCountsAndRefusesPostsPastTheMaximum) {
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"Global\\count"}) {
    // The count starts at 1 with a maximum of 2. Releasing 1 reports 1 and leaves 2; a further
    // release would reach 3 and is refused.
    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 2, name);
    ASSERT_NE(semaphore, nullptr);
    LONG previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 1);
    // Clears the last error so the ERROR_TOO_MANY_POSTS seen next can only come from the refused
    // release.
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);  // the refused post added nothing
    // From 0, a release of 2 exactly reaches the maximum, so it succeeds and reports 0.
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(previous, 0);
    CloseHandle(semaphore);
  }
  // Each pair is invalid: a negative initial count, an initial count above the maximum, and a
  // maximum of zero.
  for (auto [initial, maximum] : {std::pair{-1, 1}, {2, 1}, {0, 0}}) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, initial, maximum, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// Two handles to one named semaphore in one process compete like separate holders. Once the first
// has taken the only count, the second times out.
TEST_F(SyncTest, TwoHandlesInOneProcessAreTwoHolders) {
  HANDLE first = CreateSemaphoreW(nullptr, 1, 1, L"Global\\FV2650LLD_serial");
  HANDLE second = OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, L"Global\\FV2650LLD_serial");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 50), WAIT_TIMEOUT);
  // The first holder leaving does not end the object: the second keeps it.
  CloseHandle(first);
  // Had closing the first handle given its count back, the count would be at the maximum of 1. The
  // release below would then fail its ASSERT_TRUE, so success shows the close returned nothing.
  HANDLE third = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\FV2650LLD_serial");
  EXPECT_NE(third, nullptr);
  ASSERT_TRUE(ReleaseSemaphore(second, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_OBJECT_0);
  CloseHandle(second);
  CloseHandle(third);
}

TEST_F(SyncTest, NamedObjectEndsWithItsLastHandleAndStartsAfresh) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\QRN_VID_1234_PID_5678#5_1A2B_0_1_ON");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE again = CreateEventW(nullptr, FALSE, TRUE, L"QRN_VID_1234_PID_5678#5_1A2B_0_1_ON");  // no prefix: same
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);  // the existing state, not the arguments
  SetEvent(again);
  CloseHandle(again);
  HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\QRN_VID_1234_PID_5678#5_1A2B_0_1_ON");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  CloseHandle(opened);
  CloseHandle(event);

  // With the last handle closed the name is gone. Opening fails with ERROR_FILE_NOT_FOUND, and
  // creating again yields a new, unsignalled object.
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\QRN_VID_1234_PID_5678#5_1A2B_0_1_ON"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\QRN_VID_1234_PID_5678#5_1A2B_0_1_ON");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(SyncTest, KindsShareOneNamespace) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\shared name");
  ASSERT_NE(event, nullptr);
  // An event and a semaphore cannot share a name. Creating or opening the other kind fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 1, 1, L"Global\\shared name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\shared name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

TEST_F(SyncTest, HostileNamesStayInsideTheNamespace) {
  // Names with separators, dot segments, control characters, a percent sequence and 260 non-ASCII
  // characters. Each must map to its own object inside the namespace.
  const std::wstring names[] = {L"../../x", L"a/b", L"\\..\\", L"..", L".", L"ctl\n\t\x01", L"Global\\..\\..\\etc",
                                L"%2F", std::wstring(260, L'\x00E9')};
  std::set<std::wstring> seen;
  for (const auto& name : names) {
    SCOPED_TRACE(fvp::Utf8FromWide(name));
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
    ASSERT_NE(event, nullptr);
    // Every earlier object is still open, so ERROR_SUCCESS proves this name did not map onto any
    // earlier one.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "collided with an earlier name";
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
    CloseHandle(opened);
    // kept open so that every name is live at once
  }
  // Nothing was made outside <root>/objects, and inside it only plain files
  // (and the folders of other users' objects and of shared ones).
  std::set<std::string> top;
  DIR* dir = opendir(m_root.Path().c_str());
  while (dirent* entry = readdir(dir)) top.insert(entry->d_name);
  closedir(dir);
  EXPECT_EQ(top, (std::set<std::string>{".", "..", "objects"}));
  dir = opendir((m_root.Path() + "/objects").c_str());
  int files = 0;
  while (dirent* entry = readdir(dir)) {
    std::string file = entry->d_name;
    if (file == "." || file == "..") continue;
    // Every file name in objects may use only these characters and be at most 200 bytes, even for
    // the 260-character name.
    EXPECT_EQ(file.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-%~"),
              std::string::npos)
        << file;
    EXPECT_LE(file.size(), 200u);
    ++files;
  }
  closedir(dir);
  // One file per name, plus the per-user folder and the shared folder.
  EXPECT_EQ(files, static_cast<int>(std::size(names)) + 2);  // and the users' and shared folders

  // 261 characters is refused with ERROR_FILENAME_EXCED_RANGE, while the 260-character name above
  // was accepted.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, TRUE, std::wstring(261, L'x').c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(SyncTest, HandlesAreCheckedAndNeverReused) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  HANDLE next = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(next, event);
  // A closed handle, null and INVALID_HANDLE_VALUE must each fail close, set and wait with
  // ERROR_INVALID_HANDLE. The closed value is never handed out again, so it stays invalid.
  for (HANDLE bad : {event, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  EXPECT_FALSE(SetEvent(semaphore));  // a handle of another kind
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(semaphore);
  CloseHandle(next);
}

// Each opened handle gets only what it asked for: SYNCHRONIZE can wait but not set,
// EVENT_MODIFY_STATE can set but not wait. The manual-reset event set through one handle stays
// signalled for the wait through the other.
TEST_F(SyncTest, OpenGrantsOnlyTheAccessAskedFor) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\access");
  HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\access");
  HANDLE modifyOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\access");
  EXPECT_FALSE(SetEvent(waitOnly));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(SetEvent(modifyOnly));
  EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);
  for (HANDLE h : {event, waitOnly, modifyOnly}) CloseHandle(h);
}

TEST_F(SyncTest, WaitAllTakesEverythingOrNothing) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, L"Global\\all");
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // local and named mixed
  HANDLE both[] = {semaphore, event};
  // The event is unsignalled, so wait-all times out and must leave the semaphore's single count
  // untouched. The next line takes that count and the release puts it back.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0) << "a failed wait-all took the count";
  ReleaseSemaphore(semaphore, 1, nullptr);
  SetEvent(event);
  // With both signalled, wait-all takes both: the count drops to 0 and the auto-reset event
  // clears.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  // Wait-any reports the first signalled index.
  SetEvent(event);
  // The semaphore is at 0, so only the event at index 1 is signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  HANDLE twice[] = {semaphore, semaphore};
  // Duplicate handles, a count of 0 and a count above MAXIMUM_WAIT_OBJECTS each make the call fail
  // with WAIT_FAILED.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, both, FALSE, 0), WAIT_FAILED);
  CloseHandle(semaphore);
  CloseHandle(event);
}

// A wait that sleeps is woken by a change from another thread, for local,
// named and mixed sets, and one auto-reset set wakes exactly one waiter.
TEST_F(SyncTest, SleepingWaitsWakeOnChangesAndConsumeOnce) {
  // Four threads wait on a manual-reset local event and an auto-reset event. The 50 ms pause lets
  // them fall asleep before the single SetEvent. Only waits woken through index 1 are counted.
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"Global\\wake"}) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name);
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        HANDLE set[] = {local, event};
        if (WaitForMultipleObjects(2, set, FALSE, 5000) == WAIT_OBJECT_0 + 1) ++woken;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(event);
    // Waits up to 5 s for the first wake-up, then 50 ms more so that a wrong second wake-up would
    // also be counted.
    for (int i = 0; i < 500 && woken.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woken.load(), 1);
    SetEvent(local);  // releases the others
    for (auto& t : waiters) t.join();
    CloseHandle(event);
    CloseHandle(local);
  }
}

TEST_F(SyncTest, TimeOutsLastAsLongAsAsked) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\slow");
  const auto start = std::chrono::steady_clock::now();
  // The wait must last at least the 120 ms asked. The 1 s upper bound leaves room for scheduling
  // delay.
  EXPECT_EQ(WaitForSingleObject(event, 120), WAIT_TIMEOUT);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(120));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  CloseHandle(event);
}

TEST_F(SyncTest, FaultSeamFailsTheChosenCall) {
  fvp::SetFaultHook([](const fvp::FaultCall& call) -> DWORD {
    // The hook fails only creation of this exact name, so another name still succeeds. After the
    // hook is cleared, the same name succeeds too.
    return call.point == fvp::FaultPoint::kObjectCreate && call.name == L"Global\\refused" ? ERROR_ACCESS_DENIED : 0;
  });
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Global\\refused"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, L"Global\\allowed");
  EXPECT_NE(other, nullptr);
  fvp::SetFaultHook({});
  HANDLE now = CreateEventW(nullptr, TRUE, FALSE, L"Global\\refused");
  EXPECT_NE(now, nullptr);
  CloseHandle(other);
  CloseHandle(now);
}

TEST_F(SyncTest, ModesStandInForSecurityDescriptors) {
  // The descriptor from AnyLocalUserDescriptor puts the object's file under objects/shared with
  // mode 0666. With no attributes it goes directly under objects with mode 0600.
  SECURITY_ATTRIBUTES anyone{sizeof anyone, fvp::AnyLocalUserDescriptor(), FALSE};
  HANDLE open = CreateSemaphoreW(&anyone, 1, 1, L"Global\\for everyone");
  HANDLE closed = CreateSemaphoreW(nullptr, 1, 1, L"Global\\for the owner");
  struct stat info{};
  // The file name is "obj-" followed by the name with its spaces written as %20.
  ASSERT_EQ(stat((m_root.Path() + "/objects/shared/obj-for%20everyone").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  ASSERT_EQ(stat((m_root.Path() + "/objects/obj-for%20the%20owner").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  CloseHandle(open);
  CloseHandle(closed);
}

TEST_F(SyncTest, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  // The owning thread may enter again, so the section is now held twice. Another thread's try
  // fails until both leaves have run.
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(otherGotIt);
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  // Once both leaves have run, another thread can take the section. It leaves at once so the
  // delete finds the section free.
  std::thread([&] {
    otherGotIt = TryEnterCriticalSection(&section);
    if (otherGotIt) LeaveCriticalSection(&section);
  }).join();
  EXPECT_TRUE(otherGotIt);
  DeleteCriticalSection(&section);
}

}  // namespace
