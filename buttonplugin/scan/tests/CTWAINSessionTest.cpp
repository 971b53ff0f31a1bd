// The TWAIN session against the stand-in data source: opening and its
// capability handshake, the states, packed results, the capability
// containers and the DSM_Entry that leads back into the session.
#include "CTWAINSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sync.h"
#include "twain_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// OpenDSM receives this application identity: protocol major 2, the DF_APP2 flag and the control
// and image groups, with every other field zero.
TW_IDENTITY AppIdentity() {
  TW_IDENTITY id{};
  id.ProtocolMajor = 2;
  id.SupportedGroups = DF_APP2 | DG_CONTROL | DG_IMAGE;
  return id;
}

class SessionTest : public twaintest::TwainTest {
 protected:
  // A session with its source open (state 4), entered in the map.
  TW_UINT32 Open(TW_UINT32 id = 7) {
    // OpenDSM must succeed before OpenDS. The id given here comes back as the source identity's
    // Id, as the first test checks with 7.
    EXPECT_EQ(m_session.OpenDSM(id, AppIdentity()), 0u);
    TW_UINT32 r = m_session.OpenDS(SourcePath().c_str());
    // Only a session whose source opened is put in the static map, which is where DSM_Entry looks
    // it up.
    if (r == 0) CTWAINSessionMap::Insert(id, &m_session);
    return r;
  }
  // The map is static and outlives the test, so the entry is erased even when Open failed or was
  // never called. CloseDS runs only from state 4 up, where a source is open; CloseDSM follows,
  // since a manager is opened in every test.
  void TearDown() override {
    CTWAINSessionMap::Erase(m_session.InstanceId());
    if (m_session.State() >= 4) m_session.CloseDS();
    m_session.CloseDSM();
  }
  CTWAINSession m_session;
};

TEST_F(SessionTest, OpeningLoadsTheSourceAndAgreesOnIndicatorsTransferAndUnit) {
  EXPECT_EQ(m_session.State(), 2);
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(m_session.State(), 4);
  EXPECT_EQ(m_session.SourceIdentity().Id, 7u);
  EXPECT_EQ(m_session.Unit(), TWUN_INCHES);
  // Opening sends the identity and entry-point requests and OPENDS. Then, for each of three
  // capabilities, it sends a set to 0 followed by a read of the current value. With nothing
  // scripted, the unit settles on inches.
  EXPECT_THAT(Requests(),
              ElementsAre("DG_CONTROL DAT_IDENTITY 0x8001", "DG_CONTROL DAT_ENTRYPOINT MSG_SET",
                          "DG_CONTROL DAT_IDENTITY MSG_OPENDS", "DG_CONTROL DAT_CAPABILITY MSG_SET 0x100b=0",
                          "DG_CONTROL DAT_CAPABILITY MSG_GETCURRENT 0x100b",
                          "DG_CONTROL DAT_CAPABILITY MSG_SET 0x0103=0",
                          "DG_CONTROL DAT_CAPABILITY MSG_GETCURRENT 0x0103",
                          "DG_CONTROL DAT_CAPABILITY MSG_SET 0x0102=0",
                          "DG_CONTROL DAT_CAPABILITY MSG_GETCURRENT 0x0102"));
  // A second OpenDS on an open source succeeds and sends nothing, since the next drained log holds
  // only CLOSEDS.
  EXPECT_EQ(m_session.OpenDS(nullptr), 0u);  // already open
  EXPECT_EQ(m_session.CloseDS(), 0u);
  EXPECT_EQ(m_session.State(), 3);
  EXPECT_THAT(Requests(), ElementsAre("DG_CONTROL DAT_IDENTITY MSG_CLOSEDS"));
  EXPECT_EQ(m_session.CloseDSM(), 0u);
  EXPECT_EQ(m_session.State(), 2);
  // Each close steps the state down by one: 4 to 3, then 3 to 2. At state 2 a further CloseDSM is
  // out of sequence.
  EXPECT_EQ(m_session.CloseDSM(), kTwainSeqError);
}

