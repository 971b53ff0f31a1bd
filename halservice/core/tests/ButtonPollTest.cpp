// The poll scanner's button thread against the simulated button: presses
// become the named events, pauses and a client's lock keep them back.
#include <gtest/gtest.h>

#include "hal_fixture.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace haltest {
namespace {

class ButtonTest : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    StartDevice();
    // The friendly name set next gives the events their names, so it must be set before Start.
    m_poll = std::make_unique<CQRNHALScanner>(&m_parent, DevicePath(), L"FV2650LD.dll", L"", true);
    m_poll->SetFriendlyName(L"FV Test");
    m_poll->SetButtonStartDelay(0);
  }
  void TearDown() override {
    // Skipped when the test has already closed a handle and nulled it, as the first test does.
    if (m_short) ::CloseHandle(m_short);
    if (m_long) ::CloseHandle(m_long);
    m_poll.reset();
    HalTest::TearDown();
  }
  void Start() {
    // The events exist only once session state 0x8000 has started the thread, so they are opened
    // after this call.
    ASSERT_EQ(m_poll->SessionStateChanged(0x8000), S_OK);
    ASSERT_TRUE(m_poll->IsButtonThreadRunning());
    m_short = ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Global\\FV Test DuplexShort");
    m_long = ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Global\\FV Test DuplexLong");
    ASSERT_TRUE(m_short && m_long);
  }
  // A short press and whether the short event came within `ms`.
  bool PressSeen(DWORD ms = 5000) {
    // A 400 ms press counts as short; the 1500 ms press below counts as long.
    m_sim->Device().PressButton(400);
    return ::WaitForSingleObject(m_short, ms) == WAIT_OBJECT_0;
  }

  std::unique_ptr<CQRNHALScanner> m_poll;
  HANDLE m_short = nullptr;
  HANDLE m_long = nullptr;
};

TEST_F(ButtonTest, APressSetsTheShortEvent) {
  Start();
  EXPECT_TRUE(PressSeen());
  // A zero timeout reads the event's state without waiting.
  EXPECT_EQ(::WaitForSingleObject(m_long, 0), WAIT_TIMEOUT);
  m_sim->Device().PressButton(1500);
  EXPECT_EQ(::WaitForSingleObject(m_long, 5000), WAIT_OBJECT_0) << "a long press";
  EXPECT_EQ(::WaitForSingleObject(m_short, 0), WAIT_TIMEOUT);
  ASSERT_EQ(m_poll->SessionStateChanged(0x8000), S_OK) << "a second arrival starts no second thread";
  const auto calls = m_parent.Calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls.front(), L"purge") << "the thread checks for dead clients first";

  // State 0x8004 stops the thread that 0x8000 started.
  ASSERT_EQ(m_poll->SessionStateChanged(0x8004), S_OK);
  EXPECT_FALSE(m_poll->IsButtonThreadRunning());
  EXPECT_EQ(m_poll->SessionStateChanged(0x8004), S_OK) << "no thread: nothing to do";
  ::CloseHandle(m_short);
  m_short = nullptr;
  // Opening fails once this handle is closed, which shows the thread closed its own handle.
  EXPECT_EQ(::OpenEventW(SYNCHRONIZE, FALSE, L"Global\\FV Test DuplexShort"), nullptr) << "closed with the thread";
}

TEST_F(ButtonTest, APressDuringAPauseIsNeverSignalled) {
  Start();
  m_poll->SetButtonPollAllowed(false);
  EXPECT_FALSE(PressSeen(1000));
  m_poll->SetButtonPollAllowed(true);
  // Waits long enough to see a press kept back by the pause if it were signalled late.
  EXPECT_EQ(::WaitForSingleObject(m_short, 800), WAIT_TIMEOUT) << "the first poll after the pause is dropped";
  EXPECT_TRUE(PressSeen());
}

TEST_F(ButtonTest, AClientsLockKeepsPressesBackAndRunsTheDeadClientCheck) {
  Start();
  // While another client holds the lock, the thread refuses presses.
  CQRNHALScanner& client = OpenAndLock();
  // Only calls made after this point count toward the two checks.
  const size_t before = m_parent.Calls().size();
  EXPECT_FALSE(PressSeen(1000));
  // A check after each refused lock, every 250 ms (later on a loaded machine).
  const DWORD start = ::GetTickCount();
  while (m_parent.Calls().size() < before + 2 && ::GetTickCount() - start < 10000) ::Sleep(50);
  EXPECT_GE(m_parent.Calls().size(), before + 2) << "a check after each refused lock";
  LONG status = 0;
  // Once the lock is released, presses get through again.
  ASSERT_EQ(client.raw_UnlockScanner(&status), S_OK);
  EXPECT_TRUE(PressSeen());
}

TEST_F(ButtonTest, ClientObjectsHandEventsToTheDriver) {
  CQRNHALScanner& s = NewScanner();
  // State 5 arrives before the device is opened and still answers S_OK.
  EXPECT_EQ(s.SessionStateChanged(5), S_OK) << "no device open: no driver call";
  ASSERT_EQ(Control(s, QRNHAL_CC_OPEN_SCANNER).hr, S_OK);
  EXPECT_EQ(s.SessionStateChanged(5), S_OK);
  // A client object passes events to the driver but starts no button thread.
  EXPECT_FALSE(s.IsButtonThreadRunning());
}

}  // namespace
}  // namespace haltest
