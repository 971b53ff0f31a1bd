// Buttons and sensors: key-event records into the button tables, button
// polls with the scan button held for given times on a test clock, the
// buttons document, and the media and cover sensors.
//
// Divisions: key-event records; button polls against the device; sensors.
#include <cstring>
#include <deque>

#include "core/Buttons.h"
#include "panel_fixture.h"
#include "platform/time.h"

namespace {

using fvtest::ItemPath;
using fvtest::kAdfSensors;
using fvtest::kButtonList;
using fvtest::PanelTest;
using fvtest::Take;

// Event bytes are written through consecutive bytes starting at byKeyData, with byRest following
// it, and the header byte is set last; bytes not given stay zero.
KeyEvent Record(BYTE header, std::initializer_list<BYTE> events) {
  KeyEvent r = {};
  BYTE* bytes = &r.byKeyData;
  for (BYTE e : events) *bytes++ = e;
  r.byRemainAndNumEvents = header;
  return r;
}

// Reads from a script of records; a read past its end fails.
struct Script {
  // Records are handed out front first. `reads` counts every call, failed ones too, so tests can
  // check how far the reader went.
  std::deque<KeyEvent> records;
  int reads = 0;
  bool operator()(KeyEvent* out) {
    ++reads;
    if (records.empty()) return false;
    *out = records.front();
    records.pop_front();
    return true;
  }
};

bool Read(Script& script, lld::ButtonTables& tables) {
  // Adapts the script to the record-reader callback that ReadKeyRecords takes.
  return lld::ReadKeyRecords([&](KeyEvent* r) { return script(r); }, tables);
}

// ---- Key-event records -------------------------------------------------------

TEST(KeyRecords, EventsOfOneRecord) {
  // Each case feeds whole records and then checks button 3's state and press; press 1 is short and
  // 2 is long, as ButtonsDocument names them.
  struct Case {
    const char* name;
    std::vector<KeyEvent> records;
    BYTE state, press;  // of button 3
  } cases[] = {
      {"press", {Record(0x01, {0x34})}, 0, 0},
      {"short press", {Record(0x02, {0x34, 0x70})}, 1, 1},
      {"long press, then its release", {Record(0x81, {0xB4}), Record(0x01, {0x70})}, 0, 2},
      {"a new press clears a short one", {Record(0x03, {0x30, 0x70, 0x30})}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{{c.records.begin(), c.records.end()}};
    lld::ButtonTables tables;
    EXPECT_TRUE(Read(script, tables));
    EXPECT_EQ(tables.state[3], c.state);
    EXPECT_EQ(tables.press[3], c.press);
    // A record that does not ask for more ends the reading, so the number of reads equals the
    // number of records given.
    EXPECT_EQ(script.reads, static_cast<int>(c.records.size()));
  }
}

TEST(KeyRecords, TheButtonComesFromTheFirstEventByte) {
  // The first event byte names button 1, so the press counts there; the second record, which names
  // button 2, is never reached.
  Script script{{Record(0x02, {0x10, 0x40}), Record(0x01, {0x20 | 0x80})}};
  lld::ButtonTables tables;
  // Header 0x02 has no "more" bit: the second record is not read.
  EXPECT_TRUE(Read(script, tables));
  EXPECT_EQ(tables.press[1], 1);
  EXPECT_EQ(tables.press[2], 0);
  EXPECT_EQ(script.reads, 1);
}

TEST(KeyRecords, CountIsCutToTheRecord) {
  // 127 events announced, ten fit: a short press of button 3, then long
  // presses; nothing past the record's end is read (the sanitizer build
  // sees any such read).
  KeyEvent r = Record(0x7F, {0x34, 0x70});
  // Fills byRest after its first byte with long-press events, so every byte up to the record's end
  // is an event.
  std::memset(r.byRest + 1, 0xB0, sizeof r.byRest - 1);
  Script script{{r}};
  lld::ButtonTables tables;
  EXPECT_TRUE(Read(script, tables));
  // State and press 2 show that the long events reached button 3 and that the count stopped at the
  // record's end.
  EXPECT_EQ(tables.state[3], 2);
  EXPECT_EQ(tables.press[3], 2);
}

TEST(KeyRecords, ADeviceThatAlwaysHasMoreIsReadAFixedNumberOfTimes) {
  for (BYTE kind : {BYTE{0xB4}, BYTE{0xF0}}) {  // "more" in the header; "more" as the event kind
    SCOPED_TRACE(kind);
    Script script;
    // 1000 records are more than the limit allows, so only the limit can end the reading, and it
    // still reports success.
    script.records.assign(1000, Record(0x81, {kind}));
    lld::ButtonTables tables;
    EXPECT_TRUE(Read(script, tables));
    EXPECT_EQ(script.reads, static_cast<int>(lld::kKeyRecordLimit));
  }
}

TEST(KeyRecords, MoreEventsContinueInTheNextRecords) {
  // Index 1 says the rest follows; the last record read goes on from index
  // 2: its first byte names button 1, its index-2 byte is a release.
  Script script{{Record(0x03, {0x34, 0xC0, 0x80}), Record(0x81, {0x00}), Record(0x03, {0x10, 0x00, 0x40})}};
  lld::ButtonTables tables;
  // A state left over from earlier shows whether reading the rest clears it.
  tables.state[3] = 2;
  EXPECT_TRUE(Read(script, tables));
  EXPECT_EQ(script.reads, 3);
  EXPECT_EQ(tables.state[3], 0) << "cleared when the rest was read";
  EXPECT_EQ(tables.press[3], 0) << "the long event before the index was skipped";
  EXPECT_EQ(tables.press[1], 1);
}

TEST(KeyRecords, AFailedReadEndsTheReading) {
  // One record asks for more by its header and the other by an event, and in both cases the second
  // read fails.
  for (KeyEvent first : {Record(0x81, {0xB4}), Record(0x02, {0xB4, 0xC0})}) {
    Script script{{first}};  // the next read fails
    lld::ButtonTables tables;
    EXPECT_FALSE(Read(script, tables));
    // The failure is reported, yet the long press from the first record stays in the table.
    EXPECT_EQ(script.reads, 2);
    EXPECT_EQ(tables.press[3], 2) << "events before the failure count";
  }
}

TEST(ButtonsDocument, ByteForByte) {
  // A short press of button 3 as the full document: the button's ID, the event, and the XPath of
  // its item in CDATA.
  EXPECT_EQ(lld::ButtonsDocument(3, 1),
            L"<Buttons>\r\n<Button ID=\"3\">\r\n<Event Function=\"0\">Short</Event>\r\n"
            L"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button3\"]]]></XPath>\r\n</Button>\r\n</Buttons>");
  struct Case {
    int button;
    BYTE press;
    const wchar_t* event;
  } cases[] = {{3, 2, L">Long<"}, {2, 2, L">Long<"}, {1, 2, L">Short<"}, {0, 2, L">Short<"}, {15, 1, L">Short<"}};
  for (const auto& c : cases)
    EXPECT_NE(lld::ButtonsDocument(c.button, c.press).find(c.event), std::wstring::npos) << c.button;
}

// ---- Button polls against the device ------------------------------------------

constexpr wchar_t kScanButton[] = L"/Scanner/Buttons/List/Item[@ID=\"Button3\"]";

TEST_F(PanelTest, ScanButtonPressesByHoldTime) {
  Start();
  // The test clock starts at 100000 ms and moves only when the test advances it.
  fvp::SetTestClock(100000);
  struct Case {
    std::uint64_t hold;
    DWORD press;  // what one PollButton reports
    const wchar_t* event;
  } cases[] = {{400, 1, L"Short"}, {1500, 2, L"Long"}, {3900, 2, L"Long"}, {4500, 0, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold);
    // The service's poll every 250 ms, through the dispatch.
    m_sim->Device().PressButton(c.hold, 100);
    std::vector<DWORD> answers;
    // 24 polls 250 ms apart span 6000 ms, longer than any hold, so the whole press and release
    // fall inside the loop.
    for (int i = 0; i < 24; ++i) {
      // 9 is never a valid answer here, so a state that the call failed to write would be caught.
      DWORD state = 9;
      ASSERT_EQ(Control(ccPollButton, kScanButton, 0, &state), errOK);
      if (state) answers.push_back(state);
      fvp::AdvanceTestClock(250);
    }
    // Each press is reported by exactly one poll, or by none for the 4500 ms hold.
    EXPECT_EQ(answers, c.press ? std::vector<DWORD>{c.press} : std::vector<DWORD>{}) << "reported once";

    m_sim->Device().PressButton(c.hold, 100);
    std::wstring document;
    // The same press again, now through PollButtons; the loop stops at the first non-empty
    // document.
    for (int i = 0; i < 24 && document.empty(); ++i) {
      BSTR out = nullptr;
      ASSERT_EQ(m_lld->DoControlCode(ccPollButtons, nullptr, &out, nullptr, 0, nullptr, nullptr), errOK);
      document = Take(out);
      fvp::AdvanceTestClock(250);
    }
    if (c.event)
      EXPECT_NE(document.find(std::wstring(L">") + c.event + L"<"), std::wstring::npos) << document;
    else
      EXPECT_EQ(document, L"");
    // Another 6000 ms pass so that the next case starts with nothing pending.
    for (int i = 0; i < 24; ++i) fvp::AdvanceTestClock(250);  // the button is up again
  }
}

TEST_F(PanelTest, PollButtonsReportsTheLowestPressAndForgetsTheOthers) {
  Start();
  // Two presses are pending at once, on buttons 5 and 9.
  lld::ProcessButtons::Get().With([](lld::ButtonTables& t) {
    t.press[5] = 2;
    t.press[9] = 1;
    return 0;
  });
  BSTR out = nullptr;
  ASSERT_EQ(m_lld->PollButtons(&out), errOK);
  // Only button 5, the lowest, is reported, and the second poll finds nothing, so the press on
  // button 9 was discarded.
  EXPECT_EQ(Take(out), lld::ButtonsDocument(5, 2));
  ASSERT_EQ(m_lld->PollButtons(&out), errOK);
  EXPECT_EQ(out, nullptr) << "nothing pending";
}

TEST_F(PanelTest, AFailedKeyReadKeepsThePressesAndAnswersNoDocument) {
  Start();
  lld::ProcessButtons::Get().With([](lld::ButtonTables& t) { return t.press[3] = 1; });
  // The next key read fails with this sense; PollButtons still answers errOK, but with no
  // document.
  m_sim->Engine().FailNext(0xE0, fvsim::Sense{0x4, 0x44, 0x00});
  BSTR out = nullptr;
  EXPECT_EQ(m_lld->PollButtons(&out), errOK);
  EXPECT_EQ(out, nullptr);
  m_sim->Engine().FailNext(0xE0, fvsim::Sense{0x4, 0x44, 0x00});
  DWORD state = 7;
  // PollButton does report the failure, and it writes 0 to the state.
  EXPECT_NE(m_lld->PollButton(&state, kScanButton), errOK) << "the device's error";
  EXPECT_EQ(state, 0u);
  // With reads working again, the press set before both failures is still pending.
  EXPECT_EQ(m_lld->PollButton(&state, kScanButton), errOK);
  EXPECT_EQ(state, 1u) << "still pending";
}

TEST_F(PanelTest, DoubleFeedButtonsNeedNoLock) {
  // Started without a lock, the double-feed buttons 7 and 8 follow dfdIgnore and dfdStop in the
  // device state.
  Start(/*lock=*/false);
  const std::wstring ignore = ItemPath(kButtonList, L"Button7"), stop = ItemPath(kButtonList, L"Button8");
  DWORD state = 9;
  Edit([](fvsim::DeviceState& s) { s.dfdIgnore = true; });
  EXPECT_EQ(Control(ccPollButton, ignore, 0, &state), errOK);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(Control(ccPollButton, stop, 0, &state), errOK);
  EXPECT_EQ(state, 0u);
  Edit([](fvsim::DeviceState& s) { s.dfdIgnore = false, s.dfdStop = true; });
  EXPECT_EQ(Control(ccPollButton, ignore, 0, &state), errOK);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(Control(ccPollButton, stop, 0, &state), errOK);
  EXPECT_EQ(state, 1u);

  // The scan button and PollButtons both need the lock and answer errWrongSequence without it.
  EXPECT_EQ(Control(ccPollButton, kScanButton, 0, &state), errWrongSequence);
  BSTR out = nullptr;
  EXPECT_EQ(m_lld->PollButtons(&out), errWrongSequence);
}

TEST_F(PanelTest, ButtonItemsThatCannotBePolled) {
  Start();
  // These IDs are out of range, not of the form ButtonN, or have no number; Button4 below has no
  // Type.
  for (const wchar_t* id : {L"Button16", L"Button-1", L"Key3", L"Button"})
    ASSERT_TRUE(m_lld->AddItem(kButtonList, {{L"Name", L"Button"}, {L"ID", id}, {L"Type", L"Duplex"}}));
  ASSERT_TRUE(m_lld->AddItem(kButtonList, {{L"Name", L"Button"}, {L"ID", L"Button4"}}));
  struct Case {
    std::wstring xpath;
    LLDError error;
  } cases[] = {
      {ItemPath(kButtonList, L"Button16"), errInvalidXmlValue},
      {ItemPath(kButtonList, L"Button-1"), errInvalidXmlValue},
      {ItemPath(kButtonList, L"Key3"), errDriverCrashed},
      {ItemPath(kButtonList, L"Button"), errDriverCrashed},
      {ItemPath(kButtonList, L"Button4"), errDriverCrashed},  // no Type
      {ItemPath(kButtonList, L"Button99"), errInvalidXmlValue},  // selects nothing
      {L"/Scanner/[", errInvalidXmlValue},
  };
  // IDs 16 and -1, an unmatched path and a malformed path answer errInvalidXmlValue; an ID not of
  // the form ButtonN, or an item with no Type, answers errDriverCrashed. Every failure writes 0 to
  // the state.
  for (const auto& c : cases) {
    DWORD state = 9;
    EXPECT_EQ(m_lld->PollButton(&state, c.xpath.c_str()), c.error) << fvp::Utf8FromWide(c.xpath);
    EXPECT_EQ(state, 0u);
  }
}

// ---- Sensors ---------------------------------------------------------------------

TEST_F(PanelTest, PaperSensorFollowsTheFeeder) {
  Start();
  // The paper sensor follows the device's documentPresent flag: 0 until it is set, then 1.
  const std::wstring paper = ItemPath(kAdfSensors, L"PaperPresentADF");
  DWORD state = 9;
  EXPECT_EQ(Control(ccPollSensor, paper, 0, &state), errOK);
  EXPECT_EQ(state, 0u);
  Edit([](fvsim::DeviceState& s) { s.documentPresent = true; });
  EXPECT_EQ(Control(ccPollSensor, paper, 0, &state), errOK);
  EXPECT_EQ(state, 1u);

  // While scanning only between sheets or after the session's end.
  for (ULONG boundary : {boundaryBlock, boundaryImage}) {
    m_lld->Scanning(boundary);
    EXPECT_EQ(Control(ccPollSensor, paper, 0, &state), errWrongSequence) << boundary;
  }
  // A page boundary allows the poll, and Locked then puts the driver back in the locked state.
  m_lld->Scanning(boundaryPage);
  EXPECT_EQ(Control(ccPollSensor, paper, 0, &state), errOK);
  EXPECT_EQ(state, 1u);
  m_lld->Locked();

  // A failed poll answers the error that the sense maps to, here errPaperJam.
  m_sim->Engine().FailNext(0x28, fvsim::Sense{0x3, 0x80, 0x01});
  EXPECT_EQ(Control(ccPollSensor, paper, 0, &state), errPaperJam) << "the device's error";

  // A sensor set up rather than polled, and paths that select no sensor.
  for (const std::wstring& xpath : {ItemPath(kAdfSensors, L"Ultrasonic"), ItemPath(kAdfSensors, L"None"),
                                    std::wstring(kScanButton)})
    EXPECT_EQ(Control(ccPollSensor, xpath, 0, &state), errInvalidXmlValue) << fvp::Utf8FromWide(xpath);
  // Once unlocked, sensor polls are refused.
  EXPECT_EQ(m_lld->UnlockScanner(), errOK);
  EXPECT_EQ(Control(ccPollSensor, paper, 0, &state), errWrongSequence);
}

TEST_F(PanelTest, CoverSensorReadsWhyTheLastCommandFailed) {
  Start();
  // The cover item is added with Usage "Poll" so that it can be polled.
  ASSERT_TRUE(m_lld->AddItem(kAdfSensors, {{L"Name", L"Sensor"}, {L"ID", L"Cover1"}, {L"Type", L"Cover"},
                                           {L"Usage", L"Poll"}}));
  const std::wstring cover = ItemPath(kAdfSensors, L"Cover1");
  struct Case {
    const char* name;
    fvsim::Sense sense;  // of the failed command; key 0 for none
    DWORD state;
  } cases[] = {
      {"ADF cover open", {0x2, 0x04, 0x80}, 1},
      {"imprinter cover open", {0x2, 0x04, 0x82}, 1},
      {"paper jam", {0x3, 0x80, 0x01}, 0},
      {"success", {}, 0},
  };
  // Each case fails the next command with its sense, or for key 0 lets it succeed; the cover poll
  // then reports 1 only for the two cover-open senses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sense.key) m_sim->Engine().FailNext(0x00, c.sense);
    m_lld->GetStatus();  // TEST UNIT READY
    DWORD state = 9;
    // The poll itself succeeds in every case, and only the state differs.
    EXPECT_EQ(Control(ccPollSensor, cover, 0, &state), errOK);
    EXPECT_EQ(state, c.state);
  }
}

}  // namespace