TEST_F(SessionTest, ASourceWithoutDS2OrWithoutALibraryIsNotOpened) {
  // The script withholds DS2 support, so OpenDS stops after the identity request and stays at
  // state 3. A missing library and a null path, which reuses the last path, fail the same way.
  Script("no-ds2\n");
  EXPECT_EQ(Open(), kTwainSeqError);
  EXPECT_EQ(m_session.State(), 3);
  EXPECT_THAT(Requests(), ElementsAre("DG_CONTROL DAT_IDENTITY 0x8001"));
  EXPECT_EQ(m_session.OpenDS(L"/nonexistent/FvTwainDS.so"), kTwainSeqError);
  EXPECT_EQ(m_session.OpenDS(nullptr), kTwainSeqError);  // the remembered path is no better
}

TEST_F(SessionTest, CapabilityHandshakeFailuresCloseTheSourceUnlessHarmless) {
  // Each case is scripted into a session of its own. A refusal packs the source's condition into
  // the upper 16 bits above TWRC_FAILURE. For example, refusing a set with condition 10 gives
  // 0xA0001. A zero result means the source stayed open.
  struct Case {
    const char* script;
    TW_UINT32 result;
    TW_UINT16 unit;
  } cases[] = {
      {"refuse set 0x100b 13\n", 0, TWUN_INCHES},  // CAPUNSUPPORTED for the indicators is harmless
      {"refuse set 0x100b 10\n", 0xA0001, 0},     {"refuse getcurrent 0x100b 6\n", 0x60001, 0},
      {"refuse set 0x0103 13\n", 0xD0001, 0},     {"throw set 0x0102\n", kTwainBummer, 0},
      {"units 1,6\n", 0, TWUN_CENTIMETERS},  // inches refused: the first listed unit but pixels
      {"units 5,6\n", 0, TWUN_MILLIMETERS},       {"units 1\nrefuse get 0x0102 9\n", 0x90001, 0},
  };
  for (const Case& c : cases) {
    Script(c.script);
    CTWAINSession session;
    ASSERT_EQ(session.OpenDSM(3, AppIdentity()), 0u);
    EXPECT_EQ(session.OpenDS(SourcePath().c_str()), c.result) << c.script;
    EXPECT_EQ(session.State(), c.result == 0 ? 4 : 3) << c.script;
    if (c.result == 0) {
      EXPECT_EQ(session.Unit(), c.unit) << c.script;
      session.CloseDS();
    } else {
      // Any handshake failure other than the harmless one closes the source again, so CLOSEDS is
      // the last request sent.
      EXPECT_THAT(Requests().back(), HasSubstr("MSG_CLOSEDS")) << c.script;
    }
    session.CloseDSM();
  }
}

TEST_F(SessionTest, AFailedOpenReportsTheSourcesConditionWhateverTheState) {
  // Whatever the open's failure, the session ends at state 3 with CLOSEDS as its last request. The
  // status query is sent only when the source answered rather than threw. A condition of 0 leaves
  // the plain TWRC_FAILURE.
  struct Case {
    const char* script;
    TW_UINT32 result;
  } cases[] = {
      {"fail 0x0003 0x0401 4\n", 0x40001},       // TWCC_MAXCONNECTIONS
      {"fail 0x0003 0x0401 23\n", 0x170001},     // TWCC_CHECKDEVICEONLINE
      {"fail 0x0003 0x0401 0\n", TWRC_FAILURE},  // no condition, but the source is not open
      {"throw-at 0x0003 0x0401\n", kTwainBummer},
  };
  for (const Case& c : cases) {
    Script(c.script);
    CTWAINSession session;
    ASSERT_EQ(session.OpenDSM(3, AppIdentity()), 0u);
    TW_UINT32 r = session.OpenDS(SourcePath().c_str());
    EXPECT_EQ(r, c.result) << c.script;
    std::vector<std::string> requests = Requests();
    EXPECT_EQ(session.State(), 3);
    if (c.result != kTwainBummer) {
      EXPECT_THAT(requests, ::testing::Contains("DG_CONTROL DAT_STATUS MSG_GET"));
    }
    EXPECT_EQ(requests.back(), "DG_CONTROL DAT_IDENTITY MSG_CLOSEDS") << c.script;
    session.CloseDSM();
  }
}

// Each request outside its states answers kTwainSeqError and sends nothing to the source. EndXfer
// still clears its out-flag. OpenDS at state 2 is refused the same way.
TEST_F(SessionTest, RequestsOutsideTheirStatesAreRefusedAndChangeNothing) {
  TW_IMAGEINFO info;
  TW_IMAGEMEMXFER xfer{};
  bool more = true;
  HANDLE event = nullptr;
  EXPECT_EQ(m_session.OpenDS(SourcePath().c_str()), kTwainSeqError);  // state 2
  ASSERT_EQ(Open(), 0u);
  Requests();
  EXPECT_EQ(m_session.GetImageInfo(&info), kTwainSeqError);
  EXPECT_EQ(m_session.ImageMemXfer(&xfer), kTwainSeqError);
  EXPECT_EQ(m_session.EndXfer(&more), kTwainSeqError);
  EXPECT_FALSE(more);
  EXPECT_EQ(m_session.DisableDS(), kTwainSeqError);
  EXPECT_EQ(m_session.State(), 4);
  EXPECT_THAT(Requests(), ElementsAre());
  // Once enabled, capability writes and the reset are refused. DisableDS then brings the session
  // back to state 4.
  ASSERT_EQ(m_session.EnableDS(&event), 0u);
  EXPECT_EQ(
      m_session.SetCapOneValue(ICAP_PIXELTYPE, TWTY_UINT16, TWON_ONEVALUE, false, CTWAINValue::Plain(2)),
      kTwainSeqError);
  EXPECT_EQ(m_session.ResetAllCaps(), kTwainSeqError);
  EXPECT_EQ(m_session.DisableDS(), 0u);
  EXPECT_EQ(m_session.State(), 4);
}

TEST_F(SessionTest, TheSourceAnnouncesATransferThroughDSMEntry) {
  // The transfer announcement arrives either as a direct call or through the callback. Either way
  // it must reach the session through the map under id 11, signal the event from EnableDS within
  // five seconds, and leave the session at state 6 with MSG_XFERREADY as its last message.
  for (const char* how : {"xferready direct\n", "xferready callback\n"}) {
    Script(how);
    CTWAINSession session;
    ASSERT_EQ(session.OpenDSM(11, AppIdentity()), 0u);
    ASSERT_EQ(session.OpenDS(SourcePath().c_str()), 0u);
    CTWAINSessionMap::Insert(11, &session);
    HANDLE event = nullptr;
    ASSERT_EQ(session.EnableDS(&event), 0u);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << how;
    EXPECT_EQ(session.LastMessage(), MSG_XFERREADY);
    EXPECT_EQ(session.State(), 6);
    EXPECT_EQ(session.DisableDS(), 0u);
    CTWAINSessionMap::Erase(11);
    session.CloseDS();
    session.CloseDSM();
  }
}

// With "xferready none" the source announces nothing itself, so only the DSM_Entry calls below can
// move the session.
TEST_F(SessionTest, DSMEntryRefusesBadCallsAndIgnoresUnknownSessions) {
  Script("xferready none\n");
  ASSERT_EQ(Open(), 0u);
  TW_IDENTITY source = m_session.SourceIdentity(), app = AppIdentity();
  app.Id = 99;  // no session has it
  // An unknown application id is answered with success and leaves the session untouched. Null
  // identities fail, as do a callback request without its data and a callback message sent for a
  // non-callback data type.
  EXPECT_EQ(CTWAINSession::DSM_Entry(&source, &app, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr),
            TWRC_SUCCESS);
  EXPECT_EQ(m_session.State(), 4);
  EXPECT_FALSE(CTWAINSessionMap::Contains(99));  // a lookup never adds an entry
  app.Id = 7;
  EXPECT_EQ(CTWAINSession::DSM_Entry(nullptr, &app, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr),
            TWRC_FAILURE);
  EXPECT_EQ(CTWAINSession::DSM_Entry(&source, nullptr, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr),
            TWRC_FAILURE);
  EXPECT_EQ(CTWAINSession::DSM_Entry(&source, &app, DG_CONTROL, DAT_CALLBACK, MSG_INVOKE_CALLBACK, nullptr),
            TWRC_FAILURE);
  TW_CALLBACK callback{nullptr, 0, static_cast<TW_INT16>(MSG_XFERREADY)};
  EXPECT_EQ(
      CTWAINSession::DSM_Entry(&source, &app, DG_CONTROL, DAT_CAPABILITY, MSG_INVOKE_CALLBACK, &callback),
      TWRC_FAILURE);
  // A well-formed callback to a session that is not enabled succeeds but starts no transfer. After
  // EnableDS the same call signals the event at once and moves the session to state 6.
  EXPECT_EQ(CTWAINSession::DSM_Entry(&source, &app, DG_IMAGE, DAT_CALLBACK, MSG_INVOKE_CALLBACK, &callback),
            TWRC_SUCCESS);
  EXPECT_EQ(m_session.State(), 4) << "no transfer for a source that is not enabled";
  HANDLE event = nullptr;
  ASSERT_EQ(m_session.EnableDS(&event), 0u);
  EXPECT_EQ(CTWAINSession::DSM_Entry(&source, &app, DG_IMAGE, DAT_CALLBACK, MSG_INVOKE_CALLBACK, &callback),
            TWRC_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(m_session.State(), 6);
  EXPECT_EQ(m_session.LastMessage(), MSG_XFERREADY);
  m_session.DisableDS();
}

TEST_F(SessionTest, CapabilityContainersAreReadAtTheirCurrentItemAndWithinTheirBlock) {
  // The source's unit is centimetres. A brightness of 200 is read back as a TWTY_FIX32. Contrast
  // answers kTwainBadValue from both reads, and the failing list read leaves the list empty.
  Script("units 1\nenum-current 0x1101\nbad-container 0x1103\nbrightness 200\nphysical-height 1\n");
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(m_session.Unit(), TWUN_CENTIMETERS);
  TW_UINT16 type = 0;
  CTWAINValue value;
  ASSERT_EQ(m_session.GetCapCurrent(ICAP_BRIGHTNESS, &type, &value), 0u);  // an enumeration's CurrentIndex
  EXPECT_EQ(type, TWTY_FIX32);
  EXPECT_EQ(value.ToInteger(), 200);
  EXPECT_EQ(m_session.GetCapCurrent(ICAP_CONTRAST, &type, &value), kTwainBadValue);  // beyond its block
  CTWAINValueList list;
  EXPECT_EQ(m_session.GetCapValues(ICAP_CONTRAST, &list, &type), kTwainBadValue);
  EXPECT_TRUE(list.values.empty());
  // 2.54 cm of physical height come back as an inch (16.16), short by the source's rounding.
  ASSERT_EQ(m_session.GetCapCurrent(ICAP_PHYSICALHEIGHT, &type, &value), 0u);
  EXPECT_NEAR(static_cast<double>(value.Raw()), 65536.0, 1.0);
  // The unit list has one entry, with centimetres current. A capability the source does not know
  // answers kTwainCapUnsupported.
  ASSERT_EQ(m_session.GetCapValues(ICAP_UNITS, &list, &type), 0u);
  ASSERT_EQ(list.values.size(), 1u);
  EXPECT_EQ(list.current.Raw(), TWUN_CENTIMETERS);
  EXPECT_EQ(m_session.GetCapCurrent(0x8999, &type, &value), kTwainCapUnsupported);
}

TEST_F(SessionTest, CapabilitiesAreWrittenInTheSourcesUnitAndAsTheirContainer) {
  // The source works in centimetres while the caller speaks inches, as the example values show.
  // The resolution of 254 dpi goes out as 100 per centimetre, since 254 / 2.54 = 100. The array
  // set goes out as "[]". The transfer count -1 and the string are sent unchanged.
  Script("units 1\n");
  ASSERT_EQ(Open(), 0u);
  Requests();
  // The caller speaks dots per inch and inches; the source hears centimetres.
  EXPECT_EQ(
      m_session.SetCapOneValue(ICAP_XRESOLUTION, TWTY_FIX32, TWON_ONEVALUE, false, CTWAINValue::Plain(254)),
      0u);
  EXPECT_EQ(
      m_session.SetCapOneValue(CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWON_ARRAY, true, CTWAINValue::Plain(0)),
      0u);
  EXPECT_EQ(m_session.SetCapOneValue(CAP_XFERCOUNT, TWTY_INT16, TWON_ONEVALUE, false, CTWAINValue::Plain(-1)),
            0u);
  EXPECT_EQ(m_session.SetCapString(ICAP_HALFTONES, TWTY_STR32, "Bayer"), 0u);
  // A 33-character string for TWTY_STR32 answers kTwainSeqError. A string set with a numeric type
  // and a frame sent as one value answer kTwainBadValue. None of these three is sent, as the log
  // shows.
  EXPECT_EQ(m_session.SetCapString(ICAP_HALFTONES, TWTY_STR32, std::string(33, 'x').c_str()), kTwainSeqError);
  EXPECT_EQ(m_session.SetCapString(ICAP_HALFTONES, TWTY_UINT16, "Bayer"), kTwainBadValue);
  EXPECT_EQ(m_session.SetCapOneValue(ICAP_HALFTONES, TWTY_FRAME, TWON_ONEVALUE, false, CTWAINValue::Plain(0)),
            kTwainBadValue);
  // The layout is 8.5 by 11 inches. It is sent as 21.59 by 27.94 cm (8.5 × 2.54 and 11 × 2.54),
  // and ImageLayout keeps it in centimetres, so Bottom.Whole is 27.
  const TW_FIX32 zero{0, 0}, right{8, 0x8000}, bottom{11, 0};
  EXPECT_EQ(m_session.SetImageLayout(zero, zero, right, bottom, 1, 1, 1), 0u);
  EXPECT_THAT(Requests(), ElementsAre("DG_CONTROL DAT_CAPABILITY MSG_SET 0x1118=100",
                                      "DG_CONTROL DAT_CAPABILITY MSG_SET 0x103f=[]",
                                      "DG_CONTROL DAT_CAPABILITY MSG_SET 0x0001=-1",
                                      "DG_CONTROL DAT_CAPABILITY MSG_SET 0x1109=\"Bayer\"",
                                      "DG_IMAGE DAT_IMAGELAYOUT MSG_SET 0,0,21.59,27.94"));
  EXPECT_EQ(m_session.ImageLayout().Frame.Bottom.Whole, 27);
}

TEST_F(SessionTest, FeederValuesAreProbedWhenTheSourceNamesOnlyOne) {
  // An enumeration gives its own two values, and a single value is probed to two. A fixed feeder
  // stays at one. In every case the current value reads 1 afterwards, because the probe restores
  // it.
  struct Case {
    const char* script;
    std::size_t values;
  } cases[] = {{"feeder enum\n", 2}, {"feeder onevalue\n", 2}, {"feeder fixed\n", 1}};
  for (const Case& c : cases) {
    Script(c.script);
    CTWAINSession session;
    ASSERT_EQ(session.OpenDSM(3, AppIdentity()), 0u);
    ASSERT_EQ(session.OpenDS(SourcePath().c_str()), 0u);
    CTWAINValueList list;
    EXPECT_EQ(session.GetFeederValues(&list), 0u) << c.script;
    EXPECT_EQ(list.values.size(), c.values) << c.script;
    EXPECT_EQ(list.current.Raw(), 1);
    TW_UINT16 type;
    CTWAINValue now;
    ASSERT_EQ(session.GetCapCurrent(CAP_FEEDERENABLED, &type, &now), 0u);
    EXPECT_EQ(now.Raw(), 1) << "the probe puts the value back";
    session.CloseDS();
    session.CloseDSM();
  }
  // When the source throws on the probe's set, GetFeederValues reports kTwainBummer.
  Script("feeder onevalue\nthrow set 0x1002\n");
  CTWAINSession session;
  ASSERT_EQ(session.OpenDSM(3, AppIdentity()), 0u);
  ASSERT_EQ(session.OpenDS(SourcePath().c_str()), 0u);
  CTWAINValueList list;
  EXPECT_EQ(session.GetFeederValues(&list), kTwainBummer);
  session.CloseDS();
  session.CloseDSM();
}

// With 1 and 2 taken the next identifier is 3. Freeing 1 makes it the smallest free one again. The
// last Erase empties the static map for the tests that follow.
TEST_F(SessionTest, TheSessionMapHandsOutTheSmallestFreeIdentifier) {
  EXPECT_EQ(CTWAINSessionMap::SmallestFreeId(), 1u);
  CTWAINSession a, b;
  CTWAINSessionMap::Insert(1, &a);
  CTWAINSessionMap::Insert(2, &b);
  EXPECT_EQ(CTWAINSessionMap::SmallestFreeId(), 3u);
  CTWAINSessionMap::Erase(1);
  EXPECT_EQ(CTWAINSessionMap::SmallestFreeId(), 1u);
  CTWAINSessionMap::Erase(2);
}

}  // namespace
